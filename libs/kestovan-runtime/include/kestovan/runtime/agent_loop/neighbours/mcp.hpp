#pragma once
// The loop's view of the MCP client side (live connections, readiness report, the PLIX MCP
// session cache) and of the PLIX toolchain host's workspace policy hint, with only what the
// loop-support functions call. mcp/mcp_agent_loop.hpp implements them over the real modules;
// tests give fakes.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/agent_id.hpp"

namespace kestovan::runtime::agent_loop {

// What the host's MCP servers can do right now: each check's JSON form under its id.
struct McpReadinessReport {
  std::map<std::string, nlohmann::json> checks;
};

struct McpReadinessSnapshot {
  McpReadinessReport report;
  std::string workspace_policy_hint;  // one line for the system prompt, or empty
};

// The kernel's shared list of live MCP connections behind its asynchronous mutex.
class McpConnections {
 public:
  virtual ~McpConnections() = default;
  // Locks the list, evaluates the readiness report and formats the PLIX workspace policy hint
  // from it, and unlocks before returning.
  virtual boost::asio::awaitable<McpReadinessSnapshot> readiness_and_policy_hint() = 0;
  // The prompt appendix, cut at `max_bytes` on a character boundary with a cut mark, or "".
  virtual std::string format_prompt_appendix(const McpReadinessReport& report, std::size_t max_bytes) const = 0;
  // A compact JSON object: version, check ids, ready flags.
  virtual nlohmann::json readiness_digest_json(const McpReadinessReport& report) const = 0;
};

struct PlixMcpChanges {
  bool capabilities = false;
  bool recommended_next_tools = false;
  bool wizard_state = false;
};

// The in-process cache of PLIX MCP state per chat session.
class PlixMcpSessionCache {
 public:
  virtual ~PlixMcpSessionCache() = default;
  virtual PlixMcpChanges on_mcp_plix_tool_result(const types::SessionId& session, std::string_view tool_name,
                                                 std::string_view content) = 0;
  virtual std::optional<std::string> format_capabilities_digest(const nlohmann::json& result) const = 0;
  virtual std::optional<std::string> format_recommended_next_tools_echo(const nlohmann::json& result) const = 0;
  virtual std::optional<std::string> format_wizard_hint(const nlohmann::json& result) const = 0;
  // 16 hexadecimal characters.
  virtual std::string content_sha16(std::string_view text) const = 0;
};

}  // namespace kestovan::runtime::agent_loop
