#include "kestovan/runtime/context/eco_mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestovan/runtime/llm/model_catalog.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::context {
namespace {

namespace pc = plix::compression;
using eco_mode_resolver::circuit_breaker_adjust_base;
using eco_mode_resolver::hysteresis_resolve_adaptive_effective;
using eco_mode_resolver::resolve_adaptive_eco_turn;

std::string prose(std::size_t bytes) {
  std::string out;
  int i = 0;
  while (out.size() < bytes) out += "The calm report number " + std::to_string(i++) + " describes a quiet morning. ";
  out.resize(bytes);
  return out;
}

bool has_reason(const types::AdaptiveEcoTurnSnapshot& s, std::string_view code) {
  return std::find(s.reason_codes.begin(), s.reason_codes.end(), code) != s.reason_codes.end();
}

TEST(EcoModeText, LabelsAndModeNormalisation) {
  using namespace eco_mode_resolver;
  const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"  Anthropic ", "explicit_prompt_cache"},
      {"openai", "implicit_automatic"},
      {"gemini", "limited_or_none"},
      {"GOOGLE", "limited_or_none"},
      {"ollama", "none_local"},
      {"lmstudio", "none_local"},
      {"openrouter", "routed_provider_dependent"},
      {"azure", "unknown"},
      {"", "unknown"}};
  for (auto [provider, label] : labels) EXPECT_EQ(cache_capability_label(provider), label) << provider;

  const std::vector<std::pair<std::string_view, std::string_view>> modes = {{"", "off"},
                                                                            {"  ", "off"},
                                                                            {" Aggressive ", "aggressive"},
                                                                            {"balanced", "balanced"},
                                                                            {"OFF", "off"},
                                                                            {"adaptive", "balanced"},
                                                                            {"banana", "balanced"}};
  for (auto [in, out] : modes) EXPECT_EQ(normalize_efficient_mode(in), out) << in;

  EXPECT_EQ(step_down_efficient_mode(" AGGRESSIVE"), "balanced");
  EXPECT_EQ(step_down_efficient_mode("balanced"), "off");
  EXPECT_EQ(step_down_efficient_mode("off"), "off");
}

TEST(EcoModeText, AdaptiveSwitchReadsEnvironmentEachCall) {
  for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {" YES ", true}, {"1", true}, {"on", true}, {"2", false}}) {
    test::EnvGuard env("PLIX_ADAPTIVE_COMPRESSION", value);
    EXPECT_EQ(eco_mode_resolver::env_plix_adaptive_compression(), on) << value.value_or("<unset>");
  }
}

TEST(EcoCircuitBreaker, StepsDownWhenEnoughRecentScoresFellBelowFloor) {
  types::AdaptiveEcoConfig cfg;
  cfg.circuit_breaker_window = 5;
  cfg.circuit_breaker_min_below_floor = 2;
  cfg.semantic_floor = 0.8f;
  const std::vector<float> two_below = {0.9f, 0.7f, 0.75f, 0.95f};
  EXPECT_EQ(circuit_breaker_adjust_base("aggressive", cfg, two_below), std::make_pair(std::string("balanced"), true));
  EXPECT_EQ(circuit_breaker_adjust_base("balanced", cfg, two_below), std::make_pair(std::string("off"), true));
  EXPECT_EQ(circuit_breaker_adjust_base("off", cfg, two_below), std::make_pair(std::string("off"), false));

  const std::vector<float> one_below = {0.9f, 0.7f, 0.85f};
  EXPECT_EQ(circuit_breaker_adjust_base(" Aggressive ", cfg, one_below),
            std::make_pair(std::string(" Aggressive "), false));
  // Only the newest `window` scores count.
  cfg.circuit_breaker_window = 1;
  EXPECT_EQ(circuit_breaker_adjust_base("aggressive", cfg, {0.9f, 0.1f, 0.1f}).second, false);
  // Window 0 and minimum 0 behave as 1.
  cfg.circuit_breaker_window = 0;
  cfg.circuit_breaker_min_below_floor = 0;
  EXPECT_EQ(circuit_breaker_adjust_base("aggressive", cfg, {0.9f}).second, false);
  EXPECT_EQ(circuit_breaker_adjust_base("aggressive", cfg, {0.1f}).second, true);

  cfg.circuit_breaker_enabled = false;
  EXPECT_EQ(circuit_breaker_adjust_base("aggressive", cfg, {0.1f}), std::make_pair(std::string("aggressive"), false));
  cfg.circuit_breaker_enabled = true;
  EXPECT_EQ(circuit_breaker_adjust_base("aggressive", cfg, {}), std::make_pair(std::string("aggressive"), false));
}

