#include "kestovan/base/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;

TEST(Channel, TrySendStopsAtCapacityAndReceiveDrainsInOrder) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));  // full
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(test::run(rx.receive()), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  tx.reset();
  EXPECT_EQ(test::run(rx.receive()), std::nullopt);  // every sender gone, buffer drained
}

TEST(Channel, ReceiverGoneClosesTheChannelForSenders) {
  auto [tx, rx] = make_channel<std::string>(0);  // taken as 1
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.try_send("a"));
  {
    auto gone = std::move(rx);
  }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send("b"));
  EXPECT_FALSE(test::run(tx.send("c")));
  EXPECT_FALSE(test::run(ChannelSender<std::string>{}.send("d")));  // never connected
}

// A receive that loses a race against another wait ends with nothing; the next item is not
// swallowed by the abandoned wait.
TEST(Channel, CancelledReceiveLosesNoItem) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = make_channel<int>(4);
  auto race = [](ChannelReceiver<int>& r) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto winner = co_await (r.receive() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(test::run(race(rx)));
  EXPECT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.try_receive(), 7);
}

// A receive that was handed its item just as another wait won the race gives the item back
// to the channel: the race's loser may not swallow it.
TEST(Channel, ReceiveHandedItsItemAfterLosingARaceGivesItBack) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = make_channel<int>(4);
  // The first branch buffers the item and completes before the receive resumes with it.
  auto race = [&](bool receive_first) -> asio::awaitable<std::optional<int>> {
    auto hand_over = [&]() -> asio::awaitable<int> {
      EXPECT_TRUE(tx.try_send(7));
      co_return 0;
    };
    if (receive_first) {
      auto w = co_await (rx.receive() || hand_over());
      co_return w.index() == 0 ? std::get<0>(w) : std::nullopt;
    }
    auto w = co_await (hand_over() || rx.receive());
    co_return w.index() == 1 ? std::get<1>(w) : std::nullopt;
  };
  for (bool receive_first : {true, false}) {
    auto won = test::run(race(receive_first));
    auto left = rx.try_receive();
    EXPECT_EQ(won.value_or(0) + left.value_or(0), 7) << receive_first;  // exactly once
  }
}

// Producers on other threads block on a full channel and are resumed as the consumer
// drains it; nothing is lost or duplicated.
TEST(Channel, BlockedProducersOnOtherThreadsResumeAsTheConsumerDrains) {
  auto [tx, rx] = make_channel<int>(1);
  asio::io_context producers_ctx;
  auto produce = [](ChannelSender<int> sender, int base) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      int item = base + i;
      co_await sender.send(item);
    }
  };
  for (int p = 0; p < 4; ++p) asio::co_spawn(producers_ctx, produce(tx, p * 1000), asio::detached);
  tx.reset();
  std::thread producers([&] { producers_ctx.run(); });

  auto consume = [](ChannelReceiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await r.receive()) got.push_back(*item);
    co_return got;
  };
  std::vector<int> got = test::run(consume(std::move(rx)));
  producers.join();
  ASSERT_EQ(got.size(), 200u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

}  // namespace
}  // namespace kestovan::base
