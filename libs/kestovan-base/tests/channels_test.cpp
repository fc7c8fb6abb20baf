#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kestovan/base/broadcast.hpp"
#include "kestovan/base/watch.hpp"
#include "support/async.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = BroadcastRecvError::Kind;

TEST(BroadcastChannel, SlowReceiverLearnsWhatItMissedAndContinuesWithTheOldestHeld) {
  auto [tx, rx] = broadcast_channel<int>(4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);

  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  for (int want = 6; want < 10; ++want) EXPECT_EQ(rx.try_recv().value(), want);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);

  // Once caught up it sees every later value, without a further lag.
  tx.send(10);
  EXPECT_EQ(rx.try_recv().value(), 10);
}

TEST(BroadcastChannel, ValuesGoOnlyToReceiversThatExistWhenSent) {
  auto [tx, first] = broadcast_channel<int>(8);
  {
    auto drop = std::move(first);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped

  auto a = tx.subscribe();
  tx.send(2);
  auto b = tx.subscribe();
  tx.send(3);
  EXPECT_EQ(a.try_recv().value(), 2);
  EXPECT_EQ(a.try_recv().value(), 3);
  EXPECT_EQ(b.try_recv().value(), 3);
  EXPECT_EQ(b.try_recv().error().kind, Kind::Empty);
}

TEST(BroadcastChannel, ClosesAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = broadcast_channel<int>(8);
  auto copy = tx;
  tx.send(1);
  {
    auto gone = std::move(tx);
  }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);  // a copy still sends
  copy.send(2);
  {
    auto gone = std::move(copy);
  }
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
}

TEST(BroadcastChannel, WaitingReceiverIsWokenFromAnotherThreadAndSeesClose) {
  auto [tx, rx] = broadcast_channel<int>(8);
  asio::thread_pool pool(2);
  auto got = asio::co_spawn(
      pool,
      [&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        for (;;) {
          auto r = co_await rx.recv();
          if (!r) {
            EXPECT_EQ(r.error().kind, Kind::Closed);
            co_return seen;
          }
          seen.push_back(*r);
        }
      },
      asio::use_future);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(5ms);  // spaced so the receiver is waiting when each arrives
      tx.send(i);
    }
    // tx goes out of scope: the channel closes.
  });
  sender.join();
  EXPECT_EQ(got.get(), (std::vector<int>{0, 1, 2}));
  pool.join();
}

TEST(BroadcastChannel, PublishersNeverWaitForAStalledReceiver) {
  auto [tx, stalled] = broadcast_channel<int>(16);
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send(i);
    });
  for (auto& p : publishers) p.join();  // all finished although nobody reads

  std::uint64_t missed = 0;
  std::uint64_t received = 0;
  for (;;) {
    auto r = stalled.try_recv();
    if (r) {
      ++received;
    } else if (r.error().kind == Kind::Lagged) {
      missed += r.error().missed;
    } else {
      break;
    }
  }
  EXPECT_EQ(received, 16u);
  EXPECT_EQ(missed + received, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(BroadcastChannel, CancelledWaitEndsWithAbortAndLeavesTheChannelUsable) {
  auto [tx, rx] = broadcast_channel<int>(4);
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(
      ctx, [&rx]() -> asio::awaitable<void> { (void)co_await rx.recv(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ctx.run_for(20ms);
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  EXPECT_EQ(tx.send(7), 1u);
  EXPECT_EQ(rx.try_recv().value(), 7);
}

TEST(WatchChannel, WaitersSeeTheSignalAndLateReceiversSeeItAtOnce) {
  auto [tx, rx] = watch_channel(false);
  asio::thread_pool pool(2);
  auto stopped = asio::co_spawn(
      pool, [&rx]() -> asio::awaitable<bool> { co_return co_await rx.wait_for([](bool b) { return b; }); },
      asio::use_future);
  // Gives the waiter a moment to start waiting; it must not be done before the signal either way.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
  tx.send(true);
  EXPECT_TRUE(stopped.get());

  auto late = tx.subscribe();
  EXPECT_TRUE(late.borrow());
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(test::run(late.wait_for([](bool b) { return b; })));
  pool.join();
}

TEST(WatchChannel, EverySendWakesChangedAndALostSenderEndsIt) {
  auto [tx, rx] = watch_channel(0);
  tx.send(0);  // same value: still a change
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(test::run(rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  tx.send(5);
  EXPECT_EQ(rx.borrow_and_update(), 5);
  {
    auto gone = std::move(tx);
  }
  EXPECT_FALSE(test::run(rx.changed()));
}

}  // namespace
}  // namespace kestovan::base
