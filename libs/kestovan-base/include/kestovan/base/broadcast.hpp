#pragma once
// A bounded multi-receiver channel. Every receiver sees every value sent after it
// subscribed; a send never waits. The channel keeps the last `capacity` values: a receiver
// that falls further behind loses the oldest ones it had not read, learns how many on its
// next receive (a lag), and then goes on with the oldest value still held.
//
//   auto [tx, rx] = base::broadcast_channel<Event>(1024);
//   tx.send(event);                       // number of receivers that will see it
//   auto r = co_await rx.recv();          // value, or lag / closed
//   if (!r && r.error().kind == BroadcastRecvError::Kind::Lagged) ... r.error().missed
//
// The channel closes when its last sender is gone: receivers drain what is held, then get
// Closed. Senders are copyable; a receiver is moved, and `subscribe` makes new ones.
// Every operation is thread-safe; a waiting `recv` resumes on its own executor and can be
// cancelled through the usual cancellation slot.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "kestovan/base/async_wait_list.hpp"

namespace kestovan::base {

struct BroadcastRecvError {
  enum class Kind { Empty, Lagged, Closed };
  Kind kind = Kind::Empty;
  std::uint64_t missed = 0;  // Lagged: values lost since the last receive
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  AsyncWaitList waiters;
  const std::size_t capacity;
  std::deque<T> buffer;        // the newest `capacity` values
  std::uint64_t head_seq = 0;  // sequence number of buffer.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;

  std::uint64_t tail_seq() const { return head_seq + buffer.size(); }
  bool closed() const { return senders == 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  // Stores one copy for every current receiver and returns how many there are; with no
  // receiver the value is dropped and 0 is returned.
  std::size_t send(T value) const {
    std::vector<detail::AsyncWaitList::Handler> wake;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->buffer.push_back(std::move(value));
      if (state_->buffer.size() > state_->capacity) {
        state_->buffer.pop_front();
        ++state_->head_seq;
      }
      wake = state_->waiters.take_all();
    }
    detail::AsyncWaitList::wake(std::move(wake));
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  detail::EndpointRef<detail::BroadcastState<T>, detail::EndpointRole::Sender> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->tail_seq();
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // The next value without waiting: Empty when there is none yet, Lagged when values were
  // lost (the receiver then continues with the oldest held one), Closed once drained and
  // no sender is left.
  std::expected<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits for the next value; returns Lagged or Closed as try_recv does.
  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != BroadcastRecvError::Kind::Empty) co_return r;
      const detail::BroadcastState<T>* s = state_.shared().get();
      const std::uint64_t next = next_;
      co_await detail::park_until_woken(state_.shared(), [s, next] { return s->tail_seq() > next || s->closed(); });
    }
  }

 private:
  std::expected<T, BroadcastRecvError> take_locked() {
    auto& s = *state_;
    if (next_ < s.head_seq) {
      const std::uint64_t missed = s.head_seq - next_;
      next_ = s.head_seq;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
    }
    if (next_ < s.tail_seq()) {
      T value = s.buffer[static_cast<std::size_t>(next_ - s.head_seq)];
      ++next_;
      return value;
    }
    if (s.closed()) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed, 0});
    return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty, 0});
  }

  detail::EndpointRef<detail::BroadcastState<T>, detail::EndpointRole::Receiver> state_;
  std::uint64_t next_ = 0;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace kestovan::base
