#include "kestovan/types/orchestration_trace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovan::types {
namespace {

AgentId id(std::string_view text) { return AgentId::from_str(text).value(); }

const AgentId kAgentA = id("00000000-0000-4000-8000-00000000000a");
const AgentId kAgentB = id("00000000-0000-4000-8000-00000000000b");
constexpr std::string_view kAText = "00000000-0000-4000-8000-00000000000a";

using T = TraceEventType;

TEST(TraceEventType, JsonAndDebugTable) {
  struct Case {
    TraceEventType event;
    std::string json;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {T::OrchestrationStart{"\"AdHoc\"", "hi"},
       R"({"type":"orchestration_start","pattern":"\"AdHoc\"","initial_input":"hi"})",
       R"(OrchestrationStart { pattern: "\"AdHoc\"", initial_input: "hi" })"},
      {T::AgentDelegated{kAgentA, "sum\tup"},
       R"({"type":"agent_delegated","target_agent":"00000000-0000-4000-8000-00000000000a","task":"sum\tup"})",
       R"(AgentDelegated { target_agent: AgentId(00000000-0000-4000-8000-00000000000a), task: "sum\tup" })"},
      {T::AgentCompleted{10, 20, 30, 40, 0.0},
       R"({"type":"agent_completed","result_size":10,"tokens_in":20,"tokens_out":30,"duration_ms":40,"cost_usd":0.0})",
       "AgentCompleted { result_size: 10, tokens_in: 20, tokens_out: 30, duration_ms: 40, cost_usd: 0.0 }"},
      {T::AgentCompleted{1, 2, 3, 4, std::numeric_limits<double>::infinity()},
       R"({"type":"agent_completed","result_size":1,"tokens_in":2,"tokens_out":3,"duration_ms":4,"cost_usd":null})",
       "AgentCompleted { result_size: 1, tokens_in: 2, tokens_out: 3, duration_ms: 4, cost_usd: inf }"},
      {T::AgentFailed{"boom \\ \x01"}, R"({"type":"agent_failed","error":"boom \\ \u0001"})",
       R"(AgentFailed { error: "boom \\ \u{1}" })"},
      {T::OrchestrationComplete{100, 0.25, 900, {kAgentA, kAgentB}},
       R"({"type":"orchestration_complete","total_tokens":100,"total_cost_usd":0.25,"total_duration_ms":900,)"
       R"("agents_used":["00000000-0000-4000-8000-00000000000a","00000000-0000-4000-8000-00000000000b"]})",
       "OrchestrationComplete { total_tokens: 100, total_cost_usd: 0.25, total_duration_ms: 900, "
       "agents_used: "
       "[AgentId(00000000-0000-4000-8000-00000000000a), AgentId(00000000-0000-4000-8000-00000000000b)] }"},
      {T::PlanStarted{3, 0.85f, {"s1"}, {}},
       R"({"type":"plan_started","step_count":3,"confidence":0.85,"reasoning_step_ids":["s1"]})",
       R"(PlanStarted { step_count: 3, confidence: 0.85, reasoning_step_ids: ["s1"], planner_follow_ups: [] })"},
      {T::PlanStarted{0, 1.0f, {}, {"ask"}},
       R"({"type":"plan_started","step_count":0,"confidence":1.0,"reasoning_step_ids":[],"planner_follow_ups":["ask"]})",
       R"(PlanStarted { step_count: 0, confidence: 1.0, reasoning_step_ids: [], planner_follow_ups: ["ask"] })"},
      {T::PlanStepStarted{"s1", "web_fetch"}, R"({"type":"plan_step_started","step_id":"s1","tool":"web_fetch"})",
       R"(PlanStepStarted { step_id: "s1", tool: "web_fetch" })"},
      {T::PlanStepCompleted{"s1", "web_fetch"}, R"({"type":"plan_step_completed","step_id":"s1","tool":"web_fetch"})",
       R"(PlanStepCompleted { step_id: "s1", tool: "web_fetch" })"},
      {T::PlanStepFailed{"s2", "shell_exec", "exit 1"},
       R"({"type":"plan_step_failed","step_id":"s2","tool":"shell_exec","error":"exit 1"})",
       R"(PlanStepFailed { step_id: "s2", tool: "shell_exec", error: "exit 1" })"},
      {T::PlanReasoningReentry{"s3"}, R"({"type":"plan_reasoning_reentry","step_id":"s3"})",
       R"(PlanReasoningReentry { step_id: "s3" })"},
      {T::PlanLocalPatch{"s4", 2}, R"({"type":"plan_local_patch","step_id":"s4","replan_attempt":2})",
       R"(PlanLocalPatch { step_id: "s4", replan_attempt: 2 })"},
      {T::PlanFallback{"no plan"}, R"({"type":"plan_fallback","reason":"no plan"})",
       R"(PlanFallback { reason: "no plan" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_json(c.event), c.json);
    EXPECT_EQ(c.event.debug_string(), c.debug);
  }
  EXPECT_EQ(TraceEventType(T::PlanFallback{}).type_name(), "plan_fallback");
}

