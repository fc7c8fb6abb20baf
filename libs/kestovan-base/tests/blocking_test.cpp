#include "kestovan/base/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "kestovan/base/uuid.hpp"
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
  asio::io_context io;
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  pool->join();
  std::optional<detail::BlockingResult<int>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await run_blocking_on(*pool, [] { return 1; }); },
      asio::detached);
  // Runs the waiter up to its submission, which the stopped pool queues and never runs.
  io.poll();
  ASSERT_FALSE(result);
  // The queued task is destroyed, unrun, with the pool; the waiter hears of it.
  pool.reset();
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, BlockingTaskError::Kind::Cancelled);
}

TEST(RunBlocking, TheWaitersContextMayEndRightAfterTheResult) {
  // Each waiter's io_context is destroyed as soon as its coroutine has the result, while the
  // pool thread may still be finishing its post; the completion holds work until then.
  for (int i = 0; i < 200; ++i) {
    auto r = run(run_blocking([i] { return i; }));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
  }
}

TEST(RunBlocking, AContextStoppedAndDestroyedWhileATaskRunsWaitsForTheTask) {
  // As a daemon ends: its io_context is stopped and destroyed with a task still running.
  // The destruction waits until the task has posted its result and let go of the waiter
  // (caught by AddressSanitizer and ThreadSanitizer when it does not), and the waiting
  // coroutine is dropped with the context instead of resumed.
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future();
  auto io = std::make_unique<asio::io_context>();
  bool resumed = false;
  std::promise<void> frame_gone;
  struct SetOnDestruction {
    std::promise<void>* promise;
    ~SetOnDestruction() { promise->set_value(); }
  };
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        SetOnDestruction on_gone{&frame_gone};
        co_await run_blocking([&] {
          started.set_value();
          released.wait();
          // Long enough that the task outlasts the rest of the context's teardown.
          std::string text;
          for (int i = 0; i < 20000; ++i) text += Uuid::v4().to_string();
          return text.size();
        });
        resumed = true;
      },
      asio::detached);
  std::thread runner([&] { io->run(); });
  started.get_future().wait();
  io->stop();
  runner.join();

  auto& teardown = asio::use_service<test::ContextTeardownSignal>(*io);
  std::thread releaser([begun = teardown.begun.get_future(), &release]() mutable {
    begun.wait();
    release.set_value();
  });
  io.reset();
  releaser.join();
  frame_gone.get_future().wait();
  EXPECT_FALSE(resumed);
}

TEST(RunBlocking, ThePoolEndsBeforeTheLibrariesItsTasksUse) {
  // Run alone, this task is the process's first use of OpenSSL. At exit the pool's threads
  // must be joined (freeing their per-thread OpenSSL state) before OpenSSL tears down, or
  // that state is left behind, as the leak checker of the sanitizer runs reports.
  auto id = run(run_blocking([] { return Uuid::v4(); }));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 4);
}

TEST(RunBlocking, TheEventLoopKeepsRunningWhileWorkBlocks) {
  asio::io_context io;
  std::atomic<int> ticks{0};
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!done) {
          ++ticks;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GT(ticks.load(), 10);
}

}  // namespace
}  // namespace kestovan::base
