#include "kestovan/runtime/tools/tool_call_telemetry.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/runtime/audit/conversation_telemetry_task.hpp"

namespace kestovan::runtime::tools {

namespace ct = audit::conversation_telemetry;

void emit_tool_start(ConversationTelemetryRun* run, std::string_view tool_use_id, std::string_view tool_name,
                     const nlohmann::json& input) {
  if (run == nullptr) return;
  run->emit("tool_start", ct::tool_start_payload(tool_use_id, tool_name, input));
}

void emit_tool_end(ConversationTelemetryRun* run, std::string_view tool_use_id, std::string_view tool_name,
                   std::uint64_t elapsed_ms, bool is_error, std::string_view content, std::size_t preview_chars) {
  if (run == nullptr) return;
  run->emit("tool_end", ct::tool_end_payload(tool_use_id, tool_name, elapsed_ms, is_error, content, preview_chars));
}

void emit_approval_gate(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view phase,
                        std::string_view summary) {
  if (run == nullptr) return;
  run->emit("approval_gate", ct::approval_gate_payload(tool_name, phase, summary));
}

void emit_tool_grant_request(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view tool_use_id,
                             std::string_view summary) {
  if (run == nullptr) return;
  run->emit("tool_grant_request", ct::tool_grant_request_payload(tool_name, tool_use_id, summary));
}

void emit_tool_grant_outcome(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view tool_use_id,
                             bool granted) {
  if (run == nullptr) return;
  run->emit("tool_grant_outcome", ct::tool_grant_outcome_payload(tool_name, tool_use_id, granted));
}

}  // namespace kestovan::runtime::tools
