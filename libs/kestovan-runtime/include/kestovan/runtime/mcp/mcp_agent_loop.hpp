#pragma once
// The agent loop's MCP neighbours over the real modules: the readiness report of a list of
// live connections, and the process-wide PLIX MCP session cache.

#include <functional>
#include <memory>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/mcp.hpp"
#include "kestovan/runtime/mcp/mcp_readiness.hpp"

namespace kestovan::runtime::tools {
class McpConnection;
}

namespace kestovan::runtime::mcp {

// The report as the loop carries it: each check's JSON form under its id.
agent_loop::McpReadinessReport loop_readiness_report(const mcp_readiness::ReadinessReport& report);

class LiveMcpConnections final : public agent_loop::McpConnections {
 public:
  // Gives a copy of the live connections, taken under the owner's lock.
  using ConnectionList = std::function<std::vector<std::shared_ptr<tools::McpConnection>>()>;
  explicit LiveMcpConnections(ConnectionList list) : list_(std::move(list)) {}

  // The PLIX workspace policy hint belongs to the PLIX toolchain host; without one it is empty.
  boost::asio::awaitable<agent_loop::McpReadinessSnapshot> readiness_and_policy_hint() override;
  std::string format_prompt_appendix(const agent_loop::McpReadinessReport& report,
                                     std::size_t max_bytes) const override;
  nlohmann::json readiness_digest_json(const agent_loop::McpReadinessReport& report) const override;

 private:
  ConnectionList list_;
};

class ProcessPlixMcpSessionCache final : public agent_loop::PlixMcpSessionCache {
 public:
  agent_loop::PlixMcpChanges on_mcp_plix_tool_result(const types::SessionId& session, std::string_view tool_name,
                                                     std::string_view content) override;
  std::optional<std::string> format_capabilities_digest(const nlohmann::json& result) const override;
  std::optional<std::string> format_recommended_next_tools_echo(const nlohmann::json& result) const override;
  std::optional<std::string> format_wizard_hint(const nlohmann::json& result) const override;
  std::string content_sha16(std::string_view text) const override;
};

}  // namespace kestovan::runtime::mcp
