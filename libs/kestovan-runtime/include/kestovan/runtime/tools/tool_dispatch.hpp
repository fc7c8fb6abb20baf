#pragma once
// The tool dispatcher: every tool call of every turn passes its call policy (capability list
// with "Allow once" grants, human approval, shell policy and taint checks), is routed by name
// to its tool body, an MCP server or a skill, and always comes back as a `ToolResult`.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/agent_loop/tool_execution.hpp"
#include "kestovan/runtime/audit/planner_metrics.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/runtime/tools/tool_policy.hpp"
#include "kestovan/types/config/exec_policy.hpp"
#include "kestovan/types/config/web_sections.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime {
class KernelHandle;
}
namespace kestovan::runtime::web {
struct WebToolsContext;
}
namespace kestovan::runtime::media {
struct MediaServices;
}
namespace kestovan::runtime::browser {
class BrowserManager;
}

namespace kestovan::runtime::tools {

class ProcessManager;
class ScriptRunner;

// Watches one call's policy steps; telemetry and the trajectory buffer implement it.
class ToolCallObserver {
 public:
  virtual ~ToolCallObserver() = default;
  // Right after the name is normalised, before any check.
  virtual void tool_started(std::string_view tool_use_id, std::string_view tool_name, const nlohmann::json& input) = 0;
  virtual void grant_requested(std::string_view tool_use_id, std::string_view tool_name, std::string_view summary) = 0;
  virtual void grant_decided(std::string_view tool_use_id, std::string_view tool_name, bool granted) = 0;
  virtual void approval_gate(std::string_view tool_use_id, std::string_view tool_name, std::string_view summary) = 0;
  // On every way out with a result, refusals included; the slot is the call's place in its
  // round's trajectory buffer, when it has one.
  virtual void tool_finished(const types::ToolResult& result, std::string_view tool_name,
                             std::optional<std::size_t> trajectory_slot,
                             std::chrono::steady_clock::time_point started) = 0;
};

// What one call hands the policy and the tool bodies besides its input. Every member may be
// absent; an absent one switches off what it serves.
struct DispatchContext {
  KernelHandle* kernel = nullptr;
  std::optional<std::vector<std::string>> allowed_tools;  // absent: every tool allowed
  std::optional<std::string> caller_agent_id;
  SkillRegistry* skill_registry = nullptr;
  std::shared_ptr<McpConnectionList> mcp_connections;
  std::optional<std::vector<std::string>> allowed_env_vars;
  std::vector<std::pair<std::string, std::string>> allowed_env_values;  // values of some of those names
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> plix_library_root;
  std::optional<types::ExecPolicy> exec_policy;
  std::optional<types::DockerSandboxConfig> docker_config;
  std::shared_ptr<ProcessManager> process_manager;
  std::shared_ptr<ScriptRunner> script_runner;
  std::shared_ptr<GrantStore> grant_store;  // absent: no grant used or asked for
  ToolCallObserver* observer = nullptr;
  std::optional<std::size_t> trajectory_slot;
  std::shared_ptr<agent_loop::TrajectoryTurnBuffer> trajectory;    // absent: no trajectory step
  agent_loop::ConversationTelemetryRun* telemetry = nullptr;       // absent: no telemetry events
  std::shared_ptr<agent_loop::OrchestrationHolder> orchestration;  // absent: outside an orchestration
  agent_loop::AgentCallScope call_scope;
  agent_loop::GraphMemoryOpener* graph_memory = nullptr;  // absent: delegations are not recorded
  std::uint32_t max_agent_call_depth = 5;                 // the turn's limit on chains of agent calls
  const web::WebToolsContext* web_tools = nullptr;        // absent: the fallback web tools answer
  const media::MediaServices* media = nullptr;            // absent: the media tools say what is missing
  browser::BrowserManager* browser = nullptr;             // absent: the browser tools are not available
  std::optional<std::string> session_key;                 // the call's session: keys a browser without agent
  std::optional<types::SessionId> chat_session_id;        // absent: no per-chat PLIX MCP state is added
};

// ---- routing ---------------------------------------------------------------------------------
using ToolBody =
    std::function<boost::asio::awaitable<ToolOutcome>(const nlohmann::json& input, const DispatchContext& context)>;

// Built-in tool names and their bodies. Each tool family registers its own bodies; a fixed
// name whose family is not in this build answers that it is not available, never a fallback.
class ToolRoutingTable {
 public:
  void add(std::string name, ToolBody body);
  const ToolBody* find(std::string_view name) const;

 private:
  std::map<std::string, ToolBody, std::less<>> bodies_;
};

// The table every family of this build registered into, built once.
const ToolRoutingTable& builtin_routing_table();

// Runs the call's body by name: the table, then the MCP dispatch for "mcp_" names, then a skill
// that declares the name, else "Unknown tool: {}".
boost::asio::awaitable<ToolOutcome> dispatch_tool_by_name(const ToolRoutingTable& table, std::string name,
                                                          const nlohmann::json& input, const DispatchContext& context);

// ---- policy counters -------------------------------------------------------------------------
// The host's tool-gate counters among the planner counters.
using ToolPolicyCounters = audit::planner_metrics::Counters;
// Process-wide.
ToolPolicyCounters& tool_policy_counters();

// ---- the dispatcher --------------------------------------------------------------------------
// The failure message for a "mcp_plix_" tool whose output is not JSON with "ok" true.
std::optional<std::string> plix_mcp_soft_failure_message(std::string_view tool_name, std::string_view output);

// "{name}: {compact input}", the input cut at 200 bytes on a character boundary with a note
// of how much was cut.
std::string approval_summary(std::string_view tool_name, const nlohmann::json& input);

// One call through the whole policy and routing; never fails.
boost::asio::awaitable<types::ToolResult> execute_tool_with_trajectory(std::string tool_use_id, std::string tool_name,
                                                                       const nlohmann::json& input,
                                                                       const DispatchContext& context);
// The same without a grant store (the plan executor's entry).
boost::asio::awaitable<types::ToolResult> execute_tool(std::string tool_use_id, std::string tool_name,
                                                       const nlohmann::json& input, DispatchContext context);

// Serves the agent loops: builds each call's dispatch context from the loop's call context and
// the services the owner gives it.
class ToolDispatcher : public agent_loop::ToolExecutor {
 public:
  struct Services {
    SkillRegistry* skill_registry = nullptr;
    std::shared_ptr<McpConnectionList> mcp_connections;
    std::optional<types::DockerSandboxConfig> docker_config;
    std::shared_ptr<ProcessManager> process_manager;
    std::shared_ptr<ScriptRunner> script_runner;
    ToolCallObserver* observer = nullptr;
    const web::WebToolsContext* web_tools = nullptr;
    const media::MediaServices* media = nullptr;
    browser::BrowserManager* browser = nullptr;
  };
  explicit ToolDispatcher(Services services) : services_(std::move(services)) {}

  std::chrono::milliseconds tool_execution_timeout(std::string_view tool) const override;
  boost::asio::awaitable<types::ToolResult> execute(const types::ToolCall& call,
                                                    const agent_loop::ToolCallContext& context) override;
  // The dispatch context of one call of the loop.
  DispatchContext dispatch_context(const agent_loop::ToolCallContext& context) const;

 private:
  Services services_;
};

}  // namespace kestovan::runtime::tools
