#include "kestovan/runtime/audit/planner_metrics.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/mcp/mcp.hpp"
#include "kestovan/runtime/tools/bounded_io.hpp"
#include "kestovan/runtime/tools/subprocess_governor.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::audit::planner_metrics {

namespace {

struct PlainCounter {
  std::atomic<std::uint64_t> Counters::* field;
  std::string_view name;
  std::string_view help;
};

constexpr std::array<PlainCounter, 19> kPlain = {{
    {&Counters::native_infer_attempts, "duskwell_planner_native_infer_attempts_total",
     "Planner path: POST /tessik/v1/infer attempts."},
    {&Counters::native_infer_http_errors, "duskwell_planner_native_infer_http_errors_total",
     "Planner path: native infer HTTP/parse failures."},
    {&Counters::plan_invalid_or_empty_structured, "duskwell_planner_invalid_or_unstructured_total",
     "Infer returned planner_invalid_plan or missing structured plan."},
    {&Counters::plan_deserialize_failed, "duskwell_planner_plan_deserialize_errors_total",
     "deterministic_plan JSON did not deserialize to DeterministicPlan."},
    {&Counters::plan_exec_completed, "duskwell_planner_plan_executor_completed_total",
     "PlanExecutor finished without inner legacy fallback."},
    {&Counters::plan_exec_legacy_fallback, "duskwell_planner_plan_executor_legacy_fallback_total",
     "PlanExecutor set fell_back_to_legacy."},
    {&Counters::plan_exec_error, "duskwell_planner_plan_executor_errors_total",
     "PlanExecutor returned Err (legacy loop follows)."},
    {&Counters::graph_patch_adapter_dispatches, "duskwell_planner_graph_patch_adapter_dispatches_total",
     "Path B: plix-runtime GraphPatchAdapter dispatch calls."},
    {&Counters::graph_patch_adapter_errors, "duskwell_planner_graph_patch_adapter_errors_total",
     "Path B: plix-runtime GraphPatchAdapter dispatch errors."},
    {&Counters::local_patch_replan_calls, "duskwell_planner_local_patch_replan_calls_total",
     "LocalPatch ni.infer calls fired inside PlanExecutor."},
    {&Counters::host_conversation_tool_strips, "duskwell_host_conversation_tool_strips_total",
     "Host gate removed tools for a conversation-only-classified turn."},
    {&Counters::host_planner_skips_conversation, "duskwell_host_planner_skips_conversation_total",
     "Planner path skipped: latest user classified as conversation-only."},
    {&Counters::host_tool_patch_mismatch_denials, "duskwell_host_tool_patch_mismatch_denials_total",
     "execute_tool denied: tool not in allowed_tools (capability / infer ToolPatch mismatch)."},
    {&Counters::host_tool_allow_once_granted, "duskwell_host_tool_allow_once_granted_total",
     "User approved a one-time \"Allow once\" tool grant from the dashboard."},
    {&Counters::host_tool_allow_once_denied, "duskwell_host_tool_allow_once_denied_total",
     "User denied or let timeout an \"Allow once\" prompt; tool_patch_mismatch returned to model."},
    {&Counters::sticky_workflow_active_turns, "duskwell_sticky_workflow_active_turns_total",
     "Legacy/native-infer turns with sticky ToolPatch ceiling applied."},
    {&Counters::sticky_workflow_enabled_slash, "duskwell_sticky_workflow_enabled_slash_total",
     "/workflow on or /sticky on applied."},
    {&Counters::sticky_workflow_cleared_explicit, "duskwell_sticky_workflow_cleared_explicit_total",
     "User cleared sticky via slash or PATCH."},
    {&Counters::sticky_workflow_cleared_plain_chat, "duskwell_sticky_workflow_cleared_plain_chat_total",
     "Cleared due to conversation-only + clear_on_plain_chat."},
}};

struct FamilyInfo {
  std::string_view name;
  std::string_view help;
};

constexpr std::array<FamilyInfo, 4> kFamilies = {{
    {"duskwell_planner_step_dispatched_total", "Plan step dispatched (tool call started) by tool."},
    {"duskwell_planner_step_success_total", "Plan step completed successfully by tool."},
    {"duskwell_planner_step_error_total", "Plan step failed (after all escalation tiers) by tool."},
    {"duskwell_planner_step_optional_skipped_total", "Optional plan step skipped on failure by tool."},
}};

constexpr std::size_t kToolKeyBytes = 64;

struct Family {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> counts;
};

Family& family(ToolCounter f) {
  static std::array<Family, 4> families;
  return families[static_cast<std::size_t>(f)];
}

void help_and_type(std::string& out, std::string_view name, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", name, help, name);
}

}  // namespace

Counters& counters() {
  static Counters c;
  return c;
}

void inc_tool_counter(ToolCounter f, std::string_view tool_name) {
  const std::string_view key = base::utf8::truncate(base::utf8::trim(tool_name), kToolKeyBytes);
  Family& fam = family(f);
  {
    std::shared_lock lock(fam.mutex);
    if (auto it = fam.counts.find(std::string(key)); it != fam.counts.end()) {
      it->second->fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lock(fam.mutex);
  auto& slot = fam.counts[std::string(key)];
  if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
  slot->fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, std::uint64_t>> snapshot_tool_counter(ToolCounter f) {
  Family& fam = family(f);
  std::shared_lock lock(fam.mutex);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(fam.counts.size());
  for (const auto& [name, count] : fam.counts) out.emplace_back(name, count->load(std::memory_order_relaxed));
  return out;
}

std::string render_prometheus() {
  std::string out;
  Counters& c = counters();
  for (const auto& p : kPlain) {
    help_and_type(out, p.name, p.help);
    out += fmt::format("{} {}\n", p.name, (c.*p.field).load(std::memory_order_relaxed));
  }
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    auto pairs = snapshot_tool_counter(static_cast<ToolCounter>(i));
    if (pairs.empty()) continue;
    help_and_type(out, kFamilies[i].name, kFamilies[i].help);
    for (const auto& [tool, count] : pairs)
      out += fmt::format("{}{{tool=\"{}\"}} {}\n", kFamilies[i].name, prometheus_label_escape(tool), count);
  }
  out += '\n';
  return out;
}

nlohmann::json resource_governance_metrics() {
  nlohmann::json out = nlohmann::json::object();
  if (auto sub = tools::subprocess_governor_metrics_snapshot(); sub.is_object())
    for (auto& [k, v] : sub.items()) out[k] = v;
  const nlohmann::json mcp_counters = mcp::mcp_resource_governance_metrics_snapshot();
  for (auto& [k, v] : mcp_counters.items()) out[k] = v;
  out["json_read_refusals_total"] = tools::json_read_refusals_total();
  return out;
}

std::string prometheus_label_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace kestovan::runtime::audit::planner_metrics
