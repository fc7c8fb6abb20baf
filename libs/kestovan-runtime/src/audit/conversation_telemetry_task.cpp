#include "kestovan/runtime/audit/conversation_telemetry_task.hpp"

#include <string>

#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::runtime::audit::conversation_telemetry {

namespace {

using nlohmann::json;

std::string first_chars(std::string_view text, std::size_t n) { return std::string(base::utf8::take_chars(text, n)); }

std::string_view stop_reason_text(types::StopReason r) {
  switch (r) {
    case types::StopReason::EndTurn:
      return "EndTurn";
    case types::StopReason::ToolUse:
      return "ToolUse";
    case types::StopReason::MaxTokens:
      return "MaxTokens";
    case types::StopReason::StopSequence:
      return "StopSequence";
  }
  return "EndTurn";
}

json usage_json(const types::TokenUsage& usage) {
  try {
    json j = base::to_json_value(usage);
    return j.is_object() ? j : json::object();
  } catch (...) {
    return json::object();
  }
}

}  // namespace

json turn_start_payload(std::string_view agent_name, std::string_view agent_id, std::string_view session_id,
                        std::string_view provider, std::string_view model, std::string_view user_message, bool redact) {
  json message = redact ? json{{"redacted", true}, {"chars", base::utf8::char_count(user_message)}}
                        : json(std::string(user_message));
  return {{"agent_name", agent_name}, {"agent_id", agent_id}, {"session_id", session_id},
          {"provider", provider},     {"model", model},       {"user_message", std::move(message)}};
}

json infer_snapshot_payload(const std::optional<json>& infer_control_plane,
                            const std::optional<json>& active_infer_tool_patch) {
  return {{"infer_control_plane", infer_control_plane.value_or(json(nullptr))},
          {"active_infer_tool_patch", active_infer_tool_patch.value_or(json(nullptr))}};
}

json loop_iteration_payload(std::uint32_t iteration, std::uint32_t max_iterations) {
  return {{"iteration", iteration}, {"max_iterations", max_iterations}};
}

json llm_completion_payload(std::uint32_t iteration, std::string_view api_model,
                            const llm::CompletionResponse& response) {
  const std::string text = response.text();
  json calls = json::array();
  for (const auto& call : response.tool_calls) {
    const std::string input = call.input.dump();
    const std::size_t chars = base::utf8::char_count(input);
    calls.push_back({{"id", call.id},
                     {"name", call.name},
                     {"input_chars", chars},
                     {"input_preview", first_chars(input, kToolInputPreviewChars)},
                     {"input_truncated", chars > kToolInputPreviewChars}});
  }
  return {{"iteration", iteration},
          {"api_model", api_model},
          {"stop_reason", stop_reason_text(response.stop_reason)},
          {"usage", usage_json(response.usage)},
          {"text_preview", first_chars(text, kTextPreviewChars)},
          {"text_truncated", base::utf8::char_count(text) > kTextPreviewChars},
          {"tool_calls_meta", std::move(calls)}};
}

json loop_guard_payload(std::string_view kind, std::optional<std::string_view> tool_name, std::string_view message,
                        std::uint32_t iteration) {
  return {{"kind", kind},
          {"tool_name", tool_name ? json(std::string(*tool_name)) : json(nullptr)},
          {"message", first_chars(message, kGuardMessageChars)},
          {"iteration", iteration}};
}

json tool_start_payload(std::string_view tool_use_id, std::string_view tool_name, const json& input) {
  // Redacted on the JSON text; the input stays JSON unless the redaction broke it.
  const std::string text = input.dump();
  const std::string redacted = agent_loop::redact_failure_credentials(text);
  json stored = input;
  if (redacted != text) {
    stored = json::parse(redacted, nullptr, false);
    if (stored.is_discarded()) stored = redacted;
  }
  return {{"tool_use_id", tool_use_id}, {"tool_name", tool_name}, {"input", std::move(stored)}};
}

json approval_gate_payload(std::string_view tool_name, std::string_view phase, std::string_view summary) {
  return {{"tool_name", tool_name}, {"phase", phase}, {"summary", first_chars(summary, kSummaryChars)}};
}

json tool_grant_request_payload(std::string_view tool_name, std::string_view tool_use_id, std::string_view summary) {
  return {{"tool_name", tool_name}, {"tool_use_id", tool_use_id}, {"summary", first_chars(summary, kSummaryChars)}};
}

json tool_grant_outcome_payload(std::string_view tool_name, std::string_view tool_use_id, bool granted) {
  return {{"tool_name", tool_name}, {"tool_use_id", tool_use_id}, {"granted", granted}};
}

json tool_end_payload(std::string_view tool_use_id, std::string_view tool_name, std::uint64_t elapsed_ms, bool is_error,
                      std::string_view content, std::size_t preview_chars) {
  const std::string redacted = agent_loop::redact_failure_credentials(content);
  const std::size_t chars = base::utf8::char_count(redacted);
  return {{"tool_use_id", tool_use_id},
          {"tool_name", tool_name},
          {"elapsed_ms", elapsed_ms},
          {"is_error", is_error},
          {"content_preview", first_chars(redacted, preview_chars)},
          {"content_truncated", chars > preview_chars},
          {"content_chars", chars}};
}

}  // namespace kestovan::runtime::audit::conversation_telemetry
