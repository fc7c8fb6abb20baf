#pragma once
// How current the repository context is, and what must happen before a program runs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

enum class ContextFreshness : std::uint8_t { Fresh, Stale, Unknown };
enum class ImpactDecision : std::uint8_t { AllowExecute, RequireImpactFirst, BlockUntilFresh };
enum class RepoIntelToolClass : std::uint8_t { Query, Context, Impact, DetectChanges, Cypher };
enum class RepoIntelCapabilityState : std::uint8_t { Ready, Degraded, Absent };

// What the connected MCP servers offer for repository intelligence. Written only through the
// value form, so its keys come out sorted.
struct RepoIntelCapabilityProfile {
  std::uint32_t schema_version = 1;
  RepoIntelCapabilityState state = RepoIntelCapabilityState::Absent;
  std::vector<RepoIntelToolClass> classes_present;
  std::optional<std::string> note;
  static constexpr std::string_view record_name = "RepoIntelCapabilityProfile";
  static constexpr auto fields =
      base::record_fields(base::field("schema_version", &RepoIntelCapabilityProfile::schema_version),
                          base::field("state", &RepoIntelCapabilityProfile::state),
                          base::field("classes_present", &RepoIntelCapabilityProfile::classes_present),
                          base::field("note", &RepoIntelCapabilityProfile::note).omit_if_absent());
  friend bool operator==(const RepoIntelCapabilityProfile&, const RepoIntelCapabilityProfile&) = default;
};

struct RecommendedToolStep {
  std::string tool;
  std::optional<std::string> reason;
  static constexpr std::string_view record_name = "RecommendedToolStep";
  static constexpr auto fields =
      base::record_fields(base::field("tool", &RecommendedToolStep::tool),
                          base::field("reason", &RecommendedToolStep::reason).omit_if_absent());
  friend bool operator==(const RecommendedToolStep&, const RecommendedToolStep&) = default;
};

struct RecommendedNextTools {
  std::uint32_t schema_version = 1;
  std::vector<RecommendedToolStep> steps;
  static constexpr std::string_view record_name = "RecommendedNextTools";
  static constexpr auto fields =
      base::record_fields(base::field("schema_version", &RecommendedNextTools::schema_version),
                          base::field("steps", &RecommendedNextTools::steps));
  friend bool operator==(const RecommendedNextTools&, const RecommendedNextTools&) = default;
};

// The Plix toolchain's default order: validate, compile, compare IRs, run. A fresh value each call.
RecommendedNextTools golden_default_chain();

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct EnumNames<plix::contracts::ContextFreshness> {
  using F = plix::contracts::ContextFreshness;
  static constexpr std::array<EnumName<F>, 3> names = {
      {{F::Fresh, "fresh"}, {F::Stale, "stale"}, {F::Unknown, "unknown"}}};
};
template <>
struct Codec<plix::contracts::ContextFreshness> : LenientEnumCodec<plix::contracts::ContextFreshness> {};
template <>
struct EnumNames<plix::contracts::ImpactDecision> {
  using D = plix::contracts::ImpactDecision;
  static constexpr std::array<EnumName<D>, 3> names = {{{D::AllowExecute, "allow_execute"},
                                                        {D::RequireImpactFirst, "require_impact_first"},
                                                        {D::BlockUntilFresh, "block_until_fresh"}}};
};
template <>
struct Codec<plix::contracts::ImpactDecision> : LenientEnumCodec<plix::contracts::ImpactDecision> {};
template <>
struct EnumNames<plix::contracts::RepoIntelToolClass> {
  using C = plix::contracts::RepoIntelToolClass;
  static constexpr std::array<EnumName<C>, 5> names = {{{C::Query, "query"},
                                                        {C::Context, "context"},
                                                        {C::Impact, "impact"},
                                                        {C::DetectChanges, "detect_changes"},
                                                        {C::Cypher, "cypher"}}};
};
template <>
struct Codec<plix::contracts::RepoIntelToolClass> : LenientEnumCodec<plix::contracts::RepoIntelToolClass> {};
template <>
struct EnumNames<plix::contracts::RepoIntelCapabilityState> {
  using S = plix::contracts::RepoIntelCapabilityState;
  static constexpr std::array<EnumName<S>, 3> names = {
      {{S::Ready, "ready"}, {S::Degraded, "degraded"}, {S::Absent, "absent"}}};
};
template <>
struct Codec<plix::contracts::RepoIntelCapabilityState> : LenientEnumCodec<plix::contracts::RepoIntelCapabilityState> {
};
template <>
struct Codec<plix::contracts::RepoIntelCapabilityProfile>
    : JsonRecordCodec<plix::contracts::RepoIntelCapabilityProfile> {};
template <>
struct Codec<plix::contracts::RecommendedToolStep> : JsonRecordCodec<plix::contracts::RecommendedToolStep> {};
template <>
struct Codec<plix::contracts::RecommendedNextTools> : JsonRecordCodec<plix::contracts::RecommendedNextTools> {};
}  // namespace kestovan::base
