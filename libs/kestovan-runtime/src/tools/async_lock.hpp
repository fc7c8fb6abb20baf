#pragma once
// A lock that coroutines wait for without blocking a thread. Waiters are served in order, each
// on its own executor; a waiter whose operation is cancelled (an abandoned tool call) leaves the
// queue at once. Unlocking may happen on any thread, so a lock can be handed to a task that
// outlives the coroutine that took it.

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace kestovan::runtime::tools::detail {

class AsyncLock {
 public:
  // Waits for the lock; throws operation_aborted when the wait is cancelled.
  boost::asio::awaitable<void> lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        Initiation{this}, boost::asio::use_awaitable);
  }

  // Passes the lock to the next waiter, or frees it.
  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard g(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->resume({});
  }

 private:
  struct Waiter {
    std::move_only_function<void(boost::system::error_code)> resume;
  };

  struct Initiation {
    AsyncLock* self;
    template <class Handler>
    void operator()(Handler handler) const {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto ex = boost::asio::get_associated_executor(handler);
      auto waiter = std::make_shared<Waiter>();
      waiter->resume = [ex, h = std::move(handler)](boost::system::error_code ec) mutable {
        boost::asio::post(ex, [h = std::move(h), ec]() mutable {
          boost::asio::get_associated_cancellation_slot(h).clear();
          std::move(h)(ec);
        });
      };
      {
        std::lock_guard g(self->mu_);
        if (!self->locked_) {
          self->locked_ = true;
        } else {
          self->waiters_.push_back(waiter);
          if (slot.is_connected()) {
            std::weak_ptr<Waiter> weak = waiter;
            AsyncLock* lock = self;
            slot.assign([lock, weak](boost::asio::cancellation_type) {
              auto w = weak.lock();
              if (!w) return;
              {
                std::lock_guard g2(lock->mu_);
                auto it = std::find(lock->waiters_.begin(), lock->waiters_.end(), w);
                if (it == lock->waiters_.end()) return;  // already handed the lock
                lock->waiters_.erase(it);
              }
              w->resume(boost::asio::error::operation_aborted);
            });
          }
          return;
        }
      }
      waiter->resume({});
    }
  };

  std::mutex mu_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Holds a taken lock and frees it when the last holder lets go.
class AsyncLockHold {
 public:
  explicit AsyncLockHold(AsyncLock& lock) : lock_(&lock) {}
  AsyncLockHold(const AsyncLockHold&) = delete;
  AsyncLockHold& operator=(const AsyncLockHold&) = delete;
  ~AsyncLockHold() { lock_->unlock(); }

 private:
  AsyncLock* lock_;
};

}  // namespace kestovan::runtime::tools::detail
