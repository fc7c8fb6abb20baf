#pragma once
// The kernel's per-agent state around turns: the turn lock and in-flight count of the message
// entry, the injection senders and abort handles of running turns, the open telemetry runs,
// the loop phase the heartbeat watches, the efficient-mode memory of each agent, and the
// orchestration contexts waiting for an agent's next turn. All empty at boot; entries are
// keyed by agent id and changed one key at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kestovan/base/channel.hpp"
#include "kestovan/base/sharded_map.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/runtime/context/eco_mode.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/orchestration.hpp"

namespace kestovan::memory {
class ConversationTelemetryTurn;
}

namespace kestovan::base {
class AsyncMutex;
}

namespace kestovan::kernel {

// The per-agent turn lock.
using TurnLock = base::AsyncMutex;
class GraphWriterCache;
std::shared_ptr<GraphWriterCache> make_graph_writer_cache();

// A sender registered by one turn; removal checks the turn's token so that a finished turn
// never takes away the entry of a newer one.
template <class T>
struct TurnOwned {
  std::uint64_t turn = 0;
  T value;
};

struct AgentLoopPhaseState {
  std::uint8_t phase = 0;  // 0 thinking, 1 tool use, 2 streaming
  base::Timestamp since;
};

// Wall time the plain road's LLM turns spent in each stretch, summed over every turn whose
// loop ran: the phases before the loop, the loop, and the bookkeeping after it. The benchmark
// reads it around its turns.
struct TurnPhaseClock {
  std::atomic<std::int64_t> prepare_ns{0}, loop_ns{0}, bookkeeping_ns{0};
  std::atomic<std::uint64_t> turns{0};

  void add(std::chrono::nanoseconds prepare, std::chrono::nanoseconds loop, std::chrono::nanoseconds bookkeeping) {
    prepare_ns.fetch_add(prepare.count(), std::memory_order_relaxed);
    loop_ns.fetch_add(loop.count(), std::memory_order_relaxed);
    bookkeeping_ns.fetch_add(bookkeeping.count(), std::memory_order_relaxed);
    turns.fetch_add(1, std::memory_order_relaxed);
  }
};

struct TurnState {
  using Steady = std::chrono::steady_clock::time_point;

  base::ShardedMap<types::AgentId, std::shared_ptr<TurnLock>> agent_turn_locks;
  base::ShardedMap<types::AgentId, std::uint32_t> agent_turn_inflight;
  base::ShardedMap<types::AgentId, TurnOwned<base::ChannelSender<std::string>>> btw_senders;
  base::ShardedMap<types::AgentId, TurnOwned<base::ChannelSender<std::string>>> redirect_senders;
  base::ShardedMap<types::AgentId, TurnOwned<std::function<void()>>> turn_abort_handles;
  base::ShardedMap<types::AgentId, std::shared_ptr<memory::ConversationTelemetryTurn>> conversation_telemetry_turns;
  base::ShardedMap<types::AgentId, AgentLoopPhaseState> agent_loop_phases;
  base::ShardedMap<types::AgentId, types::OrchestrationContext> pending_orchestration_ctx;

  runtime::context::AdaptiveEcoHysteresisMap eco_hysteresis;
  base::ShardedMap<types::AgentId, Steady> eco_last_enforced_change;
  base::ShardedMap<types::AgentId, Steady> eco_last_raise;
  base::ShardedMap<types::AgentId, Steady> eco_circuit_tripped_at;
  base::ShardedMap<types::AgentId, std::string> eco_circuit_mode;

  // Trace ids whose root turn recorded the start and has not yet ended successfully.
  std::mutex started_traces_mutex;
  std::set<std::string> started_traces;

  TurnPhaseClock phase_clock;

  // The agents' graph-memory writers, open between their turns.
  std::shared_ptr<GraphWriterCache> graph_writers = make_graph_writer_cache();

  // Each registering turn takes the next token.
  std::uint64_t next_turn_token() { return turn_tokens_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The agent's count of turns past the turn lock and not yet finished.
  std::uint32_t inflight(const types::AgentId& agent) const { return agent_turn_inflight.get(agent).value_or(0); }

 private:
  std::atomic<std::uint64_t> turn_tokens_{0};
};

}  // namespace kestovan::kernel