TEST(TraceEventType, DebugFloatForms) {
  struct Case {
    double cost;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{1e16, "1e16"},
                                         {1.5e-7, "1.5e-7"},
                                         {0.0001, "0.0001"},
                                         {123456.0, "123456.0"},
                                         {-2.5, "-2.5"},
                                         {0.1, "0.1"}}) {
    TraceEventType e = T::AgentCompleted{0, 0, 0, 0, c.cost};
    EXPECT_EQ(
        e.debug_string(),
        "AgentCompleted { result_size: 0, tokens_in: 0, tokens_out: 0, duration_ms: 0, cost_usd: " + c.text + " }");
  }
}

TEST(OrchestrationTraceEvent, NestedEventAndNullParent) {
  OrchestrationTraceEvent ev;
  ev.trace_id = "t-1";
  ev.orchestrator_id = kAgentA;
  ev.agent_id = kAgentB;
  ev.event_type = T::PlanStarted{2, 0.85f, {}, {}};
  ev.timestamp = base::Timestamp::from_unix_millis(1735786445120);
  ev.metadata["k"] = 1;
  EXPECT_EQ(base::to_json(ev),
            R"({"trace_id":"t-1","orchestrator_id":"00000000-0000-4000-8000-00000000000a",)"
            R"("agent_id":"00000000-0000-4000-8000-00000000000b","parent_agent_id":null,)"
            R"("event_type":{"type":"plan_started","step_count":2,"confidence":0.85,"reasoning_step_ids":[]},)"
            R"("timestamp":"2025-01-02T02:54:05.120Z","metadata":{"k":1}})");

  // As a value tree the confidence is widened to 64 bits.
  nlohmann::json j = trace_event_json_value(ev);
  EXPECT_EQ(j["event_type"]["confidence"].get<double>(), static_cast<double>(0.85f));
  EXPECT_EQ(j["event_type"].dump(),
            R"({"confidence":0.8500000238418579,"reasoning_step_ids":[],"step_count":2,"type":"plan_started"})");

  ev.parent_agent_id = kAgentA;
  EXPECT_NE(base::to_json(ev).find(R"("parent_agent_id":"00000000-0000-4000-8000-00000000000a")"), std::string::npos);
}

TEST(OrchestrationTraceRecords, SummaryCostAndTrees) {
  OrchestrationTraceSummary s{"t", kAgentA, base::Timestamp::from_unix_seconds(0), 7};
  EXPECT_EQ(base::to_json(s), R"({"trace_id":"t","orchestrator_id":"00000000-0000-4000-8000-00000000000a",)"
                              R"("last_event_at":"1970-01-01T00:00:00Z","event_count":7})");

  OrchestrationTraceCostSummary cost{"t", 30, 1e21, 5, {{kAgentA, 10, 20, 0.0, 5}}};
  EXPECT_EQ(base::to_json(cost), R"({"trace_id":"t","total_tokens":30,"total_cost_usd":1e+21,"total_duration_ms":5,)"
                                 R"("by_agent":[{"agent_id":"00000000-0000-4000-8000-00000000000a","tokens_in":10,)"
                                 R"("tokens_out":20,"cost_usd":0.0,"duration_ms":5}]})");

  OrchestrationTraceTreeNode child{kAgentB, kAgentA, {}};
  OrchestrationTraceTreeNode root{kAgentA, std::nullopt, {child}};
  EXPECT_EQ(base::to_json(root), std::string(R"({"agent_id":")") + std::string(kAText) +
                                     R"(","children":[{"agent_id":"00000000-0000-4000-8000-00000000000b",)"
                                     R"("parent_agent_id":"00000000-0000-4000-8000-00000000000a","children":[]}]})");

  OrchestrationQuotaTreeNode q{kAgentA, "boss", {1000, 10, 60, 1.5, true, 5, 1, 3, 1, std::nullopt}, {}};
  EXPECT_EQ(base::to_json(q),
            R"({"agent_id":"00000000-0000-4000-8000-00000000000a","name":"boss","quota":{)"
            R"("max_llm_tokens_per_hour":1000,"used_llm_tokens":10,"max_tool_calls_per_minute":60,)"
            R"("max_cost_per_hour_usd":1.5,"inherits_parent":true,"max_subagents":5,"active_subagents":1,)"
            R"("max_spawn_depth":3,"spawn_subtree_height":1},"children":[]})");
  q.quota.llm_token_billing_agent_id = kAgentB;
  EXPECT_NE(base::to_json(q).find(
                R"("spawn_subtree_height":1,"llm_token_billing_agent_id":"00000000-0000-4000-8000-00000000000b"})"),
            std::string::npos);
}

}  // namespace
}  // namespace kestovan::types