TEST(EcoHysteresis, NewModeTakesEffectAfterRequiredConsecutiveTurns) {
  AdaptiveEcoHysteresisMap map;
  const auto agent = types::AgentId::generate();
  auto step = [&](std::string_view cur, std::string_view rec, std::uint32_t req) {
    return hysteresis_resolve_adaptive_effective(map, agent, cur, rec, req);
  };
  using R = std::pair<std::string, bool>;
  EXPECT_EQ(step("balanced", "Aggressive", 3), (R{"balanced", true}));
  EXPECT_EQ(map.get(agent)->consecutive_turns, 1u);
  EXPECT_EQ(step("balanced", "aggressive", 3), (R{"balanced", true}));
  EXPECT_EQ(step("balanced", "aggressive", 3), (R{"aggressive", false}));
  EXPECT_FALSE(map.get(agent).has_value());

  // A different recommendation restarts the count.
  EXPECT_EQ(step("balanced", "aggressive", 3), (R{"balanced", true}));
  EXPECT_EQ(step("balanced", "off", 3), (R{"balanced", true}));
  EXPECT_EQ(map.get(agent)->pending_mode, "off");
  EXPECT_EQ(map.get(agent)->consecutive_turns, 1u);
  // Agreement clears the pending change.
  EXPECT_EQ(step("balanced", " BALANCED ", 3), (R{"balanced", false}));
  EXPECT_FALSE(map.get(agent).has_value());

  for (std::uint32_t req : {0u, 1u}) EXPECT_EQ(step("off", "balanced", req), (R{"balanced", false}));
}

class EcoResolve : public ::testing::Test {
 protected:
  EcoResolve() {
    types::ModelCatalogEntry e;
    e.id = "eco-test-model";
    e.display_name = "Eco Test";
    e.provider = "anthropic";
    e.input_cost_per_m = 3.0;
    catalog.add_custom_model(e);
    e.id = "eco-cheap-model";
    e.input_cost_per_m = 0.15;
    catalog.add_custom_model(e);
    manifest.name = "eco-agent-" + types::AgentId::generate().to_string();
    manifest.model.provider = " anthropic ";
    manifest.model.model = "eco-test-model";
  }

  types::AdaptiveEcoTurnSnapshot resolve(std::string_view message) {
    return resolve_adaptive_eco_turn(cfg, manifest, message, catalog);
  }

  llm::ModelCatalog catalog;
  types::AgentManifest manifest;
  types::AdaptiveEcoConfig cfg;
};

TEST_F(EcoResolve, WithoutModeMetadataEverythingStaysOff) {
  test::EnvGuard env("PLIX_ADAPTIVE_COMPRESSION", "yes");
  manifest.metadata["efficient_mode"] = 3;  // not a string: ignored
  const auto s = resolve(prose(2000));
  EXPECT_EQ(s.effective_mode, "off");
  EXPECT_EQ(s.recommended_mode, "off");
  EXPECT_EQ(s.content_recommendation, "aggressive");
}

TEST_F(EcoResolve, ShadowDecisionWithSwitchOff) {
  test::EnvGuard env("PLIX_ADAPTIVE_COMPRESSION", std::nullopt);
  manifest.metadata["efficient_mode"] = "Balanced";
  manifest.metadata["project_id"] = "customer-portal";
  const auto s = resolve(prose(2000));
  EXPECT_EQ(s.effective_mode, "balanced");
  EXPECT_EQ(s.recommended_mode, "balanced");
  EXPECT_EQ(s.provider, "anthropic");
  EXPECT_EQ(s.model, "eco-test-model");
  EXPECT_EQ(s.cache_capability, "explicit_prompt_cache");
  EXPECT_EQ(s.input_price_per_million, 3.0);
  EXPECT_EQ(s.compression_profile_id, "quality_preserve");
  EXPECT_TRUE(s.shadow_only);
  EXPECT_FALSE(s.enforce);
  EXPECT_FALSE(s.content_recommendation || s.content_recommendation_confidence || s.cache_effective_ttl_secs ||
               s.cache_prompt_streak);
  EXPECT_EQ(s.reason_codes,
            (std::vector<std::string>{"adaptive_eco:v2_plix_compression", "provider_capability:explicit_prompt_cache",
                                      "pricing_from_model_catalog", "input_price_per_million:3",
                                      "plix_profile_hint:quality_preserve", "shadow_only:enforce_off"}));

  manifest.model.model = "eco-cheap-model";
  EXPECT_TRUE(has_reason(resolve("hi"), "input_price_per_million:0.15"));
  manifest.model.model = "no-such-model-anywhere";
  cfg.enforce = true;
  const auto unpriced = resolve("hi");
  EXPECT_FALSE(unpriced.input_price_per_million);
  EXPECT_TRUE(has_reason(unpriced, "pricing_unresolved_for_model"));
  EXPECT_EQ(unpriced.reason_codes.back(), "enforce:on");
  EXPECT_FALSE(unpriced.shadow_only);
}

