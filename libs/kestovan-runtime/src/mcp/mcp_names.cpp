#include <algorithm>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/mcp/mcp.hpp"

namespace kestovan::runtime::mcp {

std::string normalize_name(std::string_view name) {
  std::string out = base::utf8::to_lower(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string format_mcp_tool_name(std::string_view server, std::string_view tool) {
  return "mcp_" + normalize_name(server) + "_" + normalize_name(tool);
}

std::optional<std::string_view> strip_mcp_prefix(std::string_view server, std::string_view tool_name) {
  const std::string prefix = "mcp_" + normalize_name(server) + "_";
  if (!tool_name.starts_with(prefix)) return std::nullopt;
  return tool_name.substr(prefix.size());
}

std::optional<std::string> extract_mcp_server_from_known(std::string_view tool_name,
                                                         const std::vector<std::string>& servers) {
  if (tool_name.size() < 4 || !tool_name.starts_with("mcp_")) return std::nullopt;
  std::vector<std::string> by_length = servers;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& server : by_length)
    if (tool_name.starts_with("mcp_" + normalize_name(server) + "_")) return server;
  return std::nullopt;
}

GovernanceCounters& governance_counters() {
  static GovernanceCounters counters;
  return counters;
}

nlohmann::json mcp_resource_governance_metrics_snapshot() {
  const GovernanceCounters& c = governance_counters();
  return {{"mcp_server_restarts_total", c.server_restarts.load()},
          {"mcp_tool_call_timeouts_total", c.tool_call_timeouts.load()},
          {"mcp_tool_response_truncations_total", c.tool_response_truncations.load()}};
}

std::string cap_tool_answer(std::string answer, std::size_t cap) {
  if (answer.size() <= cap) return answer;
  governance_counters().tool_response_truncations.fetch_add(1);
  std::string out(base::utf8::truncate(answer, cap));
  out += "\n... [truncated: max_tool_response_bytes]";
  return out;
}

}  // namespace kestovan::runtime::mcp
