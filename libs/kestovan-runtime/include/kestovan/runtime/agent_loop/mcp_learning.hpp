// The MCP steps of a turn: the readiness appendix and PLIX workspace hint of the system prompt
// (with the readiness digest stored and recorded as a fact when it changed), learning from MCP
// tool results, and one product-telemetry line per MCP tool call. All best effort.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/learning.hpp"
#include "kestovan/runtime/agent_loop/neighbours/mcp.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::agent_loop {

inline constexpr std::size_t kMcpReadinessAppendixBytes = 1200;
inline constexpr std::string_view kMcpToolOutcomesFile = "mcp_tool_outcomes.jsonl";

// `writer` is absent when the turn's memory policy forbids writes; `memory_project_id` is the
// manifest's effective memory project id.
boost::asio::awaitable<void> append_mcp_readiness_context(std::string& system_prompt, KernelHandle* kernel,
                                                          GraphMemoryWriter* writer, const types::AgentId& agent_id,
                                                          McpConnections& connections,
                                                          std::optional<std::string> memory_project_id);

boost::asio::awaitable<void> learning_mcp_plix_after_tool(LearningRecorder& recorder, const memory::Session& session,
                                                          std::string tool_name, const types::ToolResult& result,
                                                          PlixMcpSessionCache& plix_cache);

void record_mcp_tool_outcome_telemetry(KernelHandle* kernel, std::string_view tool_name, bool is_error);

}  // namespace kestovan::runtime::agent_loop
