#include "kestovan/runtime/tools/tool_call_telemetry.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools {

namespace {

std::string first_chars(std::string_view text, std::size_t n) { return std::string(base::utf8::take_chars(text, n)); }

}  // namespace

void emit_tool_start(ConversationTelemetryRun* run, std::string_view tool_use_id, std::string_view tool_name,
                     const nlohmann::json& input) {
  if (run == nullptr) return;
  run->emit("tool_start", {{"tool_use_id", tool_use_id}, {"tool_name", tool_name}, {"input", input}});
}

void emit_tool_end(ConversationTelemetryRun* run, std::string_view tool_use_id, std::string_view tool_name,
                   std::uint64_t elapsed_ms, bool is_error, std::string_view content, std::size_t preview_chars) {
  if (run == nullptr) return;
  const std::size_t chars = base::utf8::char_count(content);
  run->emit("tool_end", {{"tool_use_id", tool_use_id},
                         {"tool_name", tool_name},
                         {"elapsed_ms", elapsed_ms},
                         {"is_error", is_error},
                         {"content_preview", first_chars(content, preview_chars)},
                         {"content_truncated", chars > preview_chars},
                         {"content_chars", chars}});
}

void emit_approval_gate(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view phase,
                        std::string_view summary) {
  if (run == nullptr) return;
  run->emit("approval_gate",
            {{"tool_name", tool_name}, {"phase", phase}, {"summary", first_chars(summary, kTelemetrySummaryChars)}});
}

void emit_tool_grant_request(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view tool_use_id,
                             std::string_view summary) {
  if (run == nullptr) return;
  run->emit("tool_grant_request", {{"tool_name", tool_name},
                                   {"tool_use_id", tool_use_id},
                                   {"summary", first_chars(summary, kTelemetrySummaryChars)}});
}

void emit_tool_grant_outcome(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view tool_use_id,
                             bool granted) {
  if (run == nullptr) return;
  run->emit("tool_grant_outcome", {{"tool_name", tool_name}, {"tool_use_id", tool_use_id}, {"granted", granted}});
}

}  // namespace kestovan::runtime::tools
