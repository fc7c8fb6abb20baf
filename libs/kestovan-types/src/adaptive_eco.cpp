#include "kestovan/types/adaptive_eco.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kestovan::types {

namespace {

constexpr std::uint64_t kMaxCooldownSecs = 2'592'000;      // 30 days
constexpr std::uint64_t kMaxPromptCacheTtlSecs = 604'800;  // 7 days

// Compares only, so a NaN passes through unchanged.
float clamp_unit(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

}  // namespace

void AdaptiveEcoConfig::clamp_bounds() {
  semantic_floor = clamp_unit(semantic_floor);
  if (enforce_min_consecutive_turns == 0) enforce_min_consecutive_turns = 1;
  enforce_min_consecutive_turns = std::min<std::uint32_t>(enforce_min_consecutive_turns, 64);
  if (circuit_breaker_window == 0) circuit_breaker_window = 12;
  circuit_breaker_window = std::min<std::uint32_t>(circuit_breaker_window, 256);
  if (circuit_breaker_min_below_floor == 0) circuit_breaker_min_below_floor = 1;
  circuit_breaker_min_below_floor = std::min<std::uint32_t>(circuit_breaker_min_below_floor, 256);
  post_circuit_cooldown_secs = std::min(post_circuit_cooldown_secs, kMaxCooldownSecs);
  min_secs_between_enforced_changes = std::min(min_secs_between_enforced_changes, kMaxCooldownSecs);
  if (provider_prompt_cache_ttl_secs == 0) provider_prompt_cache_ttl_secs = 300;
  provider_prompt_cache_ttl_secs = std::min(provider_prompt_cache_ttl_secs, kMaxPromptCacheTtlSecs);
  circuit_breaker_extra_window_when_prompt_cache =
      std::min<std::uint32_t>(circuit_breaker_extra_window_when_prompt_cache, 256);
}

SampleStats sample_stats(std::vector<double> values) {
  SampleStats out;
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  out.p50 = values[n / 2];
  const auto p95_index = static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * 0.95));
  out.p95 = values[std::min(p95_index, n - 1)];
  out.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
  return out;
}

HysteresisOutcome apply_hysteresis(std::optional<AdaptiveEcoHysteresisState>& state, std::string_view base_mode,
                                   std::string_view recommended_mode, std::uint32_t min_consecutive_turns) {
  if (recommended_mode == base_mode) {
    state.reset();
    return {std::string(base_mode), false};
  }
  if (state) {
    if (!state->pending_mode || *state->pending_mode != recommended_mode) {
      state->pending_mode = std::string(recommended_mode);
      state->consecutive_turns = 1;
    } else if (state->consecutive_turns < std::numeric_limits<std::uint32_t>::max()) {
      ++state->consecutive_turns;
    }
    if (state->consecutive_turns < min_consecutive_turns) return {std::string(base_mode), true};
    state.reset();
    return {std::string(recommended_mode), false};
  }
  if (min_consecutive_turns > 1) {
    state = AdaptiveEcoHysteresisState{std::string(recommended_mode), 1};
    return {std::string(base_mode), true};
  }
  return {std::string(recommended_mode), false};
}

float compute_adaptive_confidence(const AdaptiveEcoTurnSnapshot& snapshot, std::optional<float> semantic_score) {
  float c = clamp_unit(semantic_score.value_or(0.88f)) * 0.58f;
  if (snapshot.circuit_breaker_tripped) c -= 0.12f;
  if (snapshot.hysteresis_blocked) c -= 0.06f;
  if (snapshot.shadow_only && snapshot.recommended_mode != snapshot.effective_mode) c -= 0.07f;
  const std::string& cap = snapshot.cache_capability;
  if (cap == "implicit_automatic" || cap == "explicit_prompt_cache")
    c += 0.08f;
  else if (cap == "routed_provider_dependent")
    c += 0.02f;
  return clamp_unit(c);
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AdaptiveEcoConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AdaptiveEcoTurnSnapshot);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::EcoCounterfactualReceipt);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AdaptiveEcoUsageSummary);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AdaptiveEcoReplayReport);
