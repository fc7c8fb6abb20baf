#pragma once
// The managed-process tools: process_start, process_poll, process_write, process_kill and
// process_list, each one call of the process manager on behalf of the calling agent (the owner
// "default" when the call has no agent id).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::runtime::tools {

class ProcessManager;

struct ProcessToolContext {
  std::shared_ptr<ProcessManager> process_manager;
  std::optional<std::string> agent_id;
  // process_start only: mode deny refuses, mode allowlist checks the program and its arguments.
  std::optional<types::ExecPolicy> exec_policy;
  std::vector<std::string> allowed_env_names;  // passed through to the child
  std::vector<std::pair<std::string, std::string>> allowed_env_values;  // given values, child only
};

boost::asio::awaitable<ToolOutcome> tool_process_start(nlohmann::json input, ProcessToolContext context);
boost::asio::awaitable<ToolOutcome> tool_process_poll(nlohmann::json input, ProcessToolContext context);
boost::asio::awaitable<ToolOutcome> tool_process_write(nlohmann::json input, ProcessToolContext context);
boost::asio::awaitable<ToolOutcome> tool_process_kill(nlohmann::json input, ProcessToolContext context);
boost::asio::awaitable<ToolOutcome> tool_process_list(ProcessToolContext context);

}  // namespace kestovan::runtime::tools
