#pragma once
// What the polling adapters' tests share: an io_context on a thread of its own, and a sleep
// that records every wait an adapter asks for while waiting only a hundredth of it, and the
// social adapters' options around such a sleep.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/common/social.hpp"
#include "adapters/polling.hpp"
#include "support/async.hpp"

namespace kestovan::channels::testing {

class RecordedSleeps {
 public:
  std::vector<polling::Duration> all() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
  }
  void add(polling::Duration d) {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<polling::Duration> sleeps_;
};

inline boost::asio::awaitable<void> scaled_sleep(std::shared_ptr<RecordedSleeps> rec, polling::Duration d) {
  rec->add(d);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d / 100);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline polling::PollOptions recorded_options(const std::shared_ptr<RecordedSleeps>& rec) {
  return polling::PollOptions{[rec](polling::Duration d) { return scaled_sleep(rec, d); }};
}

// The social adapters' options around the same sleep; a non-empty `host` stands in for every
// fixed host of theirs.
inline adapters::social::SocialOptions social_options(const polling::PollOptions& o, const std::string& host = {}) {
  adapters::social::SocialOptions s;
  s.sleep = o.sleep;
  if (!host.empty()) {
    s.api_base = host;
    s.auth_base = host;
    s.stream_base = host;
  }
  return s;
}

struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};

  ~IoThread() {
    work.reset();
    io.stop();
    runner.join();
  }
  template <class T>
  T on_io(boost::asio::awaitable<T> aw) {
    return kestovan::test::run_on(io, std::move(aw));
  }
  // The next message of the stream, or nothing within the time.
  std::optional<ChannelMessage> next(ChannelStream& stream,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto fut = kestovan::test::spawn_future(io, stream.receive());
    if (fut.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  // True when the stream ends within the time; messages still queued are read and dropped.
  bool ends(ChannelStream& stream, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto fut = kestovan::test::spawn_future(io, stream.receive());
      if (fut.wait_until(deadline) != std::future_status::ready) return false;
      if (!fut.get()) return true;
    }
  }
};

}  // namespace kestovan::channels::testing
