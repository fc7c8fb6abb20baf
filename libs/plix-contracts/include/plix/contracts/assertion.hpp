#pragma once
// Assertions of a mission: their state.

#include <array>
#include <cstdint>

#include "kestovan/base/record.hpp"
#include "plix/contracts/forms.hpp"

namespace plix::contracts {

enum class AssertionState : std::uint8_t { Pending, Passed, Failed, Blocked };

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct EnumNames<plix::contracts::AssertionState> {
  using S = plix::contracts::AssertionState;
  static constexpr std::array<EnumName<S>, 4> names = {
      {{S::Pending, "pending"}, {S::Passed, "passed"}, {S::Failed, "failed"}, {S::Blocked, "blocked"}}};
};
template <>
struct Codec<plix::contracts::AssertionState> : plix::contracts::LenientEnumCodec<plix::contracts::AssertionState> {};
}  // namespace kestovan::base
