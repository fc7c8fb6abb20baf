#include "kestovan/base/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestovan::base {

// The one slot holds a token while the lock is held; later senders queue in order, and a
// cancelled send leaves the queue. Completions run on each waiter's own executor.
struct AsyncMutex::Slot {
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{boost::asio::system_executor(),
                                                                                         1};
};

AsyncMutex::AsyncMutex() : slot_(std::make_unique<Slot>()) {}

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard::~Guard() {
  if (m_) m_->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await slot_->channel.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Guard(this, nullptr);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!slot_->channel.try_send(boost::system::error_code{})) return std::nullopt;
  return Guard(this, nullptr);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock(std::shared_ptr<AsyncMutex> mutex) {
  AsyncMutex* m = mutex.get();
  co_await m->slot_->channel.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Guard(m, std::move(mutex));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock(std::shared_ptr<AsyncMutex> mutex) {
  AsyncMutex* m = mutex.get();
  if (!m->slot_->channel.try_send(boost::system::error_code{})) return std::nullopt;
  return Guard(m, std::move(mutex));
}

void AsyncMutex::unlock() {
  slot_->channel.try_receive([](boost::system::error_code) {});
}

}  // namespace kestovan::base
