#pragma once
// The waiting side shared by the channels in this library (broadcast, watch): a coroutine
// parks here until the channel's owner wakes every waiter or the coroutine's operation is
// cancelled. The list has no lock of its own; it lives inside the channel's state and is
// touched only under that state's mutex, so "check, then park" is one step and no wake-up
// is lost.
//
// A parked coroutine keeps its executor's work count, like a pending timer does, and is
// resumed on its own executor, never on the thread that woke it.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestovan::base::detail {

class AsyncWaitList {
 public:
  using Handler = std::move_only_function<void(boost::system::error_code)>;

  std::uint64_t add(Handler h) {
    const std::uint64_t id = next_id_++;
    waiters_.emplace_back(id, std::move(h));
    return id;
  }

  std::optional<Handler> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        Handler h = std::move(it->second);
        waiters_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }

  // Hands every parked handler to the caller, who calls them after releasing the lock.
  std::vector<Handler> take_all() {
    std::vector<Handler> out;
    out.reserve(waiters_.size());
    for (auto& w : waiters_) out.push_back(std::move(w.second));
    waiters_.clear();
    return out;
  }

  static void wake(std::vector<Handler> handlers) {
    for (auto& h : handlers) h(boost::system::error_code{});
  }

 private:
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, Handler>> waiters_;
};

// Parks the calling coroutine in `state->waiters` unless `ready()` already holds; both are
// evaluated under `state->mutex`. Returns once woken (the caller checks its condition
// again) and throws boost::system::system_error (operation_aborted) when cancelled.
// `State` has members `std::mutex mutex` and `AsyncWaitList waiters`. Not a coroutine
// itself: everything it needs travels inside the operation, so nothing depends on the
// lifetime of coroutine parameters.
template <class State, class Ready>
boost::asio::awaitable<void> park_until_woken(std::shared_ptr<State> state, Ready ready) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [state = std::move(state), ready = std::move(ready)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        AsyncWaitList::Handler resume = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        std::unique_lock lock(state->mutex);
        if (ready()) {
          lock.unlock();
          resume(boost::system::error_code{});
          return;
        }
        const std::uint64_t id = state->waiters.add(std::move(resume));
        // Installed before the lock is released, so no wake-up can overtake it. After the
        // wait ends the handler stays until the coroutine's next operation replaces it;
        // by then it finds nothing to remove.
        if (slot.is_connected()) {
          slot.assign([state, id](asio::cancellation_type) {
            std::optional<AsyncWaitList::Handler> h;
            {
              std::lock_guard guard(state->mutex);
              h = state->waiters.remove(id);
            }
            if (h) (*h)(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

enum class EndpointRole : std::uint8_t { Sender, Receiver };

// One sender or receiver of a channel's shared state (a struct with `mutex`, `waiters`,
// `senders` and `receivers`), counted right through copies and moves. When the last sender
// goes, every waiter is woken so that receivers see the channel close.
template <class State, EndpointRole Role>
class EndpointRef {
 public:
  explicit EndpointRef(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++count(*state_);
  }
  EndpointRef(const EndpointRef& o) : EndpointRef(o.state_) {}
  EndpointRef& operator=(const EndpointRef& o) {
    if (this != &o) {
      EndpointRef copy(o);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  EndpointRef(EndpointRef&&) noexcept = default;
  EndpointRef& operator=(EndpointRef&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~EndpointRef() { release(); }

  State& operator*() const { return *state_; }
  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  static std::size_t& count(State& s) {
    if constexpr (Role == EndpointRole::Sender) {
      return s.senders;
    } else {
      return s.receivers;
    }
  }
  void release() {
    if (!state_) return;
    std::vector<AsyncWaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--count(*state_) == 0 && Role == EndpointRole::Sender) wake = state_->waiters.take_all();
    }
    AsyncWaitList::wake(std::move(wake));
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace kestovan::base::detail
