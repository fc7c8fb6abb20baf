// The one entry through which the agent loops run a tool call: the tool dispatcher implements
// it; the loops only know this interface. Every value the dispatcher needs from the turn
// travels in the per-call context, never in thread-locals: a turn's coroutines change threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/neighbours/conversation_telemetry.hpp"
#include "kestovan/runtime/agent_loop/trajectory_turn.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/exec_policy.hpp"
#include "kestovan/types/orchestration.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::agent_loop {

class GraphMemoryOpener;

// The turn's live orchestration context, one per turn, shared by its tool calls: they copy it
// under shared access and only the shared-variable merge writes it. A plain lock, held only
// for the copy or the merge, never across a suspension.
class OrchestrationHolder {
 public:
  explicit OrchestrationHolder(types::OrchestrationContext ctx) : ctx_(std::move(ctx)) {}
  types::OrchestrationContext snapshot() const {
    std::shared_lock lock(mu_);
    return ctx_;
  }
  // Runs `change` on the context under exclusive access and gives what it gives.
  template <class F>
  auto update(F&& change) {
    std::unique_lock lock(mu_);
    return change(ctx_);
  }

 private:
  mutable std::shared_mutex mu_;
  types::OrchestrationContext ctx_;
};

// Where a turn stands in a chain of agent calls: how many calls wait above it and whose turns
// they are (outermost first). Carried explicitly from the calling tool into the called turn.
struct AgentCallScope {
  std::uint32_t depth = 0;
  std::vector<types::AgentId> waiting;

  // The scope of a turn that this turn's agent calls.
  AgentCallScope deeper(const std::optional<types::AgentId>& caller) const {
    AgentCallScope next{depth + 1, waiting};
    if (caller) next.waiting.push_back(*caller);
    return next;
  }
  bool is_waiting(const types::AgentId& agent) const {
    for (const auto& w : waiting)
      if (w == agent) return true;
    return false;
  }
};

struct ToolCallContext {
  std::string caller_agent_id;                          // hyphenated
  types::SessionId session_id;                          // the PLIX MCP chat session of the call
  std::vector<std::string> allowed_tools;               // this iteration's allowed names
  std::uint32_t max_agent_call_depth = 5;               // inter-agent depth limit of the turn
  std::optional<std::vector<std::string>> allowed_env;  // a hand's allowed environment names
  std::vector<std::pair<std::string, std::string>> allowed_env_values;  // the hand's values of those names
  std::optional<std::filesystem::path> workspace_root;
  std::filesystem::path plix_library_root;
  std::optional<types::ExecPolicy> exec_policy;
  KernelHandle* kernel = nullptr;
  std::optional<std::size_t> trajectory_index;                 // the call's place in the round's run list
  std::shared_ptr<TrajectoryTurnBuffer> trajectory;            // the round's steps, when recorded
  ConversationTelemetryRun* telemetry = nullptr;               // the turn's telemetry run
  std::shared_ptr<memory::OneTimeToolGrants> one_time_grants;  // the session's grant store
  std::shared_ptr<OrchestrationHolder> orchestration;          // absent outside an orchestration
  AgentCallScope call_scope;
  GraphMemoryOpener* graph_memory = nullptr;  // the turn's graph-memory opener, when it has one
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // The wall-clock limit of one call of the tool.
  virtual std::chrono::milliseconds tool_execution_timeout(std::string_view tool) const = 0;
  // Runs one call. Never fails: every failure is a result with the error flag set. Cancelled
  // by cancelling the awaitable when its time limit is reached.
  virtual boost::asio::awaitable<types::ToolResult> execute(const types::ToolCall& call,
                                                            const ToolCallContext& context) = 0;
};

}  // namespace kestovan::runtime::agent_loop
