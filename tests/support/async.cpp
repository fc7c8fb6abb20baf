#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestovan::test::detail {

void run_to_end(boost::asio::awaitable<void> aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run();
  fut.get();
}

void run_on_and_wait(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> aw) {
  boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future).get();
}

void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> aw) {
  boost::asio::co_spawn(ex, std::move(aw), boost::asio::detached);
}

}  // namespace kestovan::test::detail
