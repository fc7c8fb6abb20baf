#pragma once
// A bounded multi-producer, single-consumer channel that coroutines await on either end.
//
//   auto [tx, rx] = base::make_channel<Event>(256);
//   co_await tx.send(ev);                  // waits while the channel is full
//   while (auto ev = co_await rx.receive()) ...   // nothing once every sender has gone
//
// Copy the sender for every producer; the channel closes once the last copy is gone and the
// buffer is drained. A send whose receiver has gone reports false and is otherwise harmless.
// A waiting coroutine is resumed on its own executor, whichever thread completes the wait.
// A cancelled receive yields nothing and loses no item.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestovan::base {

namespace detail {

// A waiting coroutine's handler, completed later (possibly from another thread) by posting
// to its own executor.
template <class R>
class ChannelWaiter {
 public:
  ChannelWaiter() = default;
  template <class Handler>
  explicit ChannelWaiter(Handler&& h)
      : ex_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                boost::asio::execution::outstanding_work.tracked)),
        fn_(std::forward<Handler>(h)) {}
  explicit operator bool() const { return static_cast<bool>(fn_); }
  void complete(R r) {
    if (!fn_) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    // Let go of the work count only after the post has returned: the post still signals the
    // context's thread after queuing, and the count is what keeps the context alive meanwhile.
    auto ex = std::move(ex_);
    boost::asio::post(ex, [fn = std::move(fn), r = std::move(r)]() mutable { fn(std::move(r)); });
  }

 private:
  boost::asio::any_io_executor ex_;
  std::move_only_function<void(R)> fn_;
};

template <class T>
struct ChannelState {
  std::mutex mu;
  std::size_t capacity = 1;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::deque<T> buffer;
  ChannelWaiter<std::optional<T>> receiver;
  std::uint64_t receive_id = 0;  // which receive the waiting handler belongs to
  std::deque<std::pair<T, ChannelWaiter<bool>>> blocked;

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mu);
    if (--senders == 0 && buffer.empty() && receiver) receiver.complete(std::nullopt);
  }
  void drop_receiver() {
    std::lock_guard lock(mu);
    receiver_alive = false;
    buffer.clear();
    for (auto& [item, w] : blocked) w.complete(false);
    blocked.clear();
  }
  // Caller holds the lock and the buffer is not empty.
  T pop_locked() {
    T item = std::move(buffer.front());
    buffer.pop_front();
    if (!blocked.empty()) {
      auto& [next, waiter] = blocked.front();
      buffer.push_back(std::move(next));
      waiter.complete(true);
      blocked.pop_front();
    }
    return item;
  }
};

}  // namespace detail

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

// The sending end. Copies share the channel; each copy counts as one sender.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : ch_(other.ch_) {
    if (ch_) ch_->add_sender();
  }
  ChannelSender(ChannelSender&& other) noexcept : ch_(std::move(other.ch_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    reset();
    ch_ = std::move(other.ch_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Waits while the channel is full; false when the receiver has gone.
  boost::asio::awaitable<bool> send(T item) const;
  // Never waits: false when the channel is full or its receiver has gone.
  bool try_send(T item) const;
  bool is_closed() const;
  // Lets go of this end now.
  void reset() {
    if (ch_) {
      ch_->drop_sender();
      ch_.reset();
    }
  }

 private:
  friend std::pair<ChannelSender, ChannelReceiver<T>> make_channel<T>(std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  std::shared_ptr<detail::ChannelState<T>> ch_;
};

// The receiving end; dropping it closes the channel for the senders.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      if (ch_) ch_->drop_receiver();
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  ~ChannelReceiver() {
    if (ch_) ch_->drop_receiver();
  }

  // The next item; nothing once every sender has gone and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> receive();
  std::optional<T> try_receive();

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver> make_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<detail::ChannelState<T>> ch_;
};

// A capacity of 0 is taken as 1.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto ch = std::make_shared<detail::ChannelState<T>>();
  ch->capacity = capacity == 0 ? 1 : capacity;
  return {ChannelSender<T>(ch), ChannelReceiver<T>(ch)};
}

template <class T>
bool ChannelSender<T>::is_closed() const {
  if (!ch_) return true;
  std::lock_guard lock(ch_->mu);
  return !ch_->receiver_alive;
}

template <class T>
bool ChannelSender<T>::try_send(T item) const {
  if (!ch_) return false;
  std::lock_guard lock(ch_->mu);
  if (!ch_->receiver_alive) return false;
  if (ch_->receiver) {
    ch_->receiver.complete(std::optional<T>(std::move(item)));
    return true;
  }
  if (ch_->buffer.size() >= ch_->capacity) return false;
  ch_->buffer.push_back(std::move(item));
  return true;
}

template <class T>
boost::asio::awaitable<bool> ChannelSender<T>::send(T item) const {
  auto ch = ch_;
  if (!ch) co_return false;
  auto initiate = [ch, &item](auto handler) {
    detail::ChannelWaiter<bool> done(std::move(handler));
    std::lock_guard lock(ch->mu);
    if (!ch->receiver_alive) {
      done.complete(false);
    } else if (ch->receiver) {
      ch->receiver.complete(std::optional<T>(std::move(item)));
      done.complete(true);
    } else if (ch->buffer.size() < ch->capacity) {
      ch->buffer.push_back(std::move(item));
      done.complete(true);
    } else {
      ch->blocked.emplace_back(std::move(item), std::move(done));
    }
  };
  bool ok = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
      initiate, boost::asio::use_awaitable);
  co_return ok;
}

template <class T>
std::optional<T> ChannelReceiver<T>::try_receive() {
  if (!ch_) return std::nullopt;
  std::lock_guard lock(ch_->mu);
  if (ch_->buffer.empty()) return std::nullopt;
  return ch_->pop_locked();
}

template <class T>
boost::asio::awaitable<std::optional<T>> ChannelReceiver<T>::receive() {
  auto ch = ch_;
  if (!ch) co_return std::nullopt;
  const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
  const bool cancelled_before = cancel.cancelled() != boost::asio::cancellation_type::none;
  auto initiate = [ch](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    detail::ChannelWaiter<std::optional<T>> done(std::move(handler));
    std::lock_guard lock(ch->mu);
    if (!ch->buffer.empty()) {
      done.complete(ch->pop_locked());
    } else if (ch->senders == 0) {
      done.complete(std::nullopt);
    } else {
      const std::uint64_t id = ++ch->receive_id;
      ch->receiver = std::move(done);
      // A cancelled wait ends with nothing; an item that arrives after it stays buffered.
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(ch), id](boost::asio::cancellation_type) {
          auto state = weak.lock();
          if (!state) return;
          std::lock_guard guard(state->mu);
          if (state->receiver && state->receive_id == id) state->receiver.complete(std::nullopt);
        });
      }
    }
  };
  auto item = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
      initiate, boost::asio::use_awaitable);
  // Handed an item, then cancelled before resuming: another branch of a race won, and the
  // race drops this one's result, so the item goes back to the front for the next receive.
  if (item && !cancelled_before && cancel.cancelled() != boost::asio::cancellation_type::none) {
    std::lock_guard lock(ch->mu);
    if (ch->receiver_alive) ch->buffer.push_front(std::move(*item));
    co_return std::nullopt;
  }
  co_return item;
}

}  // namespace kestovan::base
