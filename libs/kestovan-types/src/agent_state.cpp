#include "kestovan/types/agent_state.hpp"

#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

std::string_view display_name(AgentState s) {
  switch (s) {
    case AgentState::Created:
      return "Created";
    case AgentState::Running:
      return "Running";
    case AgentState::Suspended:
      return "Suspended";
    case AgentState::Terminated:
      return "Terminated";
    case AgentState::Crashed:
      return "Crashed";
  }
  return "?";
}

std::string_view debug_name(HookEvent e) {
  switch (e) {
    case HookEvent::BeforeToolCall:
      return "BeforeToolCall";
    case HookEvent::AfterToolCall:
      return "AfterToolCall";
    case HookEvent::BeforePromptBuild:
      return "BeforePromptBuild";
    case HookEvent::AgentLoopEnd:
      return "AgentLoopEnd";
  }
  return "?";
}

std::expected<SessionLabel, DuskwellError> SessionLabel::create(std::string_view text) {
  std::string_view trimmed = base::utf8::trim(text);
  if (trimmed.empty() || trimmed.size() > 128)
    return std::unexpected(DuskwellError::InvalidInput("Session label must be 1-128 chars"));
  for (std::size_t pos = 0; pos < trimmed.size();) {
    std::size_t start = pos;
    char32_t cp = base::utf8::decode(trimmed, pos);
    // An invalid byte decodes as U+FFFD, which is no letter, so it is rejected too.
    bool ok = cp == U' ' || cp == U'-' || cp == U'_' || base::utf8::is_alphanumeric(cp);
    if (!ok || pos == start)
      return std::unexpected(DuskwellError::InvalidInput("Session label contains invalid chars"));
  }
  return SessionLabel(std::string(trimmed));
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AgentIdentity);
