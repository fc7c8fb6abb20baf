#pragma once
// The docker_exec tool: one shell command in a fresh container that lives only for the call.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/types/config/web_sections.hpp"

namespace kestovan::runtime::tools {

struct DockerExecContext {
  std::optional<types::DockerSandboxConfig> config;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::string> agent_id;  // "default" when none
};

// Calls of one agent share a container name and run one at a time; a leftover container of that
// name is removed before the new one is created, and the call's container is removed on every
// path, also when the call is abandoned.
boost::asio::awaitable<ToolOutcome> tool_docker_exec(nlohmann::json input, DockerExecContext context);

}  // namespace kestovan::runtime::tools
