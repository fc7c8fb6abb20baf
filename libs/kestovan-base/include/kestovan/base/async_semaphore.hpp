#pragma once
// A counting semaphore that coroutines await, first come first served: a returned permit
// goes straight to the longest waiter, so no late arrival overtakes it.
//
//   base::AsyncSemaphore limit(32);
//   auto permit = co_await limit.acquire();   // held until `permit` goes
//
// Copies share the one count. Thread-safe; a waiter resumes on its own executor.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "kestovan/base/channel.hpp"

namespace kestovan::base {

class AsyncSemaphore {
  struct State {
    std::mutex mu;
    std::size_t available = 0;
    std::deque<detail::ChannelWaiter<bool>> waiters;

    void release() {
      std::lock_guard lock(mu);
      if (waiters.empty()) {
        ++available;
        return;
      }
      auto next = std::move(waiters.front());
      waiters.pop_front();
      next.complete(true);  // the permit passes on without touching the count
    }
  };

 public:
  // One taken permit; gives it back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto s = std::move(state_)) s->release();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

  boost::asio::awaitable<Permit> acquire() const {
    auto state = state_;
    auto initiate = [state](auto handler) {
      detail::ChannelWaiter<bool> done(std::move(handler));
      std::lock_guard lock(state->mu);
      if (state->available > 0 && state->waiters.empty()) {
        --state->available;
        done.complete(true);
      } else {
        state->waiters.push_back(std::move(done));
      }
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        initiate, boost::asio::use_awaitable);
    co_return Permit(std::move(state));
  }

  std::size_t available() const {
    std::lock_guard lock(state_->mu);
    return state_->available;
  }
  std::size_t waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestovan::base
