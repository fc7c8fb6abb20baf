#include "kestovan/runtime/audit/conversation_tool_host.hpp"

#include <algorithm>
#include <cstdlib>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/planner_request.hpp"
#include "tessik/provider_api/conversation_detection.hpp"

namespace kestovan::runtime::audit::conversation_tool_host {

namespace {

using types::ContentBlock;
using types::Role;

bool shows_tool_activity(const types::Message& m) {
  if (const auto* blocks = std::get_if<types::MessageContent::Blocks>(&m.content.value)) {
    for (const auto& b : *blocks)
      if (b.get_if<ContentBlock::ToolUse>() || b.get_if<ContentBlock::ToolResult>()) return true;
    return false;
  }
  const std::string lower = base::ascii_lower(std::get<std::string>(m.content.value));
  for (std::string_view marker : {"[tool_use", "tool_use_id", "\"type\":\"tool_use\"", "tool_result"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::optional<std::string> non_blank_body(const types::Message& m) {
  std::string body = agent_loop::infer_message_body(m);
  if (base::utf8::trim(body).empty()) return std::nullopt;
  return body;
}

// The detector's decision over role and content pairs.
bool suppress_tools_gated(const agent_loop::ChatPairs& pairs, std::optional<bool> manifest_override,
                          bool has_last_tool_activity, std::int64_t last_tool_activity_unix_ms,
                          bool recent_tool_activity) {
  // The detector reads only user, assistant and tool messages and passes over every other
  // role, so the system prompt (tens of kilobytes) is not copied for it.
  std::vector<tessik::provider_api::ChatMessage> messages;
  messages.reserve(pairs.size());
  for (const auto& [role, content] : pairs)
    if (base::ascii_iequals(role, "user") || base::ascii_iequals(role, "assistant") ||
        base::ascii_iequals(role, "tool"))
      messages.push_back({role, content});
  std::optional<std::uint64_t> last;
  if (has_last_tool_activity) last = static_cast<std::uint64_t>(std::max<std::int64_t>(last_tool_activity_unix_ms, 0));
  return tessik::provider_api::conversation_suppress_tools_gated(messages, manifest_override, last,
                                                                 recent_tool_activity);
}

}  // namespace

std::optional<bool> manifest_suppress_tools_for_turn(const Metadata& metadata) {
  auto it = metadata.find("suppress_tools_for_turn");
  if (it == metadata.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

bool manifest_conversation_tool_gate_off(const Metadata& metadata) {
  auto it = metadata.find("conversation_tool_gate");
  if (it == metadata.end() || !it->second.is_string()) return false;
  return base::ascii_iequals(it->second.get_ref<const std::string&>(), "off");
}

bool host_conversation_tool_gate_effective(const types::AgentManifest& manifest) {
  if (manifest_conversation_tool_gate_off(manifest.metadata)) return false;
  const char* raw = std::getenv("TESSIK_HOST_CONVERSATION_TOOL_GATE");
  if (!raw || !base::utf8::is_valid(raw)) return false;
  const std::string v = base::ascii_lower(base::utf8::trim(raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool session_transcript_recent_tool_activity(std::span<const types::Message> messages) {
  int users = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == Role::User) {
      if (++users == 2) return false;
      continue;
    }
    if (shows_tool_activity(*it)) return true;
  }
  return false;
}

std::optional<std::string> prior_user_text_for_conversation_latch_after_append(const memory::Session& session) {
  bool skipped = false;
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != Role::User) continue;
    if (!skipped) {
      skipped = true;
      continue;
    }
    if (auto body = non_blank_body(*it)) return body;
  }
  return std::nullopt;
}

std::optional<std::string> prior_user_text_for_conversation_latch_before_append(const memory::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it)
    if (it->role == Role::User) return non_blank_body(*it);
  return std::nullopt;
}

agent_loop::ChatPairs conversation_pairs(std::string_view user_message, std::optional<std::string_view> prior_user) {
  agent_loop::ChatPairs pairs;
  if (prior_user) {
    const std::string_view trimmed = base::utf8::trim(*prior_user);
    if (!trimmed.empty()) pairs.emplace_back("user", std::string(trimmed));
  }
  pairs.emplace_back("user", std::string(user_message));
  return pairs;
}

bool conversation_only_planner_gate(std::string_view user_message, std::optional<std::string_view> prior_user,
                                    const types::AgentManifest& manifest,
                                    std::optional<std::int64_t> last_tool_activity_unix_ms, bool recent_tool_activity) {
  const auto override_value = manifest_suppress_tools_for_turn(manifest.metadata);
  const auto pairs = conversation_pairs(user_message, prior_user);
  return ConversationToolHost().conversation_suppress_tools_gated(
      pairs, override_value, last_tool_activity_unix_ms.has_value(), last_tool_activity_unix_ms.value_or(0),
      recent_tool_activity);
}

bool ConversationToolHost::session_transcript_recent_tool_activity(std::span<const types::Message> messages) const {
  return conversation_tool_host::session_transcript_recent_tool_activity(messages);
}

bool ConversationToolHost::conversation_suppress_tools_gated(const agent_loop::ChatPairs& pairs,
                                                             std::optional<bool> manifest_override,
                                                             bool has_last_tool_activity,
                                                             std::int64_t last_tool_activity_unix_ms,
                                                             bool recent_tool_activity) const {
  return suppress_tools_gated(pairs, manifest_override, has_last_tool_activity, last_tool_activity_unix_ms,
                              recent_tool_activity);
}

bool ConversationToolHost::conversation_only_planner_gate(std::string_view user_message,
                                                          std::optional<std::string_view> prior_user,
                                                          const types::AgentManifest& manifest,
                                                          const memory::Session& session,
                                                          bool recent_tool_activity) const {
  return conversation_tool_host::conversation_only_planner_gate(
      user_message, prior_user, manifest, session.last_tool_activity_unix_ms, recent_tool_activity);
}

bool ConversationToolHost::host_conversation_tool_gate_effective(const types::AgentManifest& manifest) const {
  return conversation_tool_host::host_conversation_tool_gate_effective(manifest);
}

std::optional<std::string> ConversationToolHost::prior_user_text_before_append(const memory::Session& session) const {
  return prior_user_text_for_conversation_latch_before_append(session);
}

std::optional<std::string> ConversationToolHost::prior_user_text_after_append(const memory::Session& session) const {
  return prior_user_text_for_conversation_latch_after_append(session);
}

const ConversationToolHost& conversation_gates() {
  static const ConversationToolHost gates;
  return gates;
}

}  // namespace kestovan::runtime::audit::conversation_tool_host
