#include "kestovan/channels/adapters/backoff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async.hpp"

namespace kestovan::channels {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesUpToTheCapAndStartsOverAfterASuccess) {
  Backoff b;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(static_cast<long>(b.next().count()));
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  b.reset();
  EXPECT_EQ(b.next(), 1000ms);
}

TEST(Backoff, AStopEndsTheWait) {
  auto [tx, rx] = base::watch_channel(false);
  Backoff quick(1ms, 4ms);
  EXPECT_TRUE(kestovan::test::run(quick.wait(rx)));
  EXPECT_EQ(quick.peek(), 2ms);
  // An hour's wait ends when the stop comes in during it, and at once when it came before.
  Backoff slow(std::chrono::hours(1));
  auto stop_soon = [](base::WatchSender<bool> s, Backoff& b, base::WatchReceiver<bool>& r) -> boost::asio::awaitable<bool> {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          [s]() -> boost::asio::awaitable<void> {
                            s.send(true);
                            co_return;
                          },
                          boost::asio::detached);
    co_return co_await b.wait(r);
  };
  EXPECT_FALSE(kestovan::test::run(stop_soon(tx, slow, rx)));
  EXPECT_FALSE(kestovan::test::run(slow.wait(rx)));
}

}  // namespace
}  // namespace kestovan::channels
