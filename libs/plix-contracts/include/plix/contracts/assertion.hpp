#pragma once
// Assertions of a mission: what must hold, how it is checked and where it stands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "plix/contracts/feature.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

enum class AssertionState : std::uint8_t { Pending, Passed, Failed, Blocked };

struct Assertion {
  AssertionId assertion_id;
  std::string description;
  std::vector<VerificationStep> verification_steps;
  AssertionState state = AssertionState::Pending;
  std::optional<std::string> milestone;
  std::uint32_t failed_count = 0;
  static constexpr std::string_view record_name = "Assertion";
  static constexpr auto fields = base::record_fields(base::field("assertion_id", &Assertion::assertion_id).required(),
                                                     base::field("description", &Assertion::description).required(),
                                                     base::field("verification_steps", &Assertion::verification_steps),
                                                     base::field("state", &Assertion::state).required(),
                                                     base::field("milestone", &Assertion::milestone).omit_if_absent(),
                                                     base::field("failed_count", &Assertion::failed_count));
  friend bool operator==(const Assertion&, const Assertion&) = default;
};

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct EnumNames<plix::contracts::AssertionState> {
  using S = plix::contracts::AssertionState;
  static constexpr std::array<EnumName<S>, 4> names = {
      {{S::Pending, "pending"}, {S::Passed, "passed"}, {S::Failed, "failed"}, {S::Blocked, "blocked"}}};
};
template <>
struct Codec<plix::contracts::AssertionState> : LenientEnumCodec<plix::contracts::AssertionState> {};
template <>
struct Codec<plix::contracts::Assertion> : JsonRecordCodec<plix::contracts::Assertion> {};
}  // namespace kestovan::base

KESTOVAN_EXTERN_RECORD(plix::contracts::Assertion);
