#pragma once
// What the dispatcher needs of the services that live in other areas: skills that provide tools
// and the agent's MCP connections. Those areas implement these interfaces.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

class SkillRegistry {
 public:
  virtual ~SkillRegistry() = default;
  // Whether an enabled skill declares a tool of exactly this name.
  virtual bool provides_tool(std::string_view tool_name) const = 0;
  // Runs the skill tool; copies what it keeps before suspending.
  virtual boost::asio::awaitable<ToolOutcome> run_tool(std::string tool_name, const nlohmann::json& input) = 0;
};

// The agent's live MCP sessions. Calls on one list run one after another.
class McpConnections {
 public:
  virtual ~McpConnections() = default;
  // Runs the namespaced tool "mcp_{server}_{tool}" on its owning server.
  virtual boost::asio::awaitable<ToolOutcome> call_tool(std::string tool_name, const nlohmann::json& input) = 0;
  // Reads an MCP resource by URI.
  virtual boost::asio::awaitable<ToolOutcome> read_resource(const nlohmann::json& input) = 0;
};

}  // namespace kestovan::runtime::tools
