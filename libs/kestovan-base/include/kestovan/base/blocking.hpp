#pragma once
// Runs blocking work (SQLite, synchronous HTTP, large serialisations) on a dedicated thread
// pool so that coroutines on the io_contexts never block their worker threads:
//
//   auto r = co_await base::run_blocking([store] { return store.load(); });
//   // r: std::expected<Result, BlockingTaskError>
//
// The work is submitted when the coroutine first awaits. A caller that abandons the await
// does not stop the work: it runs to its end and its result is dropped.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "kestovan/base/foreign_jobs.hpp"
#include "kestovan/base/warm_pool.hpp"

namespace kestovan::base {

// Why a blocking task produced no result: it threw (the task "panicked") or it was dropped
// before it ran (the pool shut down).
struct BlockingTaskError {
  enum class Kind { Panicked, Cancelled };
  Kind kind = Kind::Panicked;
  std::string message;  // full description, e.g. "blocking task panicked: boom"
};

// The process-wide pool for blocking work that needs an executor (timers, strands,
// coroutines); created on first use.
boost::asio::thread_pool& blocking_pool();

// The process-wide threads that run_blocking uses; created on first use, after
// blocking_pool(), and so ended before it at exit.
WarmPool& blocking_jobs();

namespace detail {

template <class R>
using BlockingResult = std::expected<R, BlockingTaskError>;

template <class R, class F>
BlockingResult<R> invoke_guarded(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return BlockingResult<R>(f());
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        BlockingTaskError{BlockingTaskError::Kind::Panicked, std::string("blocking task panicked: ") + e.what()});
  } catch (...) {
    return std::unexpected(BlockingTaskError{BlockingTaskError::Kind::Panicked, "blocking task panicked"});
  }
}

// Delivers a result to the awaiting coroutine exactly once; when the task is destroyed
// without running (pool stopped), the waiter gets the cancelled error instead of hanging.
// The waiter's executor counts as outstanding work from submission until the result has
// been posted: its io_context does not run dry while the task runs. The ticket on the
// waiter's context outlives the handler, the executor and the task itself: a context that
// is stopped and destroyed while the task runs waits for it instead of being posted to, or
// having its coroutine frames dropped, after it is gone.
template <class R, class Handler>
struct Completion {
  using WorkExecutor =
      std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                                boost::asio::execution::outstanding_work.tracked))>;

  std::shared_ptr<void> ticket;  // first: destroyed after the others
  Handler handler;
  WorkExecutor work;
  bool done = false;
  explicit Completion(Handler h)
      : handler(std::move(h)),
        work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                 boost::asio::execution::outstanding_work.tracked)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Deferred rather than posted: resuming the waiter continues its work. From the pool's
  // thread the two queue the handler and wake a thread alike; the difference is in a strand
  // the waiter runs on, which keeps the continuation's properties: what the resumed coroutine
  // posts to its own strand then runs next on the same thread, where after a plain post it
  // woke another thread to take the strand over.
  void complete(BlockingResult<R> r) {
    if (done) return;
    done = true;
    WorkExecutor ex = std::move(work);  // released when this returns, after the hand-over
    boost::asio::defer(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
  ~Completion() {
    if (done) return;
    done = true;
    // The pool dropped the task: resume the waiter with the cancelled error on its own
    // executor.
    WorkExecutor ex = std::move(work);
    try {
      boost::asio::defer(ex, [h = std::move(handler)]() mutable {
        std::move(h)(BlockingResult<R>(
            std::unexpected(BlockingTaskError{BlockingTaskError::Kind::Cancelled, "blocking task was cancelled"})));
      });
    } catch (...) {
    }
  }
};

template <class Pool, class F>
auto run_blocking_in(Pool& pool, F f) -> boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Result = BlockingResult<R>;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [&pool](auto handler, F work) {
        using H = decltype(handler);
        auto completion = std::make_shared<Completion<R, H>>(std::move(handler));
        // A waiter on an executor pool itself needs none: the pool runs or drops its tasks
        // before it goes.
        auto& waiter_context = boost::asio::query(completion->work, boost::asio::execution::context);
        bool own_context = false;
        if constexpr (std::is_base_of_v<boost::asio::execution_context, Pool>)
          own_context = &waiter_context == &static_cast<boost::asio::execution_context&>(pool);
        if (!own_context) completion->ticket = ForeignJobs::begin(waiter_context);
        auto job = [completion, work = std::move(work)]() mutable {
          auto result = [&] {
            F task = std::move(work);  // what the task holds goes before the ticket
            return invoke_guarded<R>(task);
          }();
          completion->complete(std::move(result));
          std::shared_ptr<void> ticket = std::move(completion->ticket);
          completion.reset();
        };
        if constexpr (std::is_same_v<Pool, WarmPool>)
          pool.post(std::move(job));
        else
          boost::asio::post(pool, std::move(job));
      },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace detail

// Runs `f` on `pool`; used directly by tests that need a pool of their own.
template <class F>
auto run_blocking_on(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<detail::BlockingResult<std::invoke_result_t<F&>>> {
  return detail::run_blocking_in(pool, std::move(f));
}

template <class F>
auto run_blocking_on(WarmPool& pool, F f) -> boost::asio::awaitable<detail::BlockingResult<std::invoke_result_t<F&>>> {
  return detail::run_blocking_in(pool, std::move(f));
}

template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<detail::BlockingResult<std::invoke_result_t<F&>>> {
  return run_blocking_on(blocking_jobs(), std::move(f));
}

}  // namespace kestovan::base
