#pragma once
// Holding an agent's turn: its lock (base's asynchronous mutex: first come, first served; a
// cancelled waiter leaves the queue; the guard releases on every way out) and the in-flight
// count.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <memory>
#include <optional>

#include "kestovan/base/async_mutex.hpp"
#include "kestovan/kernel/turn_state.hpp"

namespace kestovan::kernel {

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
  std::shared_ptr<TurnLock> lock = state.agent_turn_locks.upsert(agent, [&](std::shared_ptr<TurnLock>& slot) {
    if (!slot) slot = std::make_shared<TurnLock>();
    return slot;
  });
  TurnLock::Guard held = co_await TurnLock::lock(std::move(lock));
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
