#pragma once
// What the dispatcher needs of the services that live in other areas: skills that provide tools
// and the agent's MCP connections. Those areas implement these interfaces.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::tools {

class SkillRegistry {
 public:
  virtual ~SkillRegistry() = default;
  // Whether an enabled skill declares a tool of exactly this name.
  virtual bool provides_tool(std::string_view tool_name) const = 0;
  // Runs the skill tool; copies what it keeps before suspending.
  virtual boost::asio::awaitable<ToolOutcome> run_tool(std::string tool_name, const nlohmann::json& input) = 0;
};

// One content item of an MCP resource: text, or base64 data.
struct McpResourceItem {
  bool is_text = true;
  std::string data;
};

// One live MCP session of the agent (the MCP client implements it).
class McpConnection {
 public:
  virtual ~McpConnection() = default;
  virtual std::string server_name() const = 0;
  // The discovered tools under their namespaced names.
  virtual std::vector<types::ToolDefinition> tools() const = 0;
  // Calls the namespaced tool on this server (the connection strips its own prefix).
  virtual boost::asio::awaitable<ToolOutcome> call_tool(std::string tool_name, nlohmann::json arguments) = 0;
  // Reconnects when due; the error text when that failed.
  virtual boost::asio::awaitable<std::optional<std::string>> maybe_refresh_connection() = 0;
  virtual void touch() = 0;  // records the last use
  // "resources/read": the content items, or the failure's text.
  virtual boost::asio::awaitable<std::expected<std::vector<McpResourceItem>, std::string>> read_resource(
      std::string uri) = 0;
};

// A server's name as MCP tool names carry it: lower case, '-' as '_'.
std::string normalize_mcp_name(std::string_view name);

// The agent's connections behind one asynchronous lock, held only to pick a connection: each
// connection takes concurrent calls itself.
class McpConnectionList {
 public:
  explicit McpConnectionList(std::vector<std::shared_ptr<McpConnection>> connections);
  ~McpConnectionList();
  McpConnectionList(const McpConnectionList&) = delete;
  McpConnectionList& operator=(const McpConnectionList&) = delete;

  const std::vector<std::shared_ptr<McpConnection>>& connections() const { return connections_; }
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  struct LockState;
  std::vector<std::shared_ptr<McpConnection>> connections_;
  std::unique_ptr<LockState> lock_;
};

// Runs a namespaced "mcp_{server}_{tool}" call on its owning server. Arguments are taken by
// value: a spawned call outlives the caller's temporaries. A PLIX call of a chat session gets
// the wizard state cached for that session.
boost::asio::awaitable<ToolOutcome> dispatch_mcp_tool_by_name(std::string tool_name, nlohmann::json input,
                                                              std::shared_ptr<McpConnectionList> connections,
                                                              std::optional<types::SessionId> chat_session = {});
// The body of mcp_resource_read: one resource as bounded text.
boost::asio::awaitable<ToolOutcome> tool_mcp_resource_read(nlohmann::json input,
                                                           std::shared_ptr<McpConnectionList> connections);
// The owner of a namespaced name: the longest server name whose "mcp_{normalised}_" prefix
// begins it; on equal lengths the earlier one.
std::optional<std::string> extract_mcp_server_from_known(std::string_view tool_name,
                                                         const std::vector<std::string>& servers);

}  // namespace kestovan::runtime::tools
