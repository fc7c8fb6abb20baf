#pragma once
// The agent orchestration tools: sending to, spawning, killing, finding, delegating to,
// supervising and coordinating the kernel's other agents, map-reduce over items, agent pools
// and the shared variables of the turn's orchestration. Every decision about agents is the
// kernel's, behind `KernelHandle`; the tools read their input, guard the chain of calls and
// shape the answer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "kestovan/runtime/agent_loop/tool_execution.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::tools {

inline constexpr std::string_view kNoKernelText =
    "Kernel handle not available. Inter-agent tools require a running kernel.";

// What one orchestration call sees of its turn.
struct OrchestrationCall {
  KernelHandle* kernel = nullptr;
  std::optional<std::string> caller_agent_id;
  std::shared_ptr<agent_loop::OrchestrationHolder> holder;  // the turn's live context
  agent_loop::AgentCallScope scope;                         // where the turn stands in a call chain
  std::uint32_t max_depth = 5;                              // the turn's limit; below 1 counts as 1
  agent_loop::GraphMemoryOpener* graph_memory = nullptr;    // records delegations in the caller's graph
};

// A copy of the live context, or nothing outside an orchestration.
std::optional<types::OrchestrationContext> orch_snapshot(
    const std::shared_ptr<agent_loop::OrchestrationHolder>& holder);

boost::asio::awaitable<ToolOutcome> tool_agent_send(nlohmann::json input, OrchestrationCall call);
boost::asio::awaitable<ToolOutcome> tool_agent_spawn(nlohmann::json input, OrchestrationCall call);
ToolOutcome tool_agent_kill(const nlohmann::json& input, const OrchestrationCall& call);
ToolOutcome tool_agent_list(const OrchestrationCall& call);
ToolOutcome tool_agent_find(const nlohmann::json& input, const OrchestrationCall& call);
ToolOutcome tool_agent_find_capabilities(const nlohmann::json& input, const OrchestrationCall& call);
ToolOutcome tool_orchestration_shared_merge(const nlohmann::json& input,
                                            const std::shared_ptr<agent_loop::OrchestrationHolder>& holder);

boost::asio::awaitable<ToolOutcome> tool_agent_delegate(nlohmann::json input, OrchestrationCall call);
ToolOutcome tool_agent_pool_list(const OrchestrationCall& call);
boost::asio::awaitable<ToolOutcome> tool_agent_pool_spawn(nlohmann::json input, OrchestrationCall call);

boost::asio::awaitable<ToolOutcome> tool_agent_supervise(nlohmann::json input, OrchestrationCall call);
boost::asio::awaitable<ToolOutcome> tool_agent_map_reduce(nlohmann::json input, OrchestrationCall call);
boost::asio::awaitable<ToolOutcome> tool_agent_coordinate(nlohmann::json input, OrchestrationCall call);

// Outside agents over the agent-to-agent protocol; a model-given URL passes the private-address
// check (with the operator's allow-list) and is reached at the vetted address.
boost::asio::awaitable<ToolOutcome> tool_a2a_discover(nlohmann::json input, OrchestrationCall call);
boost::asio::awaitable<ToolOutcome> tool_a2a_send(nlohmann::json input, OrchestrationCall call);
// The local Hermes peer named by "a2a.json" in the Hermes home folder.
ToolOutcome tool_hermes_a2a_status();
boost::asio::awaitable<ToolOutcome> tool_a2a_discover_hermes();
boost::asio::awaitable<ToolOutcome> tool_a2a_send_hermes(nlohmann::json input, OrchestrationCall call);

}  // namespace kestovan::runtime::tools
