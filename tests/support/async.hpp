#pragma once
// Runs one coroutine to completion on a fresh io_context, for tests of asynchronous code;
// marks the moment a context begins to go away.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <utility>

namespace kestovan::test {

template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

// Registered on a context (boost::asio::use_service) after the services whose teardown a
// test watches, it shuts down before them (services shut down newest first): `begun` is
// set when the context's destruction starts.
class ContextTeardownSignal : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ContextTeardownSignal(boost::asio::execution_context& ctx) : service(ctx) {}
  std::promise<void> begun;

 private:
  void shutdown() override { begun.set_value(); }
};

}  // namespace kestovan::test