TEST_F(EcoResolve, ContentRaisesBalancedAgentAndStructuredGuardCaps) {
  test::EnvGuard env("PLIX_ADAPTIVE_COMPRESSION", "on");
  manifest.metadata["efficient_mode"] = "balanced";
  auto s = resolve(prose(2000));
  EXPECT_EQ(s.recommended_mode, "aggressive");
  EXPECT_EQ(s.content_recommendation, "aggressive");
  EXPECT_FLOAT_EQ(*s.content_recommendation_confidence, 0.58f);
  EXPECT_TRUE(has_reason(s, "plix_content_reason:long_prose_budget_pressure"));

  const std::string structured = "```sql\nselect 1\n```\n" + prose(2000);
  s = resolve(structured);
  EXPECT_EQ(s.recommended_mode, "balanced");
  const auto guard = std::find(s.reason_codes.begin(), s.reason_codes.end(), "structured_payload_guard:cap_aggressive");
  ASSERT_NE(guard, s.reason_codes.end());
  EXPECT_LT(std::find(s.reason_codes.begin(), s.reason_codes.end(), "plix_content_reason:long_prose_budget_pressure"),
            guard);

  // SQL and braces count as structured too; allowing aggressive lifts the guard.
  EXPECT_EQ(resolve("SELECT name FROM t WHERE id = 1 " + prose(2000)).recommended_mode, "balanced");
  EXPECT_EQ(resolve(std::string(10, '{') + prose(2000)).recommended_mode, "balanced");
  cfg.allow_aggressive_on_structured = true;
  EXPECT_EQ(resolve(structured).recommended_mode, "aggressive");

  // Content never lowers a mode.
  manifest.metadata["efficient_mode"] = "aggressive";
  cfg.allow_aggressive_on_structured = false;
  EXPECT_EQ(resolve("short").recommended_mode, "aggressive");
}

TEST_F(EcoResolve, CacheStreakStretchesTtl) {
  test::EnvGuard env("PLIX_ADAPTIVE_COMPRESSION", "true");
  manifest.metadata["efficient_mode"] = "balanced";
  cfg.provider_prompt_cache_ttl_secs = 300;
  std::vector<std::uint64_t> ttls;
  for (std::uint32_t turn = 1; turn <= 12; ++turn) {
    const auto s = resolve("hello");
    EXPECT_EQ(s.cache_prompt_streak, turn);
    ttls.push_back(*s.cache_effective_ttl_secs);
  }
  EXPECT_EQ(ttls[0], 330u);
  EXPECT_EQ(ttls[4], 450u);
  EXPECT_EQ(ttls[9], 600u);
  EXPECT_EQ(ttls[11], 600u);
  EXPECT_TRUE(has_reason(resolve("hello"), "plix_cache_stretch:600"));

  // A new project profile changes the fingerprint and restarts the streak.
  manifest.metadata["project_id"] = "nightly-batch";
  auto s = resolve("hello");
  EXPECT_EQ(s.cache_prompt_streak, 1u);
  EXPECT_EQ(s.cache_effective_ttl_secs, 330u);

  cfg.provider_prompt_cache_ttl_secs = 0;
  manifest.name += "-zero";
  EXPECT_EQ(resolve("hello").cache_effective_ttl_secs, 1u);

  cfg.provider_prompt_cache_ttl_secs = 80000;
  EXPECT_EQ(resolve("hello").cache_effective_ttl_secs, 86400u);
}

