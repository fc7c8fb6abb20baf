#include "kestovan/runtime/audit/planner_metrics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kestovan::runtime::audit::planner_metrics {
namespace {

std::uint64_t count_of(ToolCounter f, const std::string& tool) {
  for (const auto& [name, n] : snapshot_tool_counter(f))
    if (name == tool) return n;
  return 0;
}

TEST(PlannerMetrics, BlockIsTheNineteenCountersThenTheUsedFamiliesThenAnEmptyLine) {
  Counters& c = counters();
  bump(c.host_conversation_tool_strips);
  const std::uint64_t v[19] = {c.native_infer_attempts,
                               c.native_infer_http_errors,
                               c.plan_invalid_or_empty_structured,
                               c.plan_deserialize_failed,
                               c.plan_exec_completed,
                               c.plan_exec_legacy_fallback,
                               c.plan_exec_error,
                               c.graph_patch_adapter_dispatches,
                               c.graph_patch_adapter_errors,
                               c.local_patch_replan_calls,
                               c.host_conversation_tool_strips,
                               c.host_planner_skips_conversation,
                               c.host_tool_patch_mismatch_denials,
                               c.host_tool_allow_once_granted,
                               c.host_tool_allow_once_denied,
                               c.sticky_workflow_active_turns,
                               c.sticky_workflow_enabled_slash,
                               c.sticky_workflow_cleared_explicit,
                               c.sticky_workflow_cleared_plain_chat};
  const std::string golden = fmt::format(
      R"(# HELP duskwell_planner_native_infer_attempts_total Planner path: POST /tessik/v1/infer attempts.
# TYPE duskwell_planner_native_infer_attempts_total counter
duskwell_planner_native_infer_attempts_total {}
# HELP duskwell_planner_native_infer_http_errors_total Planner path: native infer HTTP/parse failures.
# TYPE duskwell_planner_native_infer_http_errors_total counter
duskwell_planner_native_infer_http_errors_total {}
# HELP duskwell_planner_invalid_or_unstructured_total Infer returned planner_invalid_plan or missing structured plan.
# TYPE duskwell_planner_invalid_or_unstructured_total counter
duskwell_planner_invalid_or_unstructured_total {}
# HELP duskwell_planner_plan_deserialize_errors_total deterministic_plan JSON did not deserialize to DeterministicPlan.
# TYPE duskwell_planner_plan_deserialize_errors_total counter
duskwell_planner_plan_deserialize_errors_total {}
# HELP duskwell_planner_plan_executor_completed_total PlanExecutor finished without inner legacy fallback.
# TYPE duskwell_planner_plan_executor_completed_total counter
duskwell_planner_plan_executor_completed_total {}
# HELP duskwell_planner_plan_executor_legacy_fallback_total PlanExecutor set fell_back_to_legacy.
# TYPE duskwell_planner_plan_executor_legacy_fallback_total counter
duskwell_planner_plan_executor_legacy_fallback_total {}
# HELP duskwell_planner_plan_executor_errors_total PlanExecutor returned Err (legacy loop follows).
# TYPE duskwell_planner_plan_executor_errors_total counter
duskwell_planner_plan_executor_errors_total {}
# HELP duskwell_planner_graph_patch_adapter_dispatches_total Path B: plix-runtime GraphPatchAdapter dispatch calls.
# TYPE duskwell_planner_graph_patch_adapter_dispatches_total counter
duskwell_planner_graph_patch_adapter_dispatches_total {}
# HELP duskwell_planner_graph_patch_adapter_errors_total Path B: plix-runtime GraphPatchAdapter dispatch errors.
# TYPE duskwell_planner_graph_patch_adapter_errors_total counter
duskwell_planner_graph_patch_adapter_errors_total {}
# HELP duskwell_planner_local_patch_replan_calls_total LocalPatch ni.infer calls fired inside PlanExecutor.
# TYPE duskwell_planner_local_patch_replan_calls_total counter
duskwell_planner_local_patch_replan_calls_total {}
# HELP duskwell_host_conversation_tool_strips_total Host gate removed tools for a conversation-only-classified turn.
# TYPE duskwell_host_conversation_tool_strips_total counter
duskwell_host_conversation_tool_strips_total {}
# HELP duskwell_host_planner_skips_conversation_total Planner path skipped: latest user classified as conversation-only.
# TYPE duskwell_host_planner_skips_conversation_total counter
duskwell_host_planner_skips_conversation_total {}
# HELP duskwell_host_tool_patch_mismatch_denials_total execute_tool denied: tool not in allowed_tools (capability / infer ToolPatch mismatch).
# TYPE duskwell_host_tool_patch_mismatch_denials_total counter
duskwell_host_tool_patch_mismatch_denials_total {}
# HELP duskwell_host_tool_allow_once_granted_total User approved a one-time "Allow once" tool grant from the dashboard.
# TYPE duskwell_host_tool_allow_once_granted_total counter
duskwell_host_tool_allow_once_granted_total {}
# HELP duskwell_host_tool_allow_once_denied_total User denied or let timeout an "Allow once" prompt; tool_patch_mismatch returned to model.
# TYPE duskwell_host_tool_allow_once_denied_total counter
duskwell_host_tool_allow_once_denied_total {}
# HELP duskwell_sticky_workflow_active_turns_total Legacy/native-infer turns with sticky ToolPatch ceiling applied.
# TYPE duskwell_sticky_workflow_active_turns_total counter
duskwell_sticky_workflow_active_turns_total {}
# HELP duskwell_sticky_workflow_enabled_slash_total /workflow on or /sticky on applied.
# TYPE duskwell_sticky_workflow_enabled_slash_total counter
duskwell_sticky_workflow_enabled_slash_total {}
# HELP duskwell_sticky_workflow_cleared_explicit_total User cleared sticky via slash or PATCH.
# TYPE duskwell_sticky_workflow_cleared_explicit_total counter
duskwell_sticky_workflow_cleared_explicit_total {}
# HELP duskwell_sticky_workflow_cleared_plain_chat_total Cleared due to conversation-only + clear_on_plain_chat.
# TYPE duskwell_sticky_workflow_cleared_plain_chat_total counter
duskwell_sticky_workflow_cleared_plain_chat_total {}

)",
      v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16],
      v[17], v[18]);
  ASSERT_TRUE(snapshot_tool_counter(ToolCounter::StepSuccess).empty());
  EXPECT_EQ(render_prometheus(), golden);
  EXPECT_GE(v[10], 1u);

  // A used family follows with its labelled lines; the unused ones stay out.
  inc_tool_counter(ToolCounter::StepSuccess, "say \"hi\"\\\nx");
  const std::string block = render_prometheus();
  EXPECT_TRUE(
      block.ends_with("# HELP duskwell_planner_step_success_total Plan step completed successfully by tool.\n"
                      "# TYPE duskwell_planner_step_success_total counter\n"
                      "duskwell_planner_step_success_total{tool=\"say \\\"hi\\\"\\\\\\nx\"} 1\n\n"))
      << block;
  EXPECT_EQ(block.find("duskwell_planner_step_dispatched_total"), std::string::npos);
  EXPECT_EQ(block.find("duskwell_planner_step_error_total"), std::string::npos);
}

