#pragma once
// Adaptive eco: the turn-by-turn choice of the prompt-compression mode. Its configuration
// section, the per-turn decision snapshot, the counterfactual receipt, the usage-ledger
// records and reports, the hysteresis state, and the confidence score of a decision.
// Modes are mode names as strings ("off", "balanced", "aggressive").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::types {

// The `adaptive_eco` section of config.toml.
struct AdaptiveEcoConfig {
  bool enabled = false;
  bool enforce = false;  // false: decisions are only recorded (shadow)
  std::uint32_t enforce_min_consecutive_turns = 2;
  bool allow_aggressive_on_structured = false;
  float semantic_floor = 0.82f;
  bool circuit_breaker_enabled = true;
  std::uint32_t circuit_breaker_window = 12;
  std::uint32_t circuit_breaker_min_below_floor = 3;
  std::uint64_t post_circuit_cooldown_secs = 0;
  std::uint64_t min_secs_between_enforced_changes = 0;
  std::uint64_t provider_prompt_cache_ttl_secs = 300;
  bool cache_ttl_dampens_raises = true;
  std::uint32_t circuit_breaker_extra_window_when_prompt_cache = 6;

  // Brings every field into its working range after loading (0 where 0 makes no sense
  // becomes the default, upper bounds cap runaway values). Reports nothing.
  void clamp_bounds();

  static constexpr std::string_view record_name = "AdaptiveEcoConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &AdaptiveEcoConfig::enabled), base::field("enforce", &AdaptiveEcoConfig::enforce),
      base::field("enforce_min_consecutive_turns", &AdaptiveEcoConfig::enforce_min_consecutive_turns),
      base::field("allow_aggressive_on_structured", &AdaptiveEcoConfig::allow_aggressive_on_structured),
      base::field("semantic_floor", &AdaptiveEcoConfig::semantic_floor),
      base::field("circuit_breaker_enabled", &AdaptiveEcoConfig::circuit_breaker_enabled),
      base::field("circuit_breaker_window", &AdaptiveEcoConfig::circuit_breaker_window),
      base::field("circuit_breaker_min_below_floor", &AdaptiveEcoConfig::circuit_breaker_min_below_floor),
      base::field("post_circuit_cooldown_secs", &AdaptiveEcoConfig::post_circuit_cooldown_secs),
      base::field("min_secs_between_enforced_changes", &AdaptiveEcoConfig::min_secs_between_enforced_changes),
      base::field("provider_prompt_cache_ttl_secs", &AdaptiveEcoConfig::provider_prompt_cache_ttl_secs),
      base::field("cache_ttl_dampens_raises", &AdaptiveEcoConfig::cache_ttl_dampens_raises),
      base::field("circuit_breaker_extra_window_when_prompt_cache",
                  &AdaptiveEcoConfig::circuit_breaker_extra_window_when_prompt_cache));
};

// One turn's decision, carried in the turn's manifest metadata under "adaptive_eco".
struct AdaptiveEcoTurnSnapshot {
  std::string effective_mode;
  std::string recommended_mode;
  std::optional<std::string> base_mode_before_circuit;
  bool circuit_breaker_tripped = false;
  bool hysteresis_blocked = false;
  std::vector<std::string> reason_codes;
  std::string provider;
  std::string model;
  std::string cache_capability;  // e.g. "explicit_prompt_cache", "none_local", "unknown"
  std::optional<double> input_price_per_million;
  bool shadow_only = false;
  bool enforce = false;
  std::optional<std::string> content_recommendation;
  std::optional<float> content_recommendation_confidence;
  std::optional<std::string> compression_profile_id;
  std::optional<std::uint64_t> cache_effective_ttl_secs;
  std::optional<std::uint32_t> cache_prompt_streak;

  static constexpr std::string_view record_name = "AdaptiveEcoTurnSnapshot";
  static constexpr auto fields = base::record_fields(
      base::field("effective_mode", &AdaptiveEcoTurnSnapshot::effective_mode).required(),
      base::field("recommended_mode", &AdaptiveEcoTurnSnapshot::recommended_mode).required(),
      base::field("base_mode_before_circuit", &AdaptiveEcoTurnSnapshot::base_mode_before_circuit).omit_if_absent(),
      base::field("circuit_breaker_tripped", &AdaptiveEcoTurnSnapshot::circuit_breaker_tripped),
      base::field("hysteresis_blocked", &AdaptiveEcoTurnSnapshot::hysteresis_blocked),
      base::field("reason_codes", &AdaptiveEcoTurnSnapshot::reason_codes).required(),
      base::field("provider", &AdaptiveEcoTurnSnapshot::provider).required(),
      base::field("model", &AdaptiveEcoTurnSnapshot::model).required(),
      base::field("cache_capability", &AdaptiveEcoTurnSnapshot::cache_capability).required(),
      base::field("input_price_per_million", &AdaptiveEcoTurnSnapshot::input_price_per_million),
      base::field("shadow_only", &AdaptiveEcoTurnSnapshot::shadow_only).required(),
      base::field("enforce", &AdaptiveEcoTurnSnapshot::enforce).required(),
      base::field("content_recommendation", &AdaptiveEcoTurnSnapshot::content_recommendation).omit_if_absent(),
      base::field("content_recommendation_confidence", &AdaptiveEcoTurnSnapshot::content_recommendation_confidence)
          .omit_if_absent(),
      base::field("compression_profile_id", &AdaptiveEcoTurnSnapshot::compression_profile_id).omit_if_absent(),
      base::field("cache_effective_ttl_secs", &AdaptiveEcoTurnSnapshot::cache_effective_ttl_secs).omit_if_absent(),
      base::field("cache_prompt_streak", &AdaptiveEcoTurnSnapshot::cache_prompt_streak).omit_if_absent());
};

