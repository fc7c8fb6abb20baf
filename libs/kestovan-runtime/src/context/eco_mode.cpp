// Adaptive eco: mode texts, circuit breaker, hysteresis and the per-turn resolver.

#include "kestovan/runtime/context/eco_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::runtime::context {

namespace pc = plix::compression;

namespace {

std::string trimmed_ascii_lower(std::string_view s) { return base::ascii_lower(base::utf8::trim(s)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

std::optional<std::string> metadata_string(const types::AgentManifest& m, const std::string& key) {
  auto it = m.metadata.find(key);
  if (it == m.metadata.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// Prompt fingerprint and streak per agent name.
using CacheStreaks = base::ShardedMap<std::string, std::pair<std::string, std::uint32_t>>;

CacheStreaks& cache_streaks() {
  static CacheStreaks streaks;
  return streaks;
}

std::uint32_t bump_cache_streak(const std::string& agent_name, const std::string& fingerprint) {
  return cache_streaks().upsert(agent_name, [&](std::pair<std::string, std::uint32_t>& entry) {
    auto& [fp, streak] = entry;
    if (fp == fingerprint) {
      if (streak < std::numeric_limits<std::uint32_t>::max()) ++streak;
    } else {
      fp = fingerprint;
      streak = 1;
    }
    return streak;
  });
}

// Each consecutive turn with the same fingerprint adds 10 percent, up to twice the configured
// TTL and never beyond one day.
std::uint64_t stretched_cache_ttl(std::uint64_t configured, std::uint32_t streak) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t ttl = std::max<std::uint64_t>(configured, 1);
  const std::uint64_t factor = 100 + 10 * std::min<std::uint64_t>(streak, 10);
  const std::uint64_t product = ttl > kMax / factor ? kMax : ttl * factor;
  const std::uint64_t doubled = ttl > kMax / 2 ? kMax : ttl * 2;
  return std::min({product / 100, doubled, std::uint64_t{86400}});
}

bool looks_structured(std::string_view message) {
  if (count_occurrences(message, "```") >= 2) return true;
  if (std::count(message.begin(), message.end(), '{') + std::count(message.begin(), message.end(), '}') >= 10)
    return true;
  return contains(base::utf8::to_upper(message), "SELECT ") && (contains(message, ";") || contains(message, "WHERE "));
}

}  // namespace

std::optional<types::AdaptiveEcoHysteresisState> AdaptiveEcoHysteresisMap::get(const types::AgentId& agent) const {
  return entries_.get(agent);
}

std::uint32_t AdaptiveEcoHysteresisMap::note_recommendation(const types::AgentId& agent, const std::string& mode) {
  return entries_.upsert(agent, [&](types::AdaptiveEcoHysteresisState& state) {
    if (state.pending_mode != mode) {
      state.pending_mode = mode;
      state.consecutive_turns = 1;
    } else if (state.consecutive_turns < std::numeric_limits<std::uint32_t>::max()) {
      ++state.consecutive_turns;
    }
    return state.consecutive_turns;
  });
}

void AdaptiveEcoHysteresisMap::remove(const types::AgentId& agent) { entries_.erase(agent); }

namespace eco_mode_resolver {

std::string_view cache_capability_label(std::string_view provider) {
  const std::string p = trimmed_ascii_lower(provider);
  if (p == "anthropic") return "explicit_prompt_cache";
  if (p == "openai") return "implicit_automatic";
  if (p == "google" || p == "gemini") return "limited_or_none";
  if (p == "groq" || p == "vllm" || p == "ollama" || p == "nvidia" || p == "lmstudio") return "none_local";
  if (p == "openrouter") return "routed_provider_dependent";
  return "unknown";
}

std::string normalize_efficient_mode(std::string_view mode) {
  const std::string m = trimmed_ascii_lower(mode);
  if (m.empty()) return "off";
  if (contains(m, "aggressive")) return "aggressive";
  if (contains(m, "balanced")) return "balanced";
  if (contains(m, "off")) return "off";
  return "balanced";
}

std::string step_down_efficient_mode(std::string_view mode) {
  return contains(trimmed_ascii_lower(mode), "aggressive") ? "balanced" : "off";
}

bool env_plix_adaptive_compression() { return env_switch_on("PLIX_ADAPTIVE_COMPRESSION"); }

std::pair<std::string, bool> circuit_breaker_adjust_base(std::string_view base_mode,
                                                         const types::AdaptiveEcoConfig& config,
                                                         const std::vector<float>& scores) {
  if (!config.circuit_breaker_enabled || scores.empty()) return {std::string(base_mode), false};
  const std::size_t window = std::max<std::uint32_t>(config.circuit_breaker_window, 1);
  const std::size_t looked = std::min(window, scores.size());
  const auto below =
      static_cast<std::uint32_t>(std::count_if(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(looked),
                                               [&](float s) { return s < config.semantic_floor; }));
  if (below >= std::max<std::uint32_t>(config.circuit_breaker_min_below_floor, 1)) {
    std::string stepped = step_down_efficient_mode(base_mode);
    const bool tripped = stepped != normalize_efficient_mode(base_mode);
    return {std::move(stepped), tripped};
  }
  return {std::string(base_mode), false};
}

std::pair<std::string, bool> hysteresis_resolve_adaptive_effective(AdaptiveEcoHysteresisMap& map,
                                                                   const types::AgentId& agent,
                                                                   std::string_view current_mode,
                                                                   std::string_view recommended_mode,
                                                                   std::uint32_t required) {
  std::string cur = normalize_efficient_mode(current_mode);
  std::string rec = normalize_efficient_mode(recommended_mode);
  if (cur == rec) {
    map.remove(agent);
    return {std::move(cur), false};
  }
  if (map.note_recommendation(agent, rec) < required) return {std::move(cur), true};
  map.remove(agent);
  return {std::move(rec), false};
}

types::AdaptiveEcoTurnSnapshot resolve_adaptive_eco_turn(const types::AdaptiveEcoConfig& config,
                                                         const types::AgentManifest& manifest, std::string_view message,
                                                         const llm::ModelCatalog& catalog) {
  types::AdaptiveEcoTurnSnapshot snap;
  snap.provider = std::string(base::utf8::trim(manifest.model.provider));
  snap.model = std::string(base::utf8::trim(manifest.model.model));
  snap.cache_capability = std::string(cache_capability_label(snap.provider));

  if (const auto* entry = catalog.find_model(snap.model)) snap.input_price_per_million = entry->input_cost_per_m;

  const std::string effective = normalize_efficient_mode(metadata_string(manifest, "efficient_mode").value_or("off"));
  const pc::EfficientMode base = pc::efficient_mode::parse_config(effective);

  std::optional<std::string> profile;
  if (auto project = metadata_string(manifest, "project_id"))
    profile = std::string(pc::profiles::suggest_profile_id_for_project(*project));

  auto& reasons = snap.reason_codes;
  reasons.emplace_back("adaptive_eco:v2_plix_compression");
  reasons.push_back(fmt::format("provider_capability:{}", snap.cache_capability));
  if (snap.input_price_per_million) {
    reasons.emplace_back("pricing_from_model_catalog");
    reasons.push_back(fmt::format("input_price_per_million:{}", *snap.input_price_per_million));
  } else {
    reasons.emplace_back("pricing_unresolved_for_model");
  }
  if (profile) reasons.push_back(fmt::format("plix_profile_hint:{}", *profile));

  std::string recommended = effective;
  if (env_plix_adaptive_compression()) {
    const auto rec = pc::adaptive::recommend_mode_for_content(message);
    snap.content_recommendation = std::string(pc::efficient_mode::as_str(rec.mode));
    snap.content_recommendation_confidence = rec.confidence;
    for (auto code : rec.reason_codes) reasons.push_back(fmt::format("plix_content_reason:{}", code));

    const std::uint32_t streak = bump_cache_streak(manifest.name, manifest.name + "|" + profile.value_or(""));
    const std::uint64_t ttl = stretched_cache_ttl(config.provider_prompt_cache_ttl_secs, streak);
    reasons.push_back(fmt::format("plix_cache_stretch:{}", ttl));
    snap.cache_prompt_streak = streak;
    snap.cache_effective_ttl_secs = ttl;

    // Content may raise a mode but never lowers one and never switches compression on.
    const pc::EfficientMode chosen = base == pc::EfficientMode::Off ? pc::EfficientMode::Off : std::max(base, rec.mode);
    recommended = std::string(pc::efficient_mode::as_str(chosen));
  }

  if (message.size() >= 120 && recommended == "aggressive" && !config.allow_aggressive_on_structured &&
      looks_structured(message)) {
    recommended = "balanced";
    reasons.emplace_back("structured_payload_guard:cap_aggressive");
  }
  reasons.emplace_back(config.enforce ? "enforce:on" : "shadow_only:enforce_off");

  snap.effective_mode = effective;
  snap.recommended_mode = recommended;
  snap.shadow_only = !config.enforce;
  snap.enforce = config.enforce;
  snap.compression_profile_id = profile;
  return snap;
}

}  // namespace eco_mode_resolver

}  // namespace kestovan::runtime::context
