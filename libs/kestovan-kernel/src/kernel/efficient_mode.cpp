// The efficient mode of one turn: the requested mode (manifest, else the orchestrator's, else
// the configuration's), and when adaptive eco runs, the resolver's recommendation guarded by
// the circuit breaker, hysteresis, the change rate limit, the prompt-cache dampener and the
// post-trip cooldown. The decision travels to the loop in the manifest copy's metadata.

#include <nlohmann/json.hpp>

#include "kestovan/base/record.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

namespace eco = runtime::context::eco_mode_resolver;
using Steady = std::chrono::steady_clock;

namespace {

int mode_rank(std::string_view mode) {
  const std::string n = eco::normalize_efficient_mode(mode);
  return n == "aggressive" ? 2 : n == "balanced" ? 1 : 0;
}

bool cache_capable(std::string_view label) {
  const std::string_view l = base::utf8::trim(label);
  return l == "explicit_prompt_cache" || l == "implicit_automatic" || l == "routed_provider_dependent";
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whole seconds since `then`; an instant in the future counts as 0.
std::uint64_t secs_since(Steady::time_point then, Steady::time_point now) {
  if (then >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

void DuskwellKernel::apply_efficient_mode_and_adaptive_eco(
    types::AgentManifest& manifest, std::string_view message,
    const std::optional<types::OrchestrationContext>& orchestration_ctx, const types::AgentId& agent) {
  auto& meta = manifest.metadata;
  if (!meta.contains("efficient_mode"))
    meta["efficient_mode"] = orchestration_ctx && orchestration_ctx->efficient_mode ? *orchestration_ctx->efficient_mode
                                                                                    : config_.efficient_mode;
  const std::string requested = meta["efficient_mode"].is_string() ? meta["efficient_mode"].get<std::string>() : "off";
  const bool adaptive = iequals_ascii(requested, "adaptive");
  types::AdaptiveEcoConfig settings = adaptive_eco_config();
  if (!adaptive && !settings.enabled) return;
  if (adaptive) settings.enabled = true;

  TurnState& ts = *turn_state_;
  std::string base = adaptive ? std::string("balanced") : requested;
  const std::string label(base::utf8::trim(eco::cache_capability_label(manifest.model.provider)));
  const std::uint32_t extra = cache_capable(label) ? settings.circuit_breaker_extra_window_when_prompt_cache : 0;

  bool tripped = false;
  if (settings.circuit_breaker_enabled) {
    types::AdaptiveEcoConfig widened = settings;
    widened.circuit_breaker_window = std::max<std::uint32_t>(settings.circuit_breaker_window, 1) + extra;
    std::vector<float> scores = metering_->store()
                                    ->query_recent_semantic_scores(agent, widened.circuit_breaker_window)
                                    .value_or(std::vector<float>{});
    auto [adjusted, did_trip] = eco::circuit_breaker_adjust_base(base, widened, scores);
    base = std::move(adjusted);
    tripped = did_trip;
  }
  meta["efficient_mode"] = base;

  types::AdaptiveEcoTurnSnapshot snap = with_model_catalog([&](const runtime::llm::ModelCatalog& catalog) {
    return eco::resolve_adaptive_eco_turn(settings, manifest, message, catalog);
  });
  if (adaptive) snap.reason_codes.push_back("user_mode:efficient_mode_adaptive");
  snap.base_mode_before_circuit = requested;
  snap.circuit_breaker_tripped = tripped;
  if (tripped) snap.reason_codes.push_back("circuit_breaker:semantic_floor");

  const Steady::time_point now = Steady::now();
  if (tripped && settings.post_circuit_cooldown_secs != 0) {
    ts.eco_circuit_tripped_at.insert_or_assign(agent, now);
    ts.eco_circuit_mode.insert_or_assign(agent, base);
  }

  if (!settings.enforce) {
    snap.effective_mode = base;
    snap.hysteresis_blocked = false;
  } else {
    auto [effective, blocked] = eco::hysteresis_resolve_adaptive_effective(
        ts.eco_hysteresis, agent, base, snap.recommended_mode, settings.enforce_min_consecutive_turns);
    if (settings.min_secs_between_enforced_changes != 0 && effective != base)
      if (auto last = ts.eco_last_enforced_change.get(agent);
          last && secs_since(*last, now) < settings.min_secs_between_enforced_changes) {
        effective = base;
        snap.reason_codes.push_back("policy:min_secs_between_enforced_changes");
        blocked = true;
      }
    if (settings.cache_ttl_dampens_raises && cache_capable(snap.cache_capability) &&
        mode_rank(effective) > mode_rank(base))
      if (auto last = ts.eco_last_raise.get(agent);
          last && secs_since(*last, now) < std::max<std::uint64_t>(settings.provider_prompt_cache_ttl_secs, 1)) {
        effective = base;
        snap.reason_codes.push_back("cache_ttl:dampen_raise");
        blocked = true;
      }
    if (settings.post_circuit_cooldown_secs != 0) {
      auto at = ts.eco_circuit_tripped_at.get(agent);
      auto capped = ts.eco_circuit_mode.get(agent);
      if (at && capped && secs_since(*at, now) < settings.post_circuit_cooldown_secs &&
          mode_rank(effective) > mode_rank(*capped)) {
        effective = *capped;
        snap.reason_codes.push_back("policy:post_circuit_cooldown");
        blocked = true;
      }
    }
    snap.effective_mode = effective;
    snap.hysteresis_blocked = blocked;
    meta["efficient_mode"] = effective;
    if (effective != base) ts.eco_last_enforced_change.insert_or_assign(agent, now);
    if (mode_rank(effective) > mode_rank(base)) ts.eco_last_raise.insert_or_assign(agent, now);
  }
  try {
    meta["adaptive_eco"] = base::to_json_value(snap);
  } catch (const std::exception&) {
  }
}

void DuskwellKernel::persist_adaptive_eco_telemetry(
    const types::AgentId& agent, const types::AgentManifest& manifest, std::optional<float> semantic_score,
    std::optional<float> adaptive_confidence, std::optional<types::EcoCounterfactualReceipt> counterfactual) const {
  auto it = manifest.metadata.find("adaptive_eco");
  if (it == manifest.metadata.end()) return;
  auto snap = base::from_json_value<types::AdaptiveEcoTurnSnapshot>(it->second);
  if (!snap) return;
  const bool adaptive = std::find(snap->reason_codes.begin(), snap->reason_codes.end(),
                                  "user_mode:efficient_mode_adaptive") != snap->reason_codes.end();
  if (!adaptive_eco_config().enabled && !adaptive) return;
  types::AdaptiveEcoUsageRecord row;
  row.agent_id = agent;
  row.effective_mode = snap->effective_mode;
  row.recommended_mode = snap->recommended_mode;
  row.base_mode_before_circuit = snap->base_mode_before_circuit;
  row.circuit_breaker_tripped = snap->circuit_breaker_tripped;
  row.hysteresis_blocked = snap->hysteresis_blocked;
  row.shadow_only = snap->shadow_only;
  row.enforce = snap->enforce;
  row.provider = snap->provider;
  row.model = snap->model;
  row.cache_capability = snap->cache_capability;
  row.input_price_per_million = snap->input_price_per_million;
  row.reason_codes = snap->reason_codes;
  row.semantic_preservation_score = semantic_score;
  row.adaptive_confidence = adaptive_confidence;
  row.counterfactual = std::move(counterfactual);
  (void)metering_->store()->record_adaptive_eco(row);
}

}  // namespace kestovan::kernel
