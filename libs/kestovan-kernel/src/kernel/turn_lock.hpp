#pragma once
// The per-agent turn lock: an asynchronous mutex that admits waiters first come, first
// served. A waiter whose coroutine is cancelled (its caller gave up) leaves the queue, and a
// holder that is destroyed mid-turn releases the lock through its guard.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <memory>
#include <optional>

#include "kestovan/kernel/turn_state.hpp"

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

  // The lock at once, or nothing while another holds it; never waits.
  static std::optional<Guard> try_acquire(std::shared_ptr<TurnLock> lock) {
    if (!lock->slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(std::move(lock));
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// Counts the agent's turn in flight from the lock to the end of the bookkeeping, by any way out.
class AgentTurnInflightGuard {
 public:
  AgentTurnInflightGuard(TurnState& state, const types::AgentId& agent) : state_(state), agent_(agent) {
    state_.agent_turn_inflight.upsert(agent_, [](std::uint32_t& n) {
      if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
    });
  }
  AgentTurnInflightGuard(const AgentTurnInflightGuard&) = delete;
  AgentTurnInflightGuard& operator=(const AgentTurnInflightGuard&) = delete;
  ~AgentTurnInflightGuard() {
    state_.agent_turn_inflight.erase_if(agent_, [](std::uint32_t& n) {
      if (n <= 1) return true;
      --n;
      return false;
    });
  }

 private:
  TurnState& state_;
  types::AgentId agent_;
};

// Waits for the agent's turn lock, creating it on the agent's first turn.
inline boost::asio::awaitable<TurnLock::Guard> acquire_agent_turn_lock(TurnState& state, types::AgentId agent) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<TurnLock> lock = state.agent_turn_locks.upsert(agent, [&](std::shared_ptr<TurnLock>& slot) {
    if (!slot) slot = std::make_shared<TurnLock>(ex);
    return slot;
  });
  TurnLock::Guard held = co_await TurnLock::acquire(std::move(lock));
  co_return held;
}

// An agent's turn as its entry holds it: the lock and the in-flight count, handed on to the
// task that runs the turn. Letting go lowers the count first, then frees the lock, so the
// next turn never sees this one counted.
struct HeldAgentTurn {
  TurnLock::Guard lock;
  std::unique_ptr<AgentTurnInflightGuard> inflight;

  void release() {
    inflight.reset();
    TurnLock::Guard gone = std::move(lock);
  }
};

// Waits for the agent's turn lock, then counts the turn in flight.
inline boost::asio::awaitable<HeldAgentTurn> hold_agent_turn(TurnState& state, types::AgentId agent) {
  TurnLock::Guard lock = co_await acquire_agent_turn_lock(state, agent);
  auto inflight = std::make_unique<AgentTurnInflightGuard>(state, agent);
  co_return HeldAgentTurn{std::move(lock), std::move(inflight)};
}

}  // namespace kestovan::kernel
