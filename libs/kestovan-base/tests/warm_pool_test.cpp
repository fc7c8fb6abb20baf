#include "kestovan/base/warm_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestovan/base/blocking.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A count that jobs raise and the test waits on, up to a bound a loaded machine still meets.
class Tally {
 public:
  // Notifies under the lock: a waiter that sees its count may destroy the tally at once.
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    changed_.notify_all();
  }
  bool reaches(std::size_t target) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return n_ >= target; });
  }
  std::size_t now() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t n_ = 0;
};

// The pool announces no change of its idle count (a thread goes idle after its job has
// returned), so that one is polled, up to the same bound.
bool idle_reaches(const WarmPool& pool, std::size_t target) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.idle() != target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WarmPool, RunsEveryJobExactlyOnceWhateverThreadPostsIt) {
  constexpr int kPosters = 4, kEach = 2000;
  WarmPool pool(8);
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  Tally finished;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        pool.post([&, id = p * kEach + i] {
          ++runs[static_cast<std::size_t>(id)];
          finished.add();
        });
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(finished.reaches(kPosters * kEach));
  pool.stop();
  pool.join();
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
  EXPECT_LE(pool.threads(), 8u);
}

TEST(WarmPool, JobsThatBlockHoldUpNoOtherUntilAllItsThreadsBlock) {
  for (std::size_t width : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(width);
    WarmPool pool(width);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    Tally blocked;
    for (std::size_t i = 0; i < width; ++i)
      pool.post([&blocked, gate] {
        blocked.add();
        gate.wait();
      });
    // Every job blocks at once: each got a thread while the ones before it blocked.
    ASSERT_TRUE(blocked.reaches(width));
    Tally queued_ran;
    pool.post([&] { queued_ran.add(); });
    // Nothing announces that a job did not run: it is given time to, then checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queued_ran.now(), 0u);
    EXPECT_EQ(pool.threads(), width);
    release.set_value();
    EXPECT_TRUE(queued_ran.reaches(1));
  }
}

TEST(WarmPool, HandsEachJobToTheThreadIdleLast) {
  WarmPool pool(3);
  std::promise<void> release[3];
  std::thread::id where[3];
  Tally started;
  for (int k = 0; k < 3; ++k)
    pool.post([&, k, gate = release[k].get_future()] {
      where[k] = std::this_thread::get_id();
      started.add();
      gate.wait();
    });
  ASSERT_TRUE(started.reaches(3));
  for (std::size_t k = 0; k < 3; ++k) {
    release[k].set_value();
    ASSERT_TRUE(idle_reaches(pool, k + 1));
  }
  for (int round = 0; round < 20; ++round) {
    std::promise<std::thread::id> ran_on;
    pool.post([&] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(ran_on.get_future().get(), where[2]);
    ASSERT_TRUE(idle_reaches(pool, 3));
  }
}

TEST(WarmPool, StopDropsTheJobsNotBegunAndLetsTheRunningOneEnd) {
  WarmPool pool(1);
  auto held = std::make_shared<int>(0);  // its use count: the jobs still in the pool, plus one
  std::atomic<int> ran{0};
  std::promise<void> started, release;
  pool.post([&, gate = release.get_future()] {
    started.set_value();
    gate.wait();
    ++ran;
  });
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) pool.post([&ran, held] { ++ran; });
  EXPECT_EQ(held.use_count(), 4);
  pool.stop();
  EXPECT_EQ(held.use_count(), 1);
  pool.post([&ran, held] { ++ran; });
  EXPECT_EQ(held.use_count(), 1);
  release.set_value();
  pool.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(WarmPool, ATaskDroppedAtStopReachesItsWaiterAsCancelled) {
  asio::io_context io;
  WarmPool pool(1);
  std::promise<void> started, release;
  pool.post([&, gate = release.get_future()] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  std::optional<detail::BlockingResult<int>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await run_blocking_on(pool, [] { return 1; }); },
      asio::detached);
  // Runs the waiter up to its submission, which queues behind the blocked job.
  io.poll();
  ASSERT_FALSE(result);
  pool.stop();
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, BlockingTaskError::Kind::Cancelled);
  release.set_value();
}

}  // namespace
}  // namespace kestovan::base
