#include "kestovan/runtime/agent_loop/turn_stream_events.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::agent_loop {

llm::StreamEvent turn_receipt_event(const TurnReceipt& receipt) {
  return llm::TurnMetadata{base::to_json_value(receipt)};
}

nlohmann::json plix_runtime_telemetry_object(const PlixBridgeTelemetry& t) {
  std::string status;
  switch (t.turn_status) {
    case PlixBridgeTurnStatus::Ok:
      status = "Ok";
      break;
    case PlixBridgeTurnStatus::StepLimitExceeded:
      status = fmt::format("StepLimitExceeded {{ steps_executed: {} }}", t.steps_executed);
      break;
    case PlixBridgeTurnStatus::GraphMemoryDisabled:
      status = "GraphMemoryDisabled";
      break;
  }
  // nlohmann's object keeps its keys sorted, which is the order the client expects.
  return nlohmann::json{{"has_extraction_report", t.has_extraction_report},
                        {"memory_context_active_patches", t.memory_context_active_patches},
                        {"memory_context_has_persona_snapshot", t.memory_context_has_persona_snapshot},
                        {"memory_context_recent_episodes", t.memory_context_recent_episodes},
                        {"memory_context_relevant_semantic", t.memory_context_relevant_semantic},
                        {"partial_success", t.partial_success},
                        {"patch_dispatch_adapter_output_count", t.patch_dispatch_adapter_output_count},
                        {"patch_dispatch_count", t.patch_dispatch_count},
                        {"steps_executed", t.steps_executed},
                        {"turn_status", status},
                        {"warning_count", t.warning_count}};
}

llm::StreamEvent phase_event(std::string_view phase, std::optional<std::string_view> detail) {
  llm::PhaseChange change{std::string(phase), std::nullopt};
  if (detail) change.detail = std::string(*detail);
  return change;
}

llm::StreamEvent iteration_phase_event(std::uint32_t iteration) {
  const std::string detail = fmt::format("Step {} \u2014 thinking\u2026", iteration + 1);
  return phase_event("iteration", detail);
}

llm::StreamEvent context_warning_event(bool unrecoverable) {
  return phase_event(kContextWarningPhase, unrecoverable ? kContextUnrecoverableWarning : kContextTrimmedWarning);
}

std::string batch_label(std::span<const std::string_view> tool_names) {
  std::string label = fmt::format("{}", fmt::join(tool_names, ", "));
  return label.empty() ? std::string("tools") : label;
}

llm::StreamEvent batch_tick_event(std::string_view label, bool awaiting_approval) {
  const std::string detail = fmt::format(
      fmt::runtime(awaiting_approval ? "{} \u2014 awaiting your approval\u2026" : "{} \u2014 still running\u2026"),
      label);
  return phase_event("tool_use", detail);
}

llm::StreamEvent tool_result_event(std::string id, std::string name, std::string_view text, bool is_error) {
  return llm::ToolExecutionResult{std::move(id), std::move(name),
                                  std::string(base::utf8::take_chars(text, kToolResultPreviewChars)), is_error};
}

}  // namespace kestovan::runtime::agent_loop
