#pragma once
// The one asynchronous mutex: one holder at a time, waiters admitted first come, first served.
// A waiting coroutine suspends and no thread blocks; a waiter whose coroutine is cancelled (its
// caller gave up) leaves the queue; a guard releases the lock on every way out of its scope.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace kestovan::base {

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_), keep_(std::move(o.keep_)) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    Guard(AsyncMutex* m, std::shared_ptr<AsyncMutex> keep) : m_(m), keep_(std::move(keep)) {}
    AsyncMutex* m_;
    std::shared_ptr<AsyncMutex> keep_;  // a shared lock lives at least as long as its holder
  };

  // Waits for the lock; the mutex must outlive the guard.
  boost::asio::awaitable<Guard> lock();
  // The lock at once, or nothing while another holds it; never waits.
  std::optional<Guard> try_lock();

  // The same for a shared mutex, which the guard keeps alive.
  static boost::asio::awaitable<Guard> lock(std::shared_ptr<AsyncMutex> mutex);
  static std::optional<Guard> try_lock(std::shared_ptr<AsyncMutex> mutex);

 private:
  struct Slot;
  void unlock();
  std::unique_ptr<Slot> slot_;
};

}  // namespace kestovan::base
