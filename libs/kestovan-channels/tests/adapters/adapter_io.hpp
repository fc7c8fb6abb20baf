#pragma once
// An io_context on a thread of its own for adapter tests: coroutines run there while the
// test thread plays the platform, and inbound messages are awaited with a time limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "kestovan/channels/bridge/adapter.hpp"
#include "support/async.hpp"

namespace kestovan::channels::testing {

class AdapterIo {
 public:
  AdapterIo() : runner_([this] { io_.run(); }) {}
  ~AdapterIo() {
    work_.reset();
    io_.stop();
    runner_.join();
  }
  AdapterIo(const AdapterIo&) = delete;
  AdapterIo& operator=(const AdapterIo&) = delete;

  boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return kestovan::test::run_on(io_, std::move(aw));
  }

  // The stream's next message, or nothing once it has ended. A message that does not come
  // within the limit fails the test.
  std::optional<ChannelMessage> next(ChannelStream& stream, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = kestovan::test::spawn_future(io_, stream.receive());
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no message within " << limit.count() << "s";
      std::abort();  // the receive still waits on the stream; nothing sound can follow
    }
    return fut.get();
  }

  // Reads until the stream ends; how many messages came meanwhile.
  std::size_t drain(ChannelStream& stream) {
    std::size_t n = 0;
    while (next(stream)) ++n;
    return n;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread runner_;
};

inline const std::string& text_of(const ChannelMessage& m) { return std::get<content::Text>(m.content).text; }

}  // namespace kestovan::channels::testing
