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
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  asio::steady_timer timer(ex, next());
  auto stopped = [](bool s) { return s; };
  auto elapsed = timer.async_wait(asio::use_awaitable);
  auto told = stop.wait_for(stopped);
  auto first = co_await (std::move(elapsed) || std::move(told));
  co_return first.index() == 0;
}

}  // namespace kestovan::channels
