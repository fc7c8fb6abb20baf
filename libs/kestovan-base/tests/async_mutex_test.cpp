#include "kestovan/base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace kestovan::base {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, AdmitsOneHolderAndHandsOverInOrder) {
  AsyncMutex m;
  std::vector<int> order;
  asio::io_context ctx;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          order.push_back(i);
          // The lock passed straight to this waiter: nobody else gets in meanwhile.
          EXPECT_FALSE(m.try_lock());
        },
        asio::detached);
  ctx.poll();
  EXPECT_TRUE(order.empty());
  first.reset();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(m.try_lock());
}

// A waiter whose caller gives up leaves the queue; the next one gets the lock, and the lock is
// free again once that holder is done.
TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  asio::io_context ctx;
  auto m = std::make_shared<AsyncMutex>();
  auto held = AsyncMutex::try_lock(m);
  ASSERT_TRUE(held);
  asio::cancellation_signal give_up;
  bool cancelled = false;
  bool second_ran = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto g = co_await AsyncMutex::lock(m);
        ADD_FAILURE() << "the cancelled waiter got the lock";
      },
      asio::bind_cancellation_slot(give_up.slot(), [&](std::exception_ptr e) { cancelled = e != nullptr; }));
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto g = co_await AsyncMutex::lock(m);
        second_ran = true;
      },
      asio::detached);
  ctx.poll();
  give_up.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_TRUE(cancelled);
  held.reset();
  ctx.run();
  EXPECT_TRUE(second_ran);
  EXPECT_TRUE(m->try_lock());
}

// A guard keeps a shared mutex alive after every other owner let go.
TEST(AsyncMutex, AGuardKeepsASharedMutexAlive) {
  auto m = std::make_shared<AsyncMutex>();
  std::weak_ptr<AsyncMutex> seen = m;
  auto g = AsyncMutex::try_lock(std::move(m));
  ASSERT_TRUE(g);
  EXPECT_FALSE(seen.expired());
  g.reset();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace kestovan::base
