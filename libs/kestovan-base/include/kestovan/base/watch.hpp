#pragma once
// A watch channel: one current value that any number of receivers can read and wait on.
// Each `send` stores a value, advances the version and wakes every waiting receiver (also
// when the value is the same as before). It is the form of the kernel's shutdown signal:
//
//   auto [tx, rx] = base::watch_channel(false);
//   co_await rx.wait_for([](bool stop) { return stop; });   // in a long-lived loop
//   tx.send(true);                                           // on shutdown
//
// A receiver counts the current version as seen when it is made, so `changed` waits for
// the next send, while `borrow` and `wait_for` look at the value as it is (a receiver made
// after the send sees it at once). Thread-safe; waits resume on the waiter's own executor
// and can be cancelled through the usual cancellation slot.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "kestovan/base/async_wait_list.hpp"

namespace kestovan::base {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  AsyncWaitList waiters;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void send(T value) const {
    std::vector<detail::AsyncWaitList::Handler> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->waiters.take_all();
    }
    detail::AsyncWaitList::wake(std::move(wake));
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_.shared()); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  detail::EndpointRef<detail::WatchState<T>, detail::EndpointRole::Sender> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a send not yet seen and marks it seen. False when every sender is gone and
  // nothing new is left to see.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->senders == 0) co_return false;
      }
      co_await park();
    }
  }

  // Waits until the value satisfies `pred` (checked at once, then after every send) and
  // returns that value, marked seen. When every sender is gone first, returns the last
  // value even though it does not satisfy `pred`.
  template <class Pred>
  boost::asio::awaitable<T> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (pred(static_cast<const T&>(state_->value)) || state_->senders == 0) co_return state_->value;
      }
      co_await park();
    }
  }

 private:
  // Until a send not yet seen, or the last sender gone.
  boost::asio::awaitable<void> park() {
    const detail::WatchState<T>* s = state_.shared().get();
    const std::uint64_t seen = seen_;
    return detail::park_until_woken(state_.shared(), [s, seen] { return s->version != seen || s->senders == 0; });
  }

  detail::EndpointRef<detail::WatchState<T>, detail::EndpointRole::Receiver> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  WatchReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace kestovan::base
