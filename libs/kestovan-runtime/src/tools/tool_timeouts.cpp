#include <array>
#include <utility>

#include "kestovan/runtime/tools/tool_policy.hpp"

namespace kestovan::runtime::tools {

namespace {

constexpr std::array<std::pair<std::string_view, int>, 25> kToolLimits = {{
    {"agent_send", 600},
    {"agent_spawn", 600},
    {"script_run", 600},
    {"workspace_action", 600},
    {"document_extract", 180},
    {"spreadsheet_build", 180},
    {"mcp_resource_read", 90},
    {"git_rollback", 60},
    {"channel_send", 30},
    {"channel_stream", 30},
    {"process_start", 30},
    {"process_poll", 30},
    {"process_write", 30},
    {"process_kill", 30},
    {"process_list", 30},
    {"script_detect", 30},
    {"hermes_a2a_status", 30},
    {"mission_dispatch", 30},
    {"schedule_action_create", 30},
    {"workspace_action_set", 30},
    {"workspace_action_delete", 30},
    {"workspace_actions_list", 30},
    {"git_snapshot", 15},
    {"plix_authoring_cost_estimate", 15},
    {"shell_exec", 300},
}};

constexpr int kDefaultToolLimitSeconds = 300;

}  // namespace

std::chrono::seconds tool_execution_timeout(std::string_view tool_name) {
  for (const auto& [name, seconds] : kToolLimits)
    if (name == tool_name) return std::chrono::seconds(seconds);
  return std::chrono::seconds(kDefaultToolLimitSeconds);
}

}  // namespace kestovan::runtime::tools
