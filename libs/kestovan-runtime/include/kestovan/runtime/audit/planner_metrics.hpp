#pragma once
// Process-wide counters of the planner path, the host's tool gates and sticky workflows, four
// per-tool families of plan-step outcomes, and their Prometheus text; plus the
// resource-governance figures of other subsystems gathered into one object. Nothing persists:
// every figure starts at zero with the process and only grows.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::runtime::audit::planner_metrics {

// Writers add 1 per event with a relaxed fetch-and-add.
struct Counters {
  std::atomic<std::uint64_t> native_infer_attempts{0};
  std::atomic<std::uint64_t> native_infer_http_errors{0};
  std::atomic<std::uint64_t> plan_invalid_or_empty_structured{0};
  std::atomic<std::uint64_t> plan_deserialize_failed{0};
  std::atomic<std::uint64_t> plan_exec_completed{0};
  std::atomic<std::uint64_t> plan_exec_legacy_fallback{0};
  std::atomic<std::uint64_t> plan_exec_error{0};
  std::atomic<std::uint64_t> graph_patch_adapter_dispatches{0};
  std::atomic<std::uint64_t> graph_patch_adapter_errors{0};
  std::atomic<std::uint64_t> local_patch_replan_calls{0};
  std::atomic<std::uint64_t> host_conversation_tool_strips{0};
  std::atomic<std::uint64_t> host_planner_skips_conversation{0};
  std::atomic<std::uint64_t> host_tool_patch_mismatch_denials{0};
  std::atomic<std::uint64_t> host_tool_allow_once_granted{0};
  std::atomic<std::uint64_t> host_tool_allow_once_denied{0};
  std::atomic<std::uint64_t> sticky_workflow_active_turns{0};
  std::atomic<std::uint64_t> sticky_workflow_enabled_slash{0};
  std::atomic<std::uint64_t> sticky_workflow_cleared_explicit{0};
  std::atomic<std::uint64_t> sticky_workflow_cleared_plain_chat{0};
};
Counters& counters();

inline void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

enum class ToolCounter { StepDispatched, StepSuccess, StepError, StepOptionalSkipped };

// Adds 1 under the tool name trimmed of white space and cut to at most 64 bytes.
void inc_tool_counter(ToolCounter family, std::string_view tool_name);
// (tool name, count) pairs in no particular order.
std::vector<std::pair<std::string, std::uint64_t>> snapshot_tool_counter(ToolCounter family);

// The Prometheus text of every counter; families without counts are left out. Ends with an
// empty line.
std::string render_prometheus();

// A label value with backslash, double quote and line feed escaped.
std::string prometheus_label_escape(std::string_view value);

// The subprocess governor's and the MCP client's counters with the bounded reader's refusals,
// keys in ascending order.
nlohmann::json resource_governance_metrics();

}  // namespace kestovan::runtime::audit::planner_metrics
