#pragma once
// Recorded execution steps and the verdict on a whole trajectory.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "plix/contracts/repo_intel.hpp"
#include "plix/contracts/vitals.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

enum class TrajectoryOutcome : std::uint8_t { Success, PartialSuccess, Failure, Aborted };

// "PartialSuccess".
std::string trajectory_outcome_name(TrajectoryOutcome outcome);

struct TrajectoryStep {
  std::string step_id;
  std::int64_t timestamp_ms = 0;
  std::string adapter;
  std::string operation;
  std::optional<std::string> inputs_preview;
  std::optional<std::string> outputs_preview;
  std::uint64_t duration_ms = 0;
  bool success = false;
  std::optional<std::string> error;
  std::optional<CognitiveVitals> vitals;
  std::optional<ContextFreshness> freshness_at_step;
  std::optional<nlohmann::json> frame_vars;
  std::optional<nlohmann::json> tool_telemetry;
  static constexpr std::string_view record_name = "TrajectoryStep";
  static constexpr auto fields =
      base::record_fields(base::field("step_id", &TrajectoryStep::step_id).required(),
                          base::field("timestamp_ms", &TrajectoryStep::timestamp_ms).required(),
                          base::field("adapter", &TrajectoryStep::adapter).required(),
                          base::field("operation", &TrajectoryStep::operation).required(),
                          base::field("inputs_preview", &TrajectoryStep::inputs_preview),
                          base::field("outputs_preview", &TrajectoryStep::outputs_preview),
                          base::field("duration_ms", &TrajectoryStep::duration_ms).required(),
                          base::field("success", &TrajectoryStep::success).required(),
                          base::field("error", &TrajectoryStep::error), base::field("vitals", &TrajectoryStep::vitals),
                          base::field("freshness_at_step", &TrajectoryStep::freshness_at_step),
                          base::field("frame_vars", &TrajectoryStep::frame_vars).omit_if_absent(),
                          base::field("tool_telemetry", &TrajectoryStep::tool_telemetry).omit_if_absent());
  friend bool operator==(const TrajectoryStep&, const TrajectoryStep&) = default;
};

// One trajectory step reduced to what procedure learning needs (in memory only).
struct ExperienceEvent {
  std::string step_id;
  std::int64_t timestamp_ms = 0;
  std::string adapter;
  std::string operation;
  std::optional<std::string> inputs_preview;
  std::optional<std::string> outputs_preview;
  std::uint64_t duration_ms = 0;
  bool success = false;
  std::optional<std::string> error;
  std::optional<CognitiveVitals> vitals;
  ContextFreshness freshness_at_step = ContextFreshness::Unknown;
  friend bool operator==(const ExperienceEvent&, const ExperienceEvent&) = default;

  // Every field but the frame variables and telemetry; a step without a freshness gives
  // `unknown`, the value that says freshness cannot be told.
  static ExperienceEvent from_step(const TrajectoryStep& step);
};

// The description of one improvement proposal; the proposed text travels beside it.
struct ProposalEnvelope {
  std::uint32_t schema_version = 1;
  std::string original_hash;
  std::string proposed_hash;  // lower-case hexadecimal SHA-256 of the proposed text
  std::string kind;
  std::string rationale;
  ContextFreshness freshness_at_proposal = ContextFreshness::Unknown;
  ImpactDecision impact_decision = ImpactDecision::AllowExecute;
  static constexpr std::string_view record_name = "ProposalEnvelope";
  static constexpr auto fields =
      base::record_fields(base::field("schema_version", &ProposalEnvelope::schema_version).required(),
                          base::field("original_hash", &ProposalEnvelope::original_hash).required(),
                          base::field("proposed_hash", &ProposalEnvelope::proposed_hash).required(),
                          base::field("kind", &ProposalEnvelope::kind).required(),
                          base::field("rationale", &ProposalEnvelope::rationale).required(),
                          base::field("freshness_at_proposal", &ProposalEnvelope::freshness_at_proposal).required(),
                          base::field("impact_decision", &ProposalEnvelope::impact_decision).required());
  friend bool operator==(const ProposalEnvelope&, const ProposalEnvelope&) = default;
};

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct Codec<plix::contracts::ProposalEnvelope> : JsonRecordCodec<plix::contracts::ProposalEnvelope> {};
template <>
struct EnumNames<plix::contracts::TrajectoryOutcome> {
  using O = plix::contracts::TrajectoryOutcome;
  static constexpr std::array<EnumName<O>, 4> names = {{{O::Success, "success"},
                                                        {O::PartialSuccess, "partial_success"},
                                                        {O::Failure, "failure"},
                                                        {O::Aborted, "aborted"}}};
};
template <>
struct Codec<plix::contracts::TrajectoryOutcome> : LenientEnumCodec<plix::contracts::TrajectoryOutcome> {};
template <>
struct Codec<plix::contracts::TrajectoryStep> : JsonRecordCodec<plix::contracts::TrajectoryStep> {};
}  // namespace kestovan::base

KESTOVAN_EXTERN_RECORD(plix::contracts::TrajectoryStep);
