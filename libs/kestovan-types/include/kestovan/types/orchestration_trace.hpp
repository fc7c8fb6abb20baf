#pragma once
// Orchestration traces: one event per step of an orchestration, and the records that
// summarise buffered traces for the dashboard (summaries, costs, call and quota trees).
// All of them are written as JSON only.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::types {

namespace trace_detail {
// The plan confidence is written as the shortest text of its 32-bit value (0.85 stays 0.85).
base::Value write_f32_shortest(const float& f, const base::WriteCtx& ctx);
}  // namespace trace_detail

// The alternatives of TraceEventType.
struct TraceEventTypeAlternatives {
  struct OrchestrationStart {
    std::string pattern;        // JSON text of the orchestration pattern, e.g. "\"AdHoc\""
    std::string initial_input;  // start of the request, at most 500 bytes
    static constexpr std::string_view record_name = "OrchestrationStart";
    static constexpr auto fields =
        base::record_fields(base::field("pattern", &OrchestrationStart::pattern),
                            base::field("initial_input", &OrchestrationStart::initial_input));
  };
  struct AgentDelegated {
    AgentId target_agent;
    std::string task;
    static constexpr std::string_view record_name = "AgentDelegated";
    static constexpr auto fields = base::record_fields(base::field("target_agent", &AgentDelegated::target_agent),
                                                       base::field("task", &AgentDelegated::task));
  };
  struct AgentCompleted {
    std::uint64_t result_size = 0;
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    std::uint64_t duration_ms = 0;
    double cost_usd = 0.0;
    static constexpr std::string_view record_name = "AgentCompleted";
    static constexpr auto fields = base::record_fields(
        base::field("result_size", &AgentCompleted::result_size), base::field("tokens_in", &AgentCompleted::tokens_in),
        base::field("tokens_out", &AgentCompleted::tokens_out),
        base::field("duration_ms", &AgentCompleted::duration_ms), base::field("cost_usd", &AgentCompleted::cost_usd));
  };
  struct AgentFailed {
    std::string error;
    static constexpr std::string_view record_name = "AgentFailed";
    static constexpr auto fields = base::record_fields(base::field("error", &AgentFailed::error));
  };
  struct OrchestrationComplete {
    std::uint64_t total_tokens = 0;
    double total_cost_usd = 0.0;
    std::uint64_t total_duration_ms = 0;
    std::vector<AgentId> agents_used;
    static constexpr std::string_view record_name = "OrchestrationComplete";
    static constexpr auto fields =
        base::record_fields(base::field("total_tokens", &OrchestrationComplete::total_tokens),
                            base::field("total_cost_usd", &OrchestrationComplete::total_cost_usd),
                            base::field("total_duration_ms", &OrchestrationComplete::total_duration_ms),
                            base::field("agents_used", &OrchestrationComplete::agents_used));
  };
  struct PlanStarted {
    std::uint64_t step_count = 0;
    float confidence = 0.0f;
    std::vector<std::string> reasoning_step_ids;
    std::vector<std::string> planner_follow_ups;  // left out of the JSON when empty
    static constexpr std::string_view record_name = "PlanStarted";
    static constexpr auto fields = base::record_fields(
        base::field("step_count", &PlanStarted::step_count),
        base::field("confidence", &PlanStarted::confidence).writer(&trace_detail::write_f32_shortest),
        base::field("reasoning_step_ids", &PlanStarted::reasoning_step_ids),
        base::field("planner_follow_ups", &PlanStarted::planner_follow_ups)
            .skip_if([](const std::vector<std::string>& v) { return v.empty(); }));
  };
  struct PlanStepStarted {
    std::string step_id;
    std::string tool;
    static constexpr std::string_view record_name = "PlanStepStarted";
    static constexpr auto fields = base::record_fields(base::field("step_id", &PlanStepStarted::step_id),
                                                       base::field("tool", &PlanStepStarted::tool));
  };
  struct PlanStepCompleted {
    std::string step_id;
    std::string tool;
    static constexpr std::string_view record_name = "PlanStepCompleted";
    static constexpr auto fields = base::record_fields(base::field("step_id", &PlanStepCompleted::step_id),
                                                       base::field("tool", &PlanStepCompleted::tool));
  };
  struct PlanStepFailed {
    std::string step_id;
    std::string tool;
    std::string error;
    static constexpr std::string_view record_name = "PlanStepFailed";
    static constexpr auto fields =
        base::record_fields(base::field("step_id", &PlanStepFailed::step_id),
                            base::field("tool", &PlanStepFailed::tool), base::field("error", &PlanStepFailed::error));
  };
  struct PlanReasoningReentry {
    std::string step_id;
    static constexpr std::string_view record_name = "PlanReasoningReentry";
    static constexpr auto fields = base::record_fields(base::field("step_id", &PlanReasoningReentry::step_id));
  };
  struct PlanLocalPatch {
    std::string step_id;
    std::uint32_t replan_attempt = 0;
    static constexpr std::string_view record_name = "PlanLocalPatch";
    static constexpr auto fields = base::record_fields(base::field("step_id", &PlanLocalPatch::step_id),
                                                       base::field("replan_attempt", &PlanLocalPatch::replan_attempt));
  };
  struct PlanFallback {
    std::string reason;
    static constexpr std::string_view record_name = "PlanFallback";
    static constexpr auto fields = base::record_fields(base::field("reason", &PlanFallback::reason));
  };