// What the compression modes would have saved on the turn. Written only.
struct EcoCounterfactualReceipt {
  std::string applied_mode;
  std::uint64_t original_tokens_est = 0;
  std::uint64_t applied_compressed_tokens_est = 0;
  std::uint64_t vs_off_tokens_saved = 0;
  std::uint8_t vs_off_savings_pct = 0;
  std::optional<std::string> recommended_mode;
  std::optional<std::uint64_t> recommended_compressed_tokens_est;
  std::optional<std::int64_t> tokens_saved_delta_recommended_minus_applied;
  std::optional<std::uint64_t> balanced_compressed_tokens_est;
  std::optional<std::uint64_t> aggressive_extra_tokens_saved_vs_balanced;

  static constexpr std::string_view record_name = "EcoCounterfactualReceipt";
  static constexpr auto fields = base::record_fields(
      base::field("applied_mode", &EcoCounterfactualReceipt::applied_mode),
      base::field("original_tokens_est", &EcoCounterfactualReceipt::original_tokens_est),
      base::field("applied_compressed_tokens_est", &EcoCounterfactualReceipt::applied_compressed_tokens_est),
      base::field("vs_off_tokens_saved", &EcoCounterfactualReceipt::vs_off_tokens_saved),
      base::field("vs_off_savings_pct", &EcoCounterfactualReceipt::vs_off_savings_pct),
      base::field("recommended_mode", &EcoCounterfactualReceipt::recommended_mode).omit_if_absent(),
      base::field("recommended_compressed_tokens_est", &EcoCounterfactualReceipt::recommended_compressed_tokens_est)
          .omit_if_absent(),
      base::field("tokens_saved_delta_recommended_minus_applied",
                  &EcoCounterfactualReceipt::tokens_saved_delta_recommended_minus_applied)
          .omit_if_absent(),
      base::field("balanced_compressed_tokens_est", &EcoCounterfactualReceipt::balanced_compressed_tokens_est)
          .omit_if_absent(),
      base::field("aggressive_extra_tokens_saved_vs_balanced",
                  &EcoCounterfactualReceipt::aggressive_extra_tokens_saved_vs_balanced)
          .omit_if_absent());
};

// One decision as the usage ledger stores it (one row; the ledger maps the columns).
struct AdaptiveEcoUsageRecord {
  AgentId agent_id;
  std::string effective_mode;
  std::string recommended_mode;
  std::optional<std::string> base_mode_before_circuit;
  bool circuit_breaker_tripped = false;
  bool hysteresis_blocked = false;
  bool shadow_only = false;
  bool enforce = false;
  std::string provider;
  std::string model;
  std::string cache_capability;
  std::optional<double> input_price_per_million;
  std::vector<std::string> reason_codes;
  std::optional<float> semantic_preservation_score;
  std::optional<float> adaptive_confidence;
  std::optional<EcoCounterfactualReceipt> counterfactual;
};

struct AdaptiveEcoUsageSummary {
  std::string window;
  std::uint64_t events = 0;
  std::uint64_t shadow_mismatch_turns = 0;
  std::uint64_t circuit_breaker_trips = 0;
  std::uint64_t hysteresis_blocks = 0;

  static constexpr std::string_view record_name = "AdaptiveEcoUsageSummary";
  static constexpr auto fields = base::record_fields(
      base::field("window", &AdaptiveEcoUsageSummary::window), base::field("events", &AdaptiveEcoUsageSummary::events),
      base::field("shadow_mismatch_turns", &AdaptiveEcoUsageSummary::shadow_mismatch_turns),
      base::field("circuit_breaker_trips", &AdaptiveEcoUsageSummary::circuit_breaker_trips),
      base::field("hysteresis_blocks", &AdaptiveEcoUsageSummary::hysteresis_blocks));
};

