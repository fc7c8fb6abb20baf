#pragma once
// Bodies of the two inbound webhooks: /hooks/wake publishes a wake event, /hooks/agent runs
// one agent turn. The routes read and validate a body before acting on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

enum class WakeMode : std::uint8_t { Now, NextHeartbeat };

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::WakeMode> {
  using E = kestovan::types::WakeMode;
  static constexpr std::array<EnumName<E>, 2> names = {{
      {E::Now, "now"},
      {E::NextHeartbeat, "next_heartbeat"},
  }};
};

namespace kestovan::types {

inline std::string_view to_string(WakeMode m) { return base::enum_to_string(m); }

namespace webhook {
// Byte limits, although the messages say "chars".
inline constexpr std::size_t kMaxWakeTextBytes = 4096;
inline constexpr std::size_t kMaxAgentMessageBytes = 16384;
inline constexpr std::uint64_t kMinTimeoutSecs = 10;
inline constexpr std::uint64_t kMaxTimeoutSecs = 600;
inline constexpr std::size_t kMaxChannelNameBytes = 64;
}  // namespace webhook

struct WakePayload {
  std::string text;
  WakeMode mode = WakeMode::Now;

  std::expected<void, std::string> validate() const;

  static constexpr std::string_view record_name = "WakePayload";
  static constexpr auto fields =
      base::record_fields(base::field("text", &WakePayload::text).required(), base::field("mode", &WakePayload::mode));
};

struct AgentHookPayload {
  std::string message;
  std::optional<std::string> agent;  // agent id or name; absent: the route chooses
  bool deliver = false;
  std::optional<std::string> channel;
  std::optional<std::string> model;
  std::uint64_t timeout_secs = 120;

  std::expected<void, std::string> validate() const;

  static constexpr std::string_view record_name = "AgentHookPayload";
  static constexpr auto fields = base::record_fields(
      base::field("message", &AgentHookPayload::message).required(), base::field("agent", &AgentHookPayload::agent),
      base::field("deliver", &AgentHookPayload::deliver), base::field("channel", &AgentHookPayload::channel),
      base::field("model", &AgentHookPayload::model), base::field("timeout_secs", &AgentHookPayload::timeout_secs));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in webhook.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::WakePayload);
KESTOVAN_EXTERN_RECORD(kestovan::types::AgentHookPayload);
