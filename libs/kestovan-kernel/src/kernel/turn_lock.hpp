#pragma once
// The per-agent turn lock: an asynchronous mutex that admits waiters first come, first
// served. A waiter whose coroutine is cancelled (its caller gave up) leaves the queue, and a
// holder that is destroyed mid-turn releases the lock through its guard.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace kestovan::kernel {

class TurnLock {
 public:
  explicit TurnLock(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}

  // Releases the lock when it goes, on every way out of the holder's scope.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<TurnLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    std::shared_ptr<TurnLock> lock_;
  };

  // The one slot holds a token while the lock is held; later senders queue in order.
  static boost::asio::awaitable<Guard> acquire(std::shared_ptr<TurnLock> lock) {
    co_await lock->slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(std::move(lock));
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace kestovan::kernel
