// Display texts of the neighbour records.

#include <fmt/format.h>

#include "kestovan/runtime/agent_loop/neighbours/contract_records.hpp"
#include "kestovan/runtime/agent_loop/neighbours/plan_executor.hpp"
#include "kestovan/runtime/kernel_handle.hpp"

namespace kestovan::runtime::agent_loop {

std::string_view vitals_gate_name(VitalsGate gate) { return base::enum_to_string(gate); }

std::string PlanStepError::to_string() const {
  switch (kind) {
    case Kind::ToolNotFound:
      return fmt::format("tool not found: {}", text);
    case Kind::PolicyBlocked:
      return fmt::format("policy blocked: {}", text);
    case Kind::Transient:
      return fmt::format("transient: {}", text);
    case Kind::Deterministic:
      return fmt::format("deterministic: {}", text);
    case Kind::Timeout:
      return "timeout";
  }
  return "timeout";
}

namespace {

std::expected<std::string, std::string> required_text(const nlohmann::json& object, const char* key,
                                                      std::string_view record) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::unexpected(fmt::format("{}: missing field `{}`", record, key));
  return it->get<std::string>();
}

}  // namespace

std::expected<DeterministicPlan, std::string> parse_deterministic_plan(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct DeterministicPlan"));
  DeterministicPlan plan;
  plan.raw = value;
  if (auto steps = value.find("steps"); steps != value.end()) {
    if (!steps->is_array()) return std::unexpected(std::string("invalid type: `steps` is not a sequence"));
    for (const auto& s : *steps) {
      if (!s.is_object()) return std::unexpected(std::string("invalid type: expected struct PlanStep"));
      auto id = required_text(s, "id", "PlanStep");
      if (!id) return std::unexpected(id.error());
      auto tool = required_text(s, "tool", "PlanStep");
      if (!tool) return std::unexpected(tool.error());
      PlanStep step{std::move(*id), std::move(*tool), s.value("args", nlohmann::json())};
      plan.steps.push_back(std::move(step));
    }
  }
  if (auto writes = value.find("graph_writes"); writes != value.end()) {
    if (!writes->is_array()) return std::unexpected(std::string("invalid type: `graph_writes` is not a sequence"));
    for (const auto& w : *writes) {
      if (!w.is_object()) return std::unexpected(std::string("invalid type: expected struct GraphWrite"));
      for (const char* key : {"node_type", "label"}) {
        auto text = required_text(w, key, "GraphWrite");
        if (!text) return std::unexpected(text.error());
      }
    }
    plan.graph_writes = *writes;
  }
  return plan;
}

nlohmann::json PolicyCaps::to_json() const {
  return {{"max_steps", max_steps},
          {"max_depth", max_depth},
          {"max_wall_ms", max_wall_ms},
          {"max_replan_calls", max_replan_calls},
          {"deny_tools", deny_tools}};
}

nlohmann::json AgentSnapshot::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["agent_id"] = agent_id;
  j["snapshot_version"] = snapshot_version;
  j["persona"] = persona;
  j["episodic"] = episodic;
  j["semantic"] = semantic;
  j["procedural"] = procedural;
  j["tool_allowlist"] = tool_allowlist;
  j["policy_caps"] = policy_caps.to_json();
  return j;
}

void PlanExecutionTrace::emit_plan_fallback(std::string_view reason) const {
  if (kernel == nullptr) return;
  types::OrchestrationTraceEvent event;
  event.trace_id = trace_id;
  event.orchestrator_id = orchestrator_id;
  event.agent_id = agent_id;
  event.parent_agent_id = parent_agent_id;
  event.event_type = types::TraceEventType(types::TraceEventTypeAlternatives::PlanFallback{std::string(reason)});
  event.timestamp = base::Timestamp::now();
  kernel->record_orchestration_trace(std::move(event));
}

}  // namespace kestovan::runtime::agent_loop
