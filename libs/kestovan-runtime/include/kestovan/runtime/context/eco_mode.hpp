#pragma once
// Adaptive eco mode: per turn, which compression mode an agent's prompt goes out in, and why.
// The resolver builds the turn's decision snapshot; the circuit breaker steps a mode down when
// recent preservation scores fell below the floor; the hysteresis holds a new recommendation
// back until it has been seen on enough consecutive turns. The counterfactual receipt tells
// what the other modes would have saved, and the telemetry keeps in-memory tallies.
//
// Process-wide state (each behind its own lock, created on first use, never pruned): the
// prompt-cache streak per agent name, and the tallies per mode and per agent and mode.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/sharded_map.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/agent_id.hpp"
#include "plix/compression/compression.hpp"

namespace kestovan::runtime::llm {
class ModelCatalog;
}

namespace kestovan::runtime::context {

// The per-agent pending changes of the hysteresis; owned by the caller (the kernel).
class AdaptiveEcoHysteresisMap {
 public:
  std::optional<types::AdaptiveEcoHysteresisState> get(const types::AgentId& agent) const;
  // Counts one more turn recommending `mode` and returns the count (1 when it differs from
  // the pending one).
  std::uint32_t note_recommendation(const types::AgentId& agent, const std::string& mode);
  void remove(const types::AgentId& agent);

 private:
  base::ShardedMap<types::AgentId, types::AdaptiveEcoHysteresisState> entries_;
};

namespace eco_mode_resolver {

// How the provider caches prompts: "explicit_prompt_cache", "implicit_automatic",
// "limited_or_none", "none_local", "routed_provider_dependent" or "unknown".
std::string_view cache_capability_label(std::string_view provider);
// "off" for empty; else "aggressive", "balanced" or "off" by containment; any other word
// reads as "balanced".
std::string normalize_efficient_mode(std::string_view mode);
// "aggressive" steps down to "balanced", everything else to "off".
std::string step_down_efficient_mode(std::string_view mode);
// PLIX_ADAPTIVE_COMPRESSION is "1", "true", "yes" or "on"; read on every call.
bool env_plix_adaptive_compression();

// Steps the base mode down one level when enough of the newest scores (newest first) fell
// below the semantic floor. Returns the mode text and whether it actually tripped.
std::pair<std::string, bool> circuit_breaker_adjust_base(std::string_view base_mode,
                                                         const types::AdaptiveEcoConfig& config,
                                                         const std::vector<float>& scores);

// Returns the mode to apply and whether a pending change was held back.
std::pair<std::string, bool> hysteresis_resolve_adaptive_effective(AdaptiveEcoHysteresisMap& map,
                                                                   const types::AgentId& agent,
                                                                   std::string_view current_mode,
                                                                   std::string_view recommended_mode,
                                                                   std::uint32_t required);

types::AdaptiveEcoTurnSnapshot resolve_adaptive_eco_turn(const types::AdaptiveEcoConfig& config,
                                                         const types::AgentManifest& manifest, std::string_view message,
                                                         const llm::ModelCatalog& catalog);

}  // namespace eco_mode_resolver

namespace eco_counterfactual {

// Nothing for an Off turn without a snapshot.
std::optional<types::EcoCounterfactualReceipt> build_eco_counterfactual_receipt(
    std::string_view text, plix::compression::EfficientMode applied_mode, const plix::compression::Compressed& applied,
    std::uint8_t applied_savings_pct, const std::optional<types::AdaptiveEcoTurnSnapshot>& snapshot);

}  // namespace eco_counterfactual

namespace eco_telemetry {

// One tally. Counters saturate; `history` keeps the newest 2048 savings percentages.
struct CompressionStats {
  std::deque<std::uint8_t> history;
  std::uint64_t turns = 0;
  std::uint64_t compressed_turns = 0;
  std::uint64_t original_tokens_est = 0;
  std::uint64_t compressed_tokens_est = 0;
};

inline constexpr std::size_t kHistoryCapacity = 2048;

void record_turn(std::string_view agent_id, std::string_view mode, std::string_view input, std::string_view compressed,
                 std::uint8_t savings_pct);

// Copies of the tallies, keyed by mode text and by "<agent id>::<mode>".
std::optional<CompressionStats> mode_totals(std::string_view mode_key);
std::optional<CompressionStats> agent_mode_totals(std::string_view agent_mode_key);

}  // namespace eco_telemetry

}  // namespace kestovan::runtime::context
