#pragma once
// Fixtures of the tool tests: an io_context on a thread of its own (managed processes keep
// reading their children between calls), and a kernel handle that records what tools report.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_handle_stub.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::tools::test_util {

class IoThread {
 public:
  IoThread()
      : guard_(boost::asio::make_work_guard(ctx_)), thread_([this] {
          ctx_.run();
          ran_out_.set_value();
        }) {}
  ~IoThread() {
    guard_.reset();
    // Completions still being posted from pool threads hold work on the context: let them
    // finish before it goes (run returns once it is out of work), then stop whatever else a
    // test left pending.
    (void)out_of_work_.wait_for(std::chrono::seconds(2));
    ctx_.stop();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return kestovan::test::run_on(ctx_, std::move(aw));
  }
  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::promise<void> ran_out_;
  std::future<void> out_of_work_ = ran_out_.get_future();
  std::thread thread_;
};

struct GuardEvent {
  std::optional<std::string> agent_id;
  std::string kind, detail, outcome;
};

class RecordingKernel : public kestovan::test::StubKernelHandle {
 public:
  std::shared_ptr<AgentPidRegistry> registry = std::make_shared<AgentPidRegistry>();

  std::shared_ptr<AgentPidRegistry> agent_pid_registry() override { return registry; }
  void record_shell_guard_event(std::optional<std::string_view> agent_id, std::string_view kind,
                                std::string_view detail, std::string_view outcome) override {
    std::lock_guard lock(mu_);
    events_.push_back({agent_id ? std::optional<std::string>(std::string(*agent_id)) : std::nullopt, std::string(kind),
                       std::string(detail), std::string(outcome)});
  }
  std::vector<GuardEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<GuardEvent> events_;
};

}  // namespace kestovan::runtime::tools::test_util
