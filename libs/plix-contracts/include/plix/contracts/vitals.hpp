#pragma once
// The vitals of one model output: a gate, a phase label, a trust score and what it came from.

#include <array>
#include <cstdint>
#include <string>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

enum class VitalsGate : std::uint8_t { Pass, Warn, Fail };

struct CognitiveVitals {
  VitalsGate gate = VitalsGate::Pass;
  std::string phase;
  float trust = 0;
  float mean_logprob = 0;
  float entropy = 0;
  std::uint32_t sample_tokens = 0;
  static constexpr std::string_view record_name = "CognitiveVitals";
  static constexpr auto fields = base::record_fields(
      base::field("gate", &CognitiveVitals::gate).required(), base::field("phase", &CognitiveVitals::phase).required(),
      base::field("trust", &CognitiveVitals::trust)
          .required()
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("mean_logprob", &CognitiveVitals::mean_logprob)
          .required()
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("entropy", &CognitiveVitals::entropy)
          .required()
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("sample_tokens", &CognitiveVitals::sample_tokens).required());
  friend bool operator==(const CognitiveVitals&, const CognitiveVitals&) = default;
};

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct EnumNames<plix::contracts::VitalsGate> {
  using G = plix::contracts::VitalsGate;
  static constexpr std::array<EnumName<G>, 3> names = {{{G::Pass, "pass"}, {G::Warn, "warn"}, {G::Fail, "fail"}}};
};
template <>
struct Codec<plix::contracts::VitalsGate> : LenientEnumCodec<plix::contracts::VitalsGate> {};
template <>
struct Codec<plix::contracts::CognitiveVitals> : JsonRecordCodec<plix::contracts::CognitiveVitals> {};
}  // namespace kestovan::base
