#pragma once
// Whether a turn's latest user message is small talk, so its tools can be withheld: action
// intent, bare thank-yous, short nudges, recent tool use in the transcript and the tool
// cooldown. Pure text inspection plus the environment and the clock, read at every call.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tessik/provider_api/records.hpp"

namespace tessik::provider_api {

// The message asks for actionable or live work (long messages always do).
bool has_action_intent(std::string_view message);
// A bare thank-you ("Thanks!!", "THANK YOU.").
bool is_pure_gratitude_short_ack(std::string_view message);
// A short acknowledgement or nudge that continues earlier work ("ok", "go ahead").
bool is_short_ack_or_ping_for_tool_latch(std::string_view message);
// The latest exchange, or the one before it, used tools.
bool infer_transcript_recent_tool_activity(std::span<const ChatMessage> messages);
// TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC, else 900; 0 turns the cooldown off.
std::uint64_t tool_capability_cooldown_secs();
// False when TESSIK_DISABLE_CONVERSATION_DETECTION switches detection off.
bool conversation_detection_enabled();

// True when the turn's tools are to be withheld. `manifest_override` decides alone;
// `last_tool_activity_ms` is the session's last tool use (Unix milliseconds).
bool conversation_suppress_tools_gated(std::span<const ChatMessage> messages, std::optional<bool> manifest_override,
                                       std::optional<std::uint64_t> last_tool_activity_ms, bool session_tool_activity);
// The same with the current time given, for callers that hold a clock of their own.
bool conversation_suppress_tools_gated_at(std::span<const ChatMessage> messages, std::optional<bool> manifest_override,
                                          std::optional<std::uint64_t> last_tool_activity_ms,
                                          bool session_tool_activity, std::uint64_t now_ms);

}  // namespace tessik::provider_api
