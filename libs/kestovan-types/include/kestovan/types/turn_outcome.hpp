#pragma once
// A coarse outcome reported beside a turn's reply, so clients can tell a real answer from
// a runtime placeholder, a provider failure or a deliberately silent turn.

#include <array>
#include <cstdint>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

enum class TurnOutcome : std::uint8_t { Completed, EmptyModel, ProviderError, UserSilent };

// `text` is the final reply with reasoning markup removed. Never fails.
TurnOutcome classify_turn_outcome(std::string_view text, bool silent);

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::TurnOutcome> {
  using E = types::TurnOutcome;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::Completed, "completed"},
      {E::EmptyModel, "empty_model"},
      {E::ProviderError, "provider_error"},
      {E::UserSilent, "user_silent"},
  }};
};

}  // namespace kestovan::base