struct AdaptiveEcoReplayReport {
  std::string window;
  std::uint64_t adaptive_eco_events = 0;
  std::uint64_t shadow_mismatch_turns = 0;
  double shadow_mismatch_rate = 0.0;
  std::uint64_t circuit_breaker_trips = 0;
  std::uint64_t hysteresis_blocks = 0;
  std::uint64_t eco_compression_turns = 0;
  std::optional<double> compression_semantic_p50;
  std::optional<double> compression_semantic_p95;
  std::optional<double> compression_semantic_mean;
  std::uint64_t effective_mode_flip_turns = 0;
  std::uint64_t effective_mode_transition_slots = 0;
  double effective_mode_flip_rate = 0.0;
  std::uint64_t adaptive_confidence_samples = 0;
  std::optional<double> adaptive_confidence_p50;
  std::optional<double> adaptive_confidence_p95;
  std::optional<double> adaptive_confidence_mean;
  std::uint64_t adaptive_confidence_bucket_low = 0;
  std::uint64_t adaptive_confidence_bucket_mid = 0;
  std::uint64_t adaptive_confidence_bucket_high = 0;

  static constexpr std::string_view record_name = "AdaptiveEcoReplayReport";
  static constexpr auto fields = base::record_fields(
      base::field("window", &AdaptiveEcoReplayReport::window),
      base::field("adaptive_eco_events", &AdaptiveEcoReplayReport::adaptive_eco_events),
      base::field("shadow_mismatch_turns", &AdaptiveEcoReplayReport::shadow_mismatch_turns),
      base::field("shadow_mismatch_rate", &AdaptiveEcoReplayReport::shadow_mismatch_rate),
      base::field("circuit_breaker_trips", &AdaptiveEcoReplayReport::circuit_breaker_trips),
      base::field("hysteresis_blocks", &AdaptiveEcoReplayReport::hysteresis_blocks),
      base::field("eco_compression_turns", &AdaptiveEcoReplayReport::eco_compression_turns),
      base::field("compression_semantic_p50", &AdaptiveEcoReplayReport::compression_semantic_p50),
      base::field("compression_semantic_p95", &AdaptiveEcoReplayReport::compression_semantic_p95),
      base::field("compression_semantic_mean", &AdaptiveEcoReplayReport::compression_semantic_mean),
      base::field("effective_mode_flip_turns", &AdaptiveEcoReplayReport::effective_mode_flip_turns),
      base::field("effective_mode_transition_slots", &AdaptiveEcoReplayReport::effective_mode_transition_slots),
      base::field("effective_mode_flip_rate", &AdaptiveEcoReplayReport::effective_mode_flip_rate),
      base::field("adaptive_confidence_samples", &AdaptiveEcoReplayReport::adaptive_confidence_samples),
      base::field("adaptive_confidence_p50", &AdaptiveEcoReplayReport::adaptive_confidence_p50),
      base::field("adaptive_confidence_p95", &AdaptiveEcoReplayReport::adaptive_confidence_p95),
      base::field("adaptive_confidence_mean", &AdaptiveEcoReplayReport::adaptive_confidence_mean),
      base::field("adaptive_confidence_bucket_low", &AdaptiveEcoReplayReport::adaptive_confidence_bucket_low),
      base::field("adaptive_confidence_bucket_mid", &AdaptiveEcoReplayReport::adaptive_confidence_bucket_mid),
      base::field("adaptive_confidence_bucket_high", &AdaptiveEcoReplayReport::adaptive_confidence_bucket_high));
};

// Median, 95th percentile and mean of a sample, as the replay report gives them; all absent
// for an empty sample.
struct SampleStats {
  std::optional<double> p50;
  std::optional<double> p95;
  std::optional<double> mean;
};
SampleStats sample_stats(std::vector<double> values);

// Per-agent memory of the hysteresis; kept in the kernel's memory only.
struct AdaptiveEcoHysteresisState {
  std::optional<std::string> pending_mode;
  std::uint32_t consecutive_turns = 0;  // saturates at the largest 32-bit value
};

struct HysteresisOutcome {
  std::string mode;      // the mode the turn runs with
  bool blocked = false;  // a changed recommendation was held back
};

// One turn of the hysteresis for one agent. `state` is the agent's entry (absent: none);
// it is updated in place and reset when the entry is to be removed. Modes are compared as
// given, so callers pass them normalised.
HysteresisOutcome apply_hysteresis(std::optional<AdaptiveEcoHysteresisState>& state, std::string_view base_mode,
                                   std::string_view recommended_mode, std::uint32_t min_consecutive_turns);

// How far a turn's decision can be trusted, from its snapshot and the semantic-preservation
// score of the turn's compression (0.88 assumed when there is none). In 0..1, at most 0.66.
float compute_adaptive_confidence(const AdaptiveEcoTurnSnapshot& snapshot, std::optional<float> semantic_score);

}  // namespace kestovan::types

// Readers and writers compiled once, in adaptive_eco.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::AdaptiveEcoConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::AdaptiveEcoTurnSnapshot);
KESTOVAN_EXTERN_RECORD(kestovan::types::EcoCounterfactualReceipt);
KESTOVAN_EXTERN_RECORD(kestovan::types::AdaptiveEcoUsageSummary);
KESTOVAN_EXTERN_RECORD(kestovan::types::AdaptiveEcoReplayReport);
