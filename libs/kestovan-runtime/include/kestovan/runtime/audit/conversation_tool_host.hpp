#pragma once
// The host side of the conversation-only decision: the manifest overrides, the host-gate
// switch, whether the recent transcript shows tool use, the previous user message for the
// conversation latch, and the gate that hands all of it to the conversation detector.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::runtime::audit::conversation_tool_host {

using Metadata = std::map<std::string, nlohmann::json>;

// "suppress_tools_for_turn" when it is a JSON boolean.
std::optional<bool> manifest_suppress_tools_for_turn(const Metadata& metadata);
// "conversation_tool_gate" is the word off in any letter case.
bool manifest_conversation_tool_gate_off(const Metadata& metadata);
// Not switched off for the agent and TESSIK_HOST_CONVERSATION_TOOL_GATE on.
bool host_conversation_tool_gate_effective(const types::AgentManifest& manifest);
// Tool calls or results after the newest user message or between the two newest.
bool session_transcript_recent_tool_activity(std::span<const types::Message> messages);
// The previous user text for callers that already appended the new message, or not yet.
std::optional<std::string> prior_user_text_for_conversation_latch_after_append(const memory::Session& session);
std::optional<std::string> prior_user_text_for_conversation_latch_before_append(const memory::Session& session);

// The detector's pairs: the previous user text (trimmed, when not blank), then the message.
agent_loop::ChatPairs conversation_pairs(std::string_view user_message, std::optional<std::string_view> prior_user);
// True when the turn is conversation-only.
bool conversation_only_planner_gate(std::string_view user_message, std::optional<std::string_view> prior_user,
                                    const types::AgentManifest& manifest,
                                    std::optional<std::int64_t> last_tool_activity_unix_ms, bool recent_tool_activity);

// The gates the agent loops are given. The conversation detector is not in this build: the
// manifest override alone makes a turn conversation-only.
class ConversationToolHost final : public agent_loop::ConversationGates {
 public:
  bool session_transcript_recent_tool_activity(std::span<const types::Message> messages) const override;
  bool conversation_suppress_tools_gated(const agent_loop::ChatPairs& pairs, std::optional<bool> manifest_override,
                                         bool has_last_tool_activity, std::int64_t last_tool_activity_unix_ms,
                                         bool recent_tool_activity) const override;
  bool conversation_only_planner_gate(std::string_view user_message, std::optional<std::string_view> prior_user,
                                      const types::AgentManifest& manifest, const memory::Session& session,
                                      bool recent_tool_activity) const override;
  bool host_conversation_tool_gate_effective(const types::AgentManifest& manifest) const override;
  std::optional<std::string> prior_user_text_before_append(const memory::Session& session) const override;
  std::optional<std::string> prior_user_text_after_append(const memory::Session& session) const override;
};

// The process's one instance, for the kernel to hand to the loops.
const ConversationToolHost& conversation_gates();

}  // namespace kestovan::runtime::audit::conversation_tool_host
