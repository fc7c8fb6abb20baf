#pragma once
// The streaming road's turn for agents without a model ("python:" and "wasm:" modules): the
// script runs once, its whole reply goes out as one text event and one completion event, and
// the turn is booked as the message entry books it. No session is read or written.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kestovan/kernel/turn_types.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/agent_entry.hpp"
#include "kestovan/types/orchestration.hpp"
#include "turn_lock.hpp"

namespace kestovan::memory {
class ConversationTelemetryTurn;
}

namespace kestovan::kernel {

class DuskwellKernel;

struct StreamingModuleTurnInputs {
  types::AgentEntry entry;
  std::optional<types::OrchestrationContext> orchestration_ctx;
  std::string message;
  std::shared_ptr<DuskwellKernel> kernel;
  runtime::llm::StreamSender events;  // the task's only sender: the stream ends with the task
  std::shared_ptr<memory::ConversationTelemetryTurn> telemetry_turn;  // null: telemetry off
  types::AgentId agent_id;
  types::AgentId billing_agent_id;
  bool is_wasm = false;
  // The agent's turn lock and in-flight count, taken by the entry before it looked the agent
  // up; the task lets them go once the bookkeeping is done.
  HeldAgentTurn held;
};

// The body of the task the streaming entry spawns. It runs under the lock it was handed, so
// a message for the same agent on either road waits until this turn is booked.
boost::asio::awaitable<TurnResult> run_streaming_module_turn(StreamingModuleTurnInputs inputs);

}  // namespace kestovan::kernel