  using Variant = std::variant<OrchestrationStart, AgentDelegated, AgentCompleted, AgentFailed, OrchestrationComplete,
                               PlanStarted, PlanStepStarted, PlanStepCompleted, PlanStepFailed, PlanReasoningReentry,
                               PlanLocalPatch, PlanFallback>;
};

// The kind of a trace event with its data, written as an object whose "type" key holds the
// serialised name, then the variant's fields.
struct TraceEventType : base::TaggedVariant<TraceEventType, TraceEventTypeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>(
      "type", "orchestration_start", "agent_delegated", "agent_completed", "agent_failed", "orchestration_complete",
      "plan_started", "plan_step_started", "plan_step_completed", "plan_step_failed", "plan_reasoning_reentry",
      "plan_local_patch", "plan_fallback");

  // The serialised name ("agent_completed"), which triggers match on.
  std::string_view type_name() const { return tag(); }
  // `AgentCompleted { result_size: 1, ..., cost_usd: 0.5 }`: how triggers describe an event.
  std::string debug_string() const;
};

struct OrchestrationTraceEvent {
  std::string trace_id;
  AgentId orchestrator_id;
  AgentId agent_id;
  std::optional<AgentId> parent_agent_id;  // written as null when absent
  TraceEventType event_type;
  base::Timestamp timestamp;
  std::map<std::string, nlohmann::json> metadata;

  static constexpr std::string_view record_name = "OrchestrationTraceEvent";
  static constexpr auto fields =
      base::record_fields(base::field("trace_id", &OrchestrationTraceEvent::trace_id),
                          base::field("orchestrator_id", &OrchestrationTraceEvent::orchestrator_id),
                          base::field("agent_id", &OrchestrationTraceEvent::agent_id),
                          base::field("parent_agent_id", &OrchestrationTraceEvent::parent_agent_id),
                          base::field("event_type", &OrchestrationTraceEvent::event_type),
                          base::field("timestamp", &OrchestrationTraceEvent::timestamp),
                          base::field("metadata", &OrchestrationTraceEvent::metadata));
};

// The event as a JSON value tree, with the plan confidence widened to a 64-bit float the way
// every value-tree consumer (the delegate tool's result) expects it.
nlohmann::json trace_event_json_value(const OrchestrationTraceEvent& event);

struct OrchestrationTraceSummary {
  std::string trace_id;
  AgentId orchestrator_id;  // of the trace's first buffered event
  base::Timestamp last_event_at;
  std::uint64_t event_count = 0;

  static constexpr std::string_view record_name = "OrchestrationTraceSummary";
  static constexpr auto fields =
      base::record_fields(base::field("trace_id", &OrchestrationTraceSummary::trace_id),
                          base::field("orchestrator_id", &OrchestrationTraceSummary::orchestrator_id),
                          base::field("last_event_at", &OrchestrationTraceSummary::last_event_at),
                          base::field("event_count", &OrchestrationTraceSummary::event_count));
};

// What one agent cost within a trace, summed over its "agent_completed" events.
struct OrchestrationTraceCostLine {
  AgentId agent_id;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  double cost_usd = 0.0;
  std::uint64_t duration_ms = 0;

  static constexpr std::string_view record_name = "OrchestrationTraceCostLine";
  static constexpr auto fields =
      base::record_fields(base::field("agent_id", &OrchestrationTraceCostLine::agent_id),
                          base::field("tokens_in", &OrchestrationTraceCostLine::tokens_in),
                          base::field("tokens_out", &OrchestrationTraceCostLine::tokens_out),
                          base::field("cost_usd", &OrchestrationTraceCostLine::cost_usd),
                          base::field("duration_ms", &OrchestrationTraceCostLine::duration_ms));
};

struct OrchestrationTraceCostSummary {
  std::string trace_id;
  std::uint64_t total_tokens = 0;
  double total_cost_usd = 0.0;
  std::uint64_t total_duration_ms = 0;
  std::vector<OrchestrationTraceCostLine> by_agent;  // ascending by agent id text

