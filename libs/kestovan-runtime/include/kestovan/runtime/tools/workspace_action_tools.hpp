#pragma once
// The workspace action tools: workspace_actions_list, workspace_action_set,
// workspace_action_delete and workspace_action, over the workspace's kestovan.toml. Runs go
// through `execute_workspace_action_direct`, which the scheduler's workspace-action jobs share,
// so both build the script runner's input and tag its answer the same way. Answers are compact
// JSON with keys in byte order.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/runtime/tools/script_runner.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

boost::asio::awaitable<ToolOutcome> tool_workspace_actions_list(std::optional<std::filesystem::path> workspace_root);
boost::asio::awaitable<ToolOutcome> tool_workspace_action_set(const nlohmann::json& input,
                                                              std::optional<std::filesystem::path> workspace_root);
boost::asio::awaitable<ToolOutcome> tool_workspace_action_delete(const nlohmann::json& input,
                                                                 std::optional<std::filesystem::path> workspace_root);
// The context's workspace root is the agent's; the runner gets the context unchanged.
boost::asio::awaitable<ToolOutcome> tool_workspace_action(const nlohmann::json& input, ScriptRunContext context,
                                                          std::shared_ptr<ScriptRunner> runner);

// Call-time changes of a stored action: args appended, env entries set over the stored ones,
// mode and timeout replaced.
struct WorkspaceActionOverrides {
  std::optional<std::vector<std::string>> extra_args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> timeout_seconds;
};

boost::asio::awaitable<ToolOutcome> execute_workspace_action_direct(std::filesystem::path workspace_root,
                                                                    std::string action_name,
                                                                    WorkspaceActionOverrides overrides,
                                                                    ScriptRunContext context,
                                                                    std::shared_ptr<ScriptRunner> runner);

}  // namespace kestovan::runtime::tools
