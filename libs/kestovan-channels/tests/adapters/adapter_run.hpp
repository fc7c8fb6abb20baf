#pragma once
// Runs an adapter on an io_context of its own thread while the test thread plays the
// platform: start it, drain its stream into a list the test waits on, call its operations.
// The run stops a started adapter and lets its tasks end before its io_context goes, so no
// task of the adapter is left waiting on a dead context: an adapter given by reference must
// outlive the run; one given by shared pointer is stopped only while it still exists.
//
// The context also runs until its counted work is gone before it is destroyed. Another thread
// (the HTTP client's) hands a completion over and lets go of its hold on the context only
// after the handler may already have run; a context destroyed in between is decremented after
// its end, and when the next run is built at the same address, that stray release stops the
// new context before its first task, so the test would wait for it for ever.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kestovan/channels/bridge/adapter.hpp"
#include "support/async.hpp"

namespace kestovan::channels::testing {

using namespace std::chrono_literals;

class AdapterRun {
 public:
  AdapterRun()
      : guard_(boost::asio::make_work_guard(ctx_)), thread_([this] {
          ctx_.run();
          std::lock_guard lock(mu_);
          drained_ = true;
          cv_.notify_all();
        }) {}
  ~AdapterRun() {
    std::shared_ptr<ChannelAdapter> owned = started_shared_.lock();
    ChannelAdapter* adapter = owned ? owned.get() : started_;
    if (adapter != nullptr) {
      try {
        (void)call(adapter->stop());
      } catch (...) {
        // A stop that throws still leaves the context to be shut down below.
      }
      (void)wait_ended(10s);
    }
    guard_.reset();
    {
      // A task that never ends is cut off after a while, as before.
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 10s, [&] { return drained_; })) ctx_.stop();
    }
    thread_.join();
  }
  AdapterRun(const AdapterRun&) = delete;
  AdapterRun& operator=(const AdapterRun&) = delete;

  // Fails instead of waiting for ever when the operation does not finish.
  template <class T>
  T call(boost::asio::awaitable<T> aw, std::chrono::seconds limit = 120s) {
    auto done = kestovan::test::spawn_future(ctx_, std::move(aw));
    if (done.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("adapter operation did not finish in time");
    return done.get();
  }

  // Starts the adapter and drains its stream; the start's error, if any.
  ChannelResult<> start(ChannelAdapter& adapter) {
    auto started = call(adapter.start());
    if (!started) return std::unexpected(started.error());
    boost::asio::co_spawn(ctx_, drain(std::move(*started)), boost::asio::detached);
    started_ = &adapter;
    return {};
  }
  ChannelResult<> start(const std::shared_ptr<ChannelAdapter>& adapter) {
    auto started = start(*adapter);
    started_ = nullptr;
    started_shared_ = adapter;
    return started;
  }

  bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  bool wait_ended(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::vector<ChannelMessage> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  boost::asio::awaitable<void> drain(ChannelStream stream) {
    while (auto m = co_await stream.receive()) {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(*m));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChannelMessage> messages_;
  bool ended_ = false;
  bool drained_ = false;  // the context's run has returned
  ChannelAdapter* started_ = nullptr;
  std::weak_ptr<ChannelAdapter> started_shared_;
  std::thread thread_;  // last: it uses the members above
};

// Waits until `pred` holds, checking whenever the log changes; for lines a task writes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace kestovan::channels::testing
