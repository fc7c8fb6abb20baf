#pragma once
// An agent's life-cycle state, permission mode, look-and-voice record, the session label
// and the hook points of a turn.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::types {

enum class AgentState : std::uint8_t { Created, Running, Suspended, Terminated, Crashed };

// How much an agent may act: no tools, a fixed read-only set, or everything it has.
enum class AgentMode : std::uint8_t { Observe, Assist, Full };

// Hook points of an agent turn; handlers are kept per event in registration order.
enum class HookEvent : std::uint8_t { BeforeToolCall, AfterToolCall, BeforePromptBuild, AgentLoopEnd };

// "Created", "Running", ... as agent lists and logs show them.
std::string_view display_name(AgentState s);
std::string_view debug_name(HookEvent e);

// A validated session label: 1 to 128 bytes after trimming, letters, digits, spaces, "-"
// and "_" only. Only `create` makes one.
class SessionLabel {
 public:
  static std::expected<SessionLabel, DuskwellError> create(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const SessionLabel&, const SessionLabel&) = default;

 private:
  explicit SessionLabel(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct AgentIdentity {
  std::optional<std::string> emoji;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  std::optional<std::string> archetype;
  std::optional<std::string> vibe;
  std::optional<std::string> greeting_style;

  friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;

  static constexpr std::string_view record_name = "AgentIdentity";
  static constexpr auto fields = base::record_fields(
      base::field("emoji", &AgentIdentity::emoji), base::field("avatar_url", &AgentIdentity::avatar_url),
      base::field("color", &AgentIdentity::color), base::field("archetype", &AgentIdentity::archetype),
      base::field("vibe", &AgentIdentity::vibe), base::field("greeting_style", &AgentIdentity::greeting_style));
};

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::AgentState> {
  using E = types::AgentState;
  static constexpr std::array<EnumName<E>, 5> names = {{
      {E::Created, "created"},
      {E::Running, "running"},
      {E::Suspended, "suspended"},
      {E::Terminated, "terminated"},
      {E::Crashed, "crashed"},
  }};
};

template <>
struct EnumNames<types::AgentMode> {
  using E = types::AgentMode;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Observe, "observe"},
      {E::Assist, "assist"},
      {E::Full, "full"},
  }};
};

}  // namespace kestovan::base

// Readers and writers compiled once, in agent_state.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::AgentIdentity);
