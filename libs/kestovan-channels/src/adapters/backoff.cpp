#include "kestovan/channels/adapters/backoff.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestovan::channels {

namespace asio = boost::asio;

boost::asio::awaitable<bool> Backoff::wait(base::WatchReceiver<bool>& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.borrow()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, next());
  auto first = co_await (timer.async_wait(asio::use_awaitable) || stop.wait_for([](bool s) { return s; }));
  co_return first.index() == 0;
}

}  // namespace kestovan::channels
