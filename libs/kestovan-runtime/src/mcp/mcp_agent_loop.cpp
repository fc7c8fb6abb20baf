// The agent loop's MCP neighbours over the readiness module and the PLIX session cache.

#include "kestovan/runtime/mcp/mcp_agent_loop.hpp"

#include "kestovan/runtime/mcp/mcp_plix_session.hpp"

namespace kestovan::runtime::mcp {

namespace {

// Back from the loop's form: the id, the ready flag and the missing reason are all that the
// appendix and the digest read.
mcp_readiness::ReadinessReport module_readiness_report(const agent_loop::McpReadinessReport& report) {
  mcp_readiness::ReadinessReport out;
  for (const auto& [id, check] : report.checks) {
    mcp_readiness::ReadinessCheckResult r;
    r.id = id;
    if (check.is_object()) {
      if (auto it = check.find("ready"); it != check.end() && it->is_boolean()) r.ready = it->get<bool>();
      if (auto it = check.find("missing_reason"); it != check.end() && it->is_string())
        r.missing_reason = it->get<std::string>();
    } else if (check.is_boolean()) {
      r.ready = check.get<bool>();
    }
    out.checks.emplace(id, std::move(r));
  }
  return out;
}

}  // namespace

agent_loop::McpReadinessReport loop_readiness_report(const mcp_readiness::ReadinessReport& report) {
  agent_loop::McpReadinessReport out;
  for (const auto& [id, check] : report.checks) out.checks.emplace(id, base::to_json_value(check));
  return out;
}

boost::asio::awaitable<agent_loop::McpReadinessSnapshot> LiveMcpConnections::readiness_and_policy_hint() {
  const auto connections = list_ ? list_() : std::vector<std::shared_ptr<tools::McpConnection>>{};
  agent_loop::McpReadinessSnapshot snapshot;
  snapshot.report = loop_readiness_report(mcp_readiness::evaluate_from_connections(connections).report);
  co_return snapshot;
}

std::string LiveMcpConnections::format_prompt_appendix(const agent_loop::McpReadinessReport& report,
                                                       std::size_t max_bytes) const {
  return mcp_readiness::format_prompt_appendix(module_readiness_report(report), max_bytes);
}

nlohmann::json LiveMcpConnections::readiness_digest_json(const agent_loop::McpReadinessReport& report) const {
  return mcp_readiness::readiness_digest_json(module_readiness_report(report));
}

agent_loop::PlixMcpChanges ProcessPlixMcpSessionCache::on_mcp_plix_tool_result(const types::SessionId& session,
                                                                               std::string_view tool_name,
                                                                               std::string_view content) {
  const auto c = mcp_plix_session::on_mcp_plix_tool_result(session, tool_name, content);
  return {c.capabilities, c.recommended_next_tools, c.wizard_state};
}

std::optional<std::string> ProcessPlixMcpSessionCache::format_capabilities_digest(const nlohmann::json& result) const {
  return mcp_plix_session::format_capabilities_digest(result);
}

std::optional<std::string> ProcessPlixMcpSessionCache::format_recommended_next_tools_echo(
    const nlohmann::json& result) const {
  return mcp_plix_session::format_recommended_next_tools_echo(result);
}

std::optional<std::string> ProcessPlixMcpSessionCache::format_wizard_hint(const nlohmann::json& result) const {
  return mcp_plix_session::format_wizard_hint(result);
}

std::string ProcessPlixMcpSessionCache::content_sha16(std::string_view text) const {
  return mcp_plix_session::content_sha16(text);
}

}  // namespace kestovan::runtime::mcp
