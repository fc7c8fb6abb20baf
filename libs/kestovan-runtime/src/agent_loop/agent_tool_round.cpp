#include "kestovan/runtime/agent_loop/agent_tool_round.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/planner_request.hpp"
#include "kestovan/runtime/audit/planner_metrics.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/types/tool_compat.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using std::string_view;

struct LaneName {
  string_view name;
  ToolLane lane;
};

constexpr std::array kExactLanes = {
    LaneName{"web_get", ToolLane::ReadOnly},
    LaneName{"file_read", ToolLane::ReadOnly},
    LaneName{"file_list", ToolLane::ReadOnly},
    LaneName{"web_fetch", ToolLane::ReadOnly},
    LaneName{"web_search", ToolLane::ReadOnly},
    LaneName{"web_scrape", ToolLane::ReadOnly},
    LaneName{"document_extract", ToolLane::ReadOnly},
    LaneName{"mcp_resource_read", ToolLane::ReadOnly},
    LaneName{"mcp_plix_plix_compile", ToolLane::ReadOnly},
    LaneName{"mcp_plix_plix_ir_diff", ToolLane::ReadOnly},
    LaneName{"mcp_plix_plix_validate", ToolLane::ReadOnly},
    LaneName{"mcp_plix_plix_capabilities", ToolLane::ReadOnly},
    LaneName{"mcp_plix_plix_security_report", ToolLane::ReadOnly},
    LaneName{"mcp_plix_plix_ptc_signature_check", ToolLane::ReadOnly},
    LaneName{"file_write", ToolLane::WorkspaceWrite},
    LaneName{"script_run", ToolLane::WorkspaceWrite},
    LaneName{"apply_patch", ToolLane::WorkspaceWrite},
    LaneName{"workspace_action", ToolLane::WorkspaceWrite},
    LaneName{"shell_exec", ToolLane::Process},
    LaneName{"process_kill", ToolLane::Process},
    LaneName{"process_list", ToolLane::Process},
    LaneName{"process_start", ToolLane::Process},
    LaneName{"mcp_plix_plix_run", ToolLane::Outbound},
};

std::int64_t wall_clock_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ToolLane ToolRoundExecutor::classify_lane(string_view name) {
  for (const auto& row : kExactLanes)
    if (row.name == name) return row.lane;
  if (name.starts_with("channel_") || name.starts_with("agent_")) return ToolLane::Outbound;
  for (string_view word : {"send", "post", "publish"})
    if (name.find(word) != string_view::npos) return ToolLane::Outbound;
  return ToolLane::ReadOnly;
}

std::vector<ToolBatch> ToolRoundExecutor::ordered_batches(std::span<const types::ToolCall* const> calls) {
  std::vector<ToolBatch> out;
  std::size_t i = 0;
  while (i < calls.size()) {
    std::size_t end = i + 1;
    if (classify_lane(calls[i]->name) == ToolLane::ReadOnly) {
      while (end < calls.size() && classify_lane(calls[end]->name) == ToolLane::ReadOnly) ++end;
    }
    out.emplace_back(i, end);
    i = end;
  }
  return out;
}

bool batch_contains_capability_denied_tool(ToolBatch batch, std::span<const types::ToolCall* const> calls,
                                           std::span<const std::string> allowed_patterns) {
  if (allowed_patterns.empty()) return false;
  for (std::size_t i = batch.first; i < batch.second && i < calls.size(); ++i) {
    string_view name = calls[i]->name;
    if (types::tool_exempt_from_operator_approval(name)) continue;
    std::string effective(name);
    if (!types::is_known_duskwell_tool(name)) {
      if (auto mapped = types::map_tool_name(name)) effective = std::string(*mapped);
    }
    bool covered = std::any_of(allowed_patterns.begin(), allowed_patterns.end(),
                               [&](const std::string& p) { return types::tool_name_matches_filter(p, effective); });
    if (!covered) return true;
  }
  return false;
}

ToolRoundCounters& tool_round_counters() {
  static ToolRoundCounters counters;
  return counters;
}

bool manifest_conversation_tool_gate_off(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("conversation_tool_gate");
  if (it == manifest.metadata.end() || !it->second.is_string()) return false;
  return base::ascii_iequals(it->second.get_ref<const std::string&>(), "off");
}

std::optional<bool> manifest_suppress_tools_for_turn(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("suppress_tools_for_turn");
  if (it == manifest.metadata.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

std::uint64_t tool_capability_cooldown_secs() {
  constexpr std::uint64_t kDefault = 900;
  auto value = env_var("TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC");
  if (!value) return kDefault;
  string_view text = base::utf8::trim(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    out = out * 10 + digit;
  }
  return out;
}

bool host_strip_tools_for_turn(const types::AgentManifest& manifest, std::span<const types::Message> messages,
                               bool has_last_tool_activity,
                               std::int64_t last_tool_activity_unix_ms, const ConversationGates& gates) {
  if (manifest_conversation_tool_gate_off(manifest)) return false;
  if (context::env_switch_on("TESSIK_DISABLE_HOST_CONVERSATION_TOOL_STRIP")) return false;
  const bool recent = gates.session_transcript_recent_tool_activity(messages);
  // No system pair: the detector passes over that role, and the prompt is tens of kilobytes.
  const auto pairs = messages_to_infer_chat(messages, std::nullopt);
  const bool strip = gates.conversation_suppress_tools_gated(
      pairs, manifest_suppress_tools_for_turn(manifest), has_last_tool_activity, last_tool_activity_unix_ms, recent);
  auto& counters = tool_round_counters();
  if (strip) {
    audit::planner_metrics::bump(audit::planner_metrics::counters().host_conversation_tool_strips);
    return true;
  }
  bool within_cooldown = false;
  if (std::uint64_t secs = tool_capability_cooldown_secs(); secs != 0 && has_last_tool_activity) {
    std::int64_t since = std::max<std::int64_t>(0, wall_clock_unix_ms() - last_tool_activity_unix_ms);
    std::uint64_t cooldown_ms = secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : secs * 1000;
    within_cooldown = static_cast<std::uint64_t>(since) < cooldown_ms;
  }
  if (recent || within_cooldown)
    counters.host_tool_capability_cooldown_kept_tools.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace kestovan::runtime::agent_loop