TEST(EcoCounterfactual, ReceiptsForAppliedAndRecommendedModes) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "A plain line of narrative number " + std::to_string(i) + " about weather. ";
  EXPECT_FALSE(eco_counterfactual::build_eco_counterfactual_receipt(
      text, pc::EfficientMode::Off, pc::compress(text, pc::EfficientMode::Off), 0, std::nullopt));

  const auto aggressive = pc::compress(text, pc::EfficientMode::Aggressive);
  const auto balanced = pc::compress(text, pc::EfficientMode::Balanced);
  auto r = eco_counterfactual::build_eco_counterfactual_receipt(text, pc::EfficientMode::Aggressive, aggressive, 40,
                                                                std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied_mode, "aggressive");
  EXPECT_EQ(r->original_tokens_est, aggressive.original_tokens);
  EXPECT_EQ(r->vs_off_tokens_saved, aggressive.original_tokens - aggressive.compressed_tokens);
  EXPECT_EQ(r->vs_off_savings_pct, 40);
  EXPECT_EQ(r->balanced_compressed_tokens_est, balanced.compressed_tokens);
  EXPECT_EQ(r->aggressive_extra_tokens_saved_vs_balanced, balanced.compressed_tokens - aggressive.compressed_tokens);
  EXPECT_FALSE(r->recommended_mode);

  // Applied balanced, recommended aggressive: the receipt tells what aggressive would have saved.
  types::AdaptiveEcoTurnSnapshot snap;
  snap.effective_mode = "balanced";
  snap.recommended_mode = "aggressive";
  r = eco_counterfactual::build_eco_counterfactual_receipt(text, pc::EfficientMode::Balanced, balanced, 20, snap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recommended_mode, "aggressive");
  EXPECT_EQ(r->recommended_compressed_tokens_est, aggressive.compressed_tokens);
  EXPECT_EQ(
      r->tokens_saved_delta_recommended_minus_applied,
      static_cast<std::int64_t>(balanced.compressed_tokens) - static_cast<std::int64_t>(aggressive.compressed_tokens));
  EXPECT_FALSE(r->balanced_compressed_tokens_est);

  // An Off turn with a snapshot still gets a receipt; a negative delta when the
  // recommendation saves less than what was applied.
  snap.effective_mode = "off";
  snap.recommended_mode = "off";
  EXPECT_TRUE(eco_counterfactual::build_eco_counterfactual_receipt(
      text, pc::EfficientMode::Off, pc::compress(text, pc::EfficientMode::Off), 0, snap));
  snap.effective_mode = "aggressive";
  snap.recommended_mode = "off";
  r = eco_counterfactual::build_eco_counterfactual_receipt(text, pc::EfficientMode::Aggressive, aggressive, 40, snap);
  EXPECT_EQ(r->tokens_saved_delta_recommended_minus_applied,
            -static_cast<std::int64_t>(aggressive.original_tokens - aggressive.compressed_tokens));
  EXPECT_EQ(r->balanced_compressed_tokens_est, balanced.compressed_tokens);
}

TEST(EcoTelemetry, RecordTurnTalliesAndBoundsHistory) {
  const std::string agent = types::AgentId::generate().to_string();
  const auto before = eco_telemetry::mode_totals("off").value_or(eco_telemetry::CompressionStats{});
  eco_telemetry::record_turn(agent, "  ", "12345678", "1234", 0);
  eco_telemetry::record_turn(agent, "OFF", "12345678", "1234", 50);
  const auto mine = eco_telemetry::agent_mode_totals(agent + "::off");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->turns, 2u);
  EXPECT_EQ(mine->compressed_turns, 1u);
  EXPECT_EQ(mine->original_tokens_est, 6u);
  EXPECT_EQ(mine->compressed_tokens_est, 4u);
  EXPECT_EQ(mine->history, (std::deque<std::uint8_t>{0, 50}));
  EXPECT_GE(eco_telemetry::mode_totals("off")->turns, before.turns + 2);

  for (int i = 0; i < 2049; ++i)
    eco_telemetry::record_turn(agent, "balanced", "x", "x", static_cast<std::uint8_t>(i % 256));
  const auto bal = eco_telemetry::agent_mode_totals(agent + "::balanced");
  ASSERT_TRUE(bal);
  EXPECT_EQ(bal->turns, 2049u);
  ASSERT_EQ(bal->history.size(), eco_telemetry::kHistoryCapacity);
  EXPECT_EQ(bal->history.front(), 1);  // the oldest (0) was dropped
  EXPECT_EQ(bal->history.back(), 2048 % 256);
}

}  // namespace
}  // namespace kestovan::runtime::context