  static constexpr std::string_view record_name = "OrchestrationTraceCostSummary";
  static constexpr auto fields =
      base::record_fields(base::field("trace_id", &OrchestrationTraceCostSummary::trace_id),
                          base::field("total_tokens", &OrchestrationTraceCostSummary::total_tokens),
                          base::field("total_cost_usd", &OrchestrationTraceCostSummary::total_cost_usd),
                          base::field("total_duration_ms", &OrchestrationTraceCostSummary::total_duration_ms),
                          base::field("by_agent", &OrchestrationTraceCostSummary::by_agent));
};

struct OrchestrationTraceTreeNode {
  AgentId agent_id;
  std::optional<AgentId> parent_agent_id;  // left out of the JSON when absent
  std::vector<OrchestrationTraceTreeNode> children;

  static constexpr std::string_view record_name = "OrchestrationTraceTreeNode";
  static constexpr auto fields =
      base::record_fields(base::field("agent_id", &OrchestrationTraceTreeNode::agent_id),
                          base::field("parent_agent_id", &OrchestrationTraceTreeNode::parent_agent_id).omit_if_absent(),
                          base::field("children", &OrchestrationTraceTreeNode::children));
};

struct OrchestrationQuotaSnapshot {
  std::uint64_t max_llm_tokens_per_hour = 0;
  std::uint64_t used_llm_tokens = 0;
  std::uint32_t max_tool_calls_per_minute = 0;
  double max_cost_per_hour_usd = 0.0;
  bool inherits_parent = false;
  std::uint32_t max_subagents = 0;
  std::uint32_t active_subagents = 0;
  std::uint32_t max_spawn_depth = 0;
  std::uint32_t spawn_subtree_height = 0;
  // The paying agent, only when it is another registered agent.
  std::optional<AgentId> llm_token_billing_agent_id;

  static constexpr std::string_view record_name = "OrchestrationQuotaSnapshot";
  static constexpr auto fields = base::record_fields(
      base::field("max_llm_tokens_per_hour", &OrchestrationQuotaSnapshot::max_llm_tokens_per_hour),
      base::field("used_llm_tokens", &OrchestrationQuotaSnapshot::used_llm_tokens),
      base::field("max_tool_calls_per_minute", &OrchestrationQuotaSnapshot::max_tool_calls_per_minute),
      base::field("max_cost_per_hour_usd", &OrchestrationQuotaSnapshot::max_cost_per_hour_usd),
      base::field("inherits_parent", &OrchestrationQuotaSnapshot::inherits_parent),
      base::field("max_subagents", &OrchestrationQuotaSnapshot::max_subagents),
      base::field("active_subagents", &OrchestrationQuotaSnapshot::active_subagents),
      base::field("max_spawn_depth", &OrchestrationQuotaSnapshot::max_spawn_depth),
      base::field("spawn_subtree_height", &OrchestrationQuotaSnapshot::spawn_subtree_height),
      base::field("llm_token_billing_agent_id", &OrchestrationQuotaSnapshot::llm_token_billing_agent_id)
          .omit_if_absent());
};

struct OrchestrationQuotaTreeNode {
  AgentId agent_id;
  std::string name;
  OrchestrationQuotaSnapshot quota;
  std::vector<OrchestrationQuotaTreeNode> children;

  static constexpr std::string_view record_name = "OrchestrationQuotaTreeNode";
  static constexpr auto fields = base::record_fields(base::field("agent_id", &OrchestrationQuotaTreeNode::agent_id),
                                                     base::field("name", &OrchestrationQuotaTreeNode::name),
                                                     base::field("quota", &OrchestrationQuotaTreeNode::quota),
                                                     base::field("children", &OrchestrationQuotaTreeNode::children));
};

}  // namespace kestovan::types

namespace kestovan::base {
template <>
struct Codec<kestovan::types::TraceEventType> {
  static Value write(const kestovan::types::TraceEventType& t, const WriteCtx& ctx);
};
}  // namespace kestovan::base

// Readers and writers compiled once, in orchestration_trace.cpp.
KESTOVAN_EXTERN_RECORD_WRITER(kestovan::types::OrchestrationTraceEvent);
KESTOVAN_EXTERN_RECORD(kestovan::types::OrchestrationTraceSummary);
KESTOVAN_EXTERN_RECORD(kestovan::types::OrchestrationTraceCostLine);
KESTOVAN_EXTERN_RECORD(kestovan::types::OrchestrationTraceCostSummary);
KESTOVAN_EXTERN_RECORD(kestovan::types::OrchestrationQuotaSnapshot);
KESTOVAN_EXTERN_RECORD(kestovan::types::OrchestrationQuotaTreeNode);