TEST(PlannerMetrics, ToolNamesAreTrimmedAndCutTo64BytesOnACharacterBoundary) {
  const std::string seventy(70, 'a');
  inc_tool_counter(ToolCounter::StepDispatched, seventy);
  inc_tool_counter(ToolCounter::StepDispatched, std::string(64, 'a') + "bbbbbb");
  EXPECT_EQ(count_of(ToolCounter::StepDispatched, std::string(64, 'a')), 2u);

  const std::string accented = std::string(63, 'x') + "é";  // the cut would fall inside é
  inc_tool_counter(ToolCounter::StepDispatched, accented);
  EXPECT_EQ(count_of(ToolCounter::StepDispatched, std::string(63, 'x')), 1u);

  inc_tool_counter(ToolCounter::StepError, " \tshell_exec\n");
  inc_tool_counter(ToolCounter::StepError, "shell_exec");
  inc_tool_counter(ToolCounter::StepError, "\u00a0 ");
  EXPECT_EQ(count_of(ToolCounter::StepError, "shell_exec"), 2u);
  EXPECT_EQ(count_of(ToolCounter::StepError, ""), 1u);
}

TEST(PlannerMetrics, ConcurrentAdditionsToNewAndKnownKeysAllCount) {
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 1000; ++i)
          inc_tool_counter(ToolCounter::StepOptionalSkipped, "tool-" + std::to_string((t + i) % 5));
      });
  }
  std::uint64_t total = 0;
  for (int k = 0; k < 5; ++k) total += count_of(ToolCounter::StepOptionalSkipped, "tool-" + std::to_string(k));
  EXPECT_EQ(total, 8000u);
}

TEST(PlannerMetrics, GovernanceObjectGathersItsSourcesInKeyOrder) {
  const nlohmann::json g = resource_governance_metrics();
  std::vector<std::string> keys;
  for (auto& [k, v] : g.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_number_unsigned()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"json_read_refusals_total", "mcp_server_restarts_total",
                                            "mcp_tool_call_timeouts_total", "mcp_tool_response_truncations_total",
                                            "subprocess_kills_after_timeout_total",
                                            "subprocess_output_truncations_total", "subprocess_timeouts_total"}));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace kestovan::runtime::audit::planner_metrics
