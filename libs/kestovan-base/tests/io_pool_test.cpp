#include "kestovan/base/io_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "kestovan/base/blocking.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::thread::id thread_of(const asio::any_io_executor& ex) {
  return asio::co_spawn(
             ex, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }, asio::use_future)
      .get();
}

TEST(IoPool, EachWorkerRunsItsOwnExecutorOnAThreadOfItsOwn) {
  IoPool pool(3);
  ASSERT_TRUE(pool.start());
  ASSERT_EQ(pool.size(), 3u);
  const auto executors = pool.executors();
  ASSERT_EQ(executors.size(), 3u);
  EXPECT_EQ(executors.front(), pool.executor());
  std::set<std::thread::id> seen;
  for (const auto& ex : executors) {
    const auto id = thread_of(ex);
    EXPECT_EQ(thread_of(ex), id) << "a worker's executor always runs on the same thread";
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.contains(std::this_thread::get_id()));

  // The default: one worker per core, at least two.
  EXPECT_EQ(IoPool().size(), std::max(2u, std::thread::hardware_concurrency()));
}

// A coroutine keeps to its worker whatever it waits on: another worker's timer, a blocking
// task's result coming from the blocking pool.
TEST(IoPool, ACoroutineResumesOnItsOwnWorkerAfterWaitingElsewhere) {
  IoPool pool(2);
  ASSERT_TRUE(pool.start());
  const auto executors = pool.executors();
  const auto home = thread_of(executors[1]);
  auto resumed_on = asio::co_spawn(
                        executors[1],
                        [other = executors[0]]() -> asio::awaitable<std::vector<std::thread::id>> {
                          std::vector<std::thread::id> ids;
                          asio::steady_timer elsewhere(other, 1ms);
                          co_await elsewhere.async_wait(asio::use_awaitable);
                          ids.push_back(std::this_thread::get_id());
                          co_await run_blocking([] { return 1; });
                          ids.push_back(std::this_thread::get_id());
                          co_return ids;
                        },
                        asio::use_future)
                        .get();
  EXPECT_EQ(resumed_on, (std::vector<std::thread::id>{home, home}));
}

TEST(IoPool, StopKeepsQueuedWorkUnrunAndShutdownDestroysIt) {
  auto pool = std::make_unique<IoPool>(2);
  ASSERT_TRUE(pool->start());
  pool->stop();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> held = ran;
  asio::post(pool->executor(), [ran] { ran->store(true); });
  ran.reset();
  EXPECT_FALSE(held.expired()) << "queued, not run";
  pool->shutdown();
  EXPECT_TRUE(held.expired()) << "destroyed by the shutdown";
  pool.reset();
}

// Coroutines suspended on one worker that own a timer of another, both ways round: the
// pool destroys them while every context's services still exist (the sanitizer builds see
// a use after free otherwise).
TEST(IoPool, ShutdownDestroysCoroutinesHoldingAnotherWorkersTimers) {
  auto pool = std::make_unique<IoPool>(2);
  ASSERT_TRUE(pool->start());
  const auto executors = pool->executors();
  std::atomic<int> parked{0};
  auto destroyed = std::make_shared<int>(0);
  std::weak_ptr<int> watch = destroyed;
  for (int own = 0; own < 2; ++own) {
    asio::co_spawn(
        executors[own],
        [&parked, destroyed, mine = executors[own], theirs = executors[1 - own]]() -> asio::awaitable<void> {
          asio::steady_timer foreign(theirs, std::chrono::hours(1));
          foreign.async_wait([](boost::system::error_code) {});
          asio::steady_timer local(mine, std::chrono::hours(1));
          ++parked;
          co_await local.async_wait(asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
  destroyed.reset();
  while (parked.load() < 2) std::this_thread::sleep_for(1ms);
  pool->stop();
  pool->shutdown();
  EXPECT_TRUE(watch.expired());
  pool.reset();
}

}  // namespace
}  // namespace kestovan::base
