#pragma once
// How current the repository context is, and what must happen before a program runs.

#include <array>
#include <cstdint>

#include "kestovan/base/record.hpp"
#include "plix/contracts/forms.hpp"

namespace plix::contracts {

enum class ContextFreshness : std::uint8_t { Fresh, Stale, Unknown };
enum class ImpactDecision : std::uint8_t { AllowExecute, RequireImpactFirst, BlockUntilFresh };

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct EnumNames<plix::contracts::ContextFreshness> {
  using F = plix::contracts::ContextFreshness;
  static constexpr std::array<EnumName<F>, 3> names = {
      {{F::Fresh, "fresh"}, {F::Stale, "stale"}, {F::Unknown, "unknown"}}};
};
template <>
struct Codec<plix::contracts::ContextFreshness> : plix::contracts::LenientEnumCodec<plix::contracts::ContextFreshness> {
};
template <>
struct EnumNames<plix::contracts::ImpactDecision> {
  using D = plix::contracts::ImpactDecision;
  static constexpr std::array<EnumName<D>, 3> names = {{{D::AllowExecute, "allow_execute"},
                                                        {D::RequireImpactFirst, "require_impact_first"},
                                                        {D::BlockUntilFresh, "block_until_fresh"}}};
};
template <>
struct Codec<plix::contracts::ImpactDecision> : plix::contracts::LenientEnumCodec<plix::contracts::ImpactDecision> {};
}  // namespace kestovan::base
