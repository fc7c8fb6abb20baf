#include "kestovan/base/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/async.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;

using test::run;

TEST(RunBlocking, RunsOffTheCallerThreadAndReturnsTheValue) {
  const auto caller = std::this_thread::get_id();
  auto r = run(run_blocking([caller] { return std::this_thread::get_id() != caller; }));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(RunBlocking, MoveOnlyResultsAndVoidWork) {
  auto p = run(run_blocking([] { return std::make_unique<int>(7); }));
  ASSERT_TRUE(p);
  EXPECT_EQ(**p, 7);
  std::atomic<bool> ran{false};
  auto v = run(run_blocking([&] { ran = true; }));
  EXPECT_TRUE(v);
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, AThrowingTaskBecomesAPanickedError) {
  auto r = run(run_blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockingTaskError::Kind::Panicked);
  EXPECT_EQ(r.error().message, "blocking task panicked: boom");
}

TEST(RunBlocking, ATaskDroppedByAStoppedPoolIsReportedCancelled) {
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  pool->join();
  // The queued task is destroyed, unrun, when the stopped pool goes away.
  std::thread destroyer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.reset();
  });
  auto r = run(run_blocking_on(*pool, [] { return 1; }));
  destroyer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockingTaskError::Kind::Cancelled);
}

TEST(RunBlocking, TheEventLoopKeepsRunningWhileWorkBlocks) {
  asio::io_context io;
  std::atomic<int> ticks{0};
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (!done) {
      ++ticks;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }, asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GT(ticks.load(), 10);
}

}  // namespace
}  // namespace kestovan::base
