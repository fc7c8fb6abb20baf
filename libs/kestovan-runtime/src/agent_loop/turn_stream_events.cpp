#include "kestovan/runtime/agent_loop/turn_stream_events.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::agent_loop {

llm::StreamEvent turn_receipt_event(const TurnReceipt& receipt) {
  return llm::TurnMetadata{base::to_json_value(receipt)};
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
