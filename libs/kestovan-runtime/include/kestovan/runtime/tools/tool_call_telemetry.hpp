#pragma once
// The conversation-telemetry events of one tool call: the start and end that bracket every
// call, refusals included, and the grant and approval events of its policy steps. Each does
// nothing without a run and never holds the call.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "kestovan/runtime/agent_loop/neighbours/conversation_telemetry.hpp"

namespace kestovan::runtime::tools {

using agent_loop::ConversationTelemetryRun;

// How much of a tool's content the end event carries, and of a summary the policy events.
inline constexpr std::size_t kToolEndPreviewChars = 24000;
inline constexpr std::size_t kTelemetrySummaryChars = 4000;

void emit_tool_start(ConversationTelemetryRun* run, std::string_view tool_use_id, std::string_view tool_name,
                     const nlohmann::json& input);
void emit_tool_end(ConversationTelemetryRun* run, std::string_view tool_use_id, std::string_view tool_name,
                   std::uint64_t elapsed_ms, bool is_error, std::string_view content, std::size_t preview_chars);
void emit_approval_gate(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view phase,
                        std::string_view summary);
void emit_tool_grant_request(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view tool_use_id,
                             std::string_view summary);
void emit_tool_grant_outcome(ConversationTelemetryRun* run, std::string_view tool_name, std::string_view tool_use_id,
                             bool granted);

}  // namespace kestovan::runtime::tools
