#pragma once
// Runs coroutines for tests of asynchronous code: to completion on a fresh io_context, to
// completion on an executor another thread runs, or as a future; marks the moment a context
// begins to go away.
//
// Spawning with a future is much template code, which every result type would otherwise
// instantiate again in every test batch: the spawning is compiled once, for void, and the
// templates here only move a result across.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestovan::test {

namespace detail {

// Spawns `aw` on a fresh io_context and runs the context until it is done; an exception the
// coroutine ends with comes out of here.
void run_to_end(boost::asio::awaitable<void> aw);
// Spawns `aw` on `ex`, which another thread runs, and waits for its end (or its exception).
void run_on_and_wait(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> aw);
// Spawns `aw` on `ex` and returns at once; `aw` catches what it throws itself.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> aw);

template <class Where>
boost::asio::any_io_executor executor_of(Where&& where) {
  if constexpr (requires { where.get_executor(); }) {
    return where.get_executor();
  } else {
    return boost::asio::any_io_executor(std::forward<Where>(where));
  }
}

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> aw, std::optional<T>& out) {
  out.emplace(co_await std::move(aw));
}

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> aw, std::promise<T> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      p.set_value();
    } else {
      p.set_value(co_await std::move(aw));
    }
  } catch (...) {
    p.set_exception(std::current_exception());
  }
}

}  // namespace detail

// Runs `aw` to completion on a fresh io_context and gives its result (or throws its exception).
template <class T>
T run(boost::asio::awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    detail::run_to_end(std::move(aw));
  } else {
    std::optional<T> out;
    detail::run_to_end(detail::keep_result(std::move(aw), out));
    return std::move(*out);
  }
}

// Runs `aw` on an executor or execution context that another thread runs, and waits for its
// result (or throws its exception): co_spawn(where, aw, use_future).get().
template <class Where, class T>
T run_on(Where&& where, boost::asio::awaitable<T> aw) {
  auto ex = detail::executor_of(std::forward<Where>(where));
  if constexpr (std::is_void_v<T>) {
    detail::run_on_and_wait(ex, std::move(aw));
  } else {
    std::optional<T> out;
    detail::run_on_and_wait(ex, detail::keep_result(std::move(aw), out));
    return std::move(*out);
  }
}

// Spawns `aw` on an executor or execution context; the future gives its result or exception
// (a broken promise if the context goes away first): co_spawn(where, aw, use_future).
template <class Where, class T>
std::future<T> spawn_future(Where&& where, boost::asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  detail::spawn_detached(detail::executor_of(std::forward<Where>(where)), detail::fulfil(std::move(aw), std::move(p)));
  return f;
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
