#include "kestovan/types/adaptive_eco.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kestovan::types {
namespace {

AdaptiveEcoTurnSnapshot snapshot(std::string cache = "unknown") {
  AdaptiveEcoTurnSnapshot s;
  s.effective_mode = "balanced";
  s.recommended_mode = "balanced";
  s.provider = "openai";
  s.model = "gpt-4o";
  s.cache_capability = std::move(cache);
  return s;
}

TEST(AdaptiveConfidence, Table) {
  struct Case {
    const char* name;
    AdaptiveEcoTurnSnapshot snap;
    std::optional<float> score;
    float expected;
  };
  auto with = [](auto fn) {
    auto s = snapshot();
    fn(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"no score, no bonus", snapshot(), std::nullopt, 0.5104f},
      {"implicit cache", snapshot("implicit_automatic"), std::nullopt, 0.5904f},
      {"explicit cache", snapshot("explicit_prompt_cache"), std::nullopt, 0.5904f},
      {"routed cache", snapshot("routed_provider_dependent"), std::nullopt, 0.5304f},
      {"label case matters", snapshot("Implicit_Automatic"), std::nullopt, 0.5104f},
      {"all penalties", with([](auto& s) {
         s.circuit_breaker_tripped = true;
         s.hysteresis_blocked = true;
         s.shadow_only = true;
         s.recommended_mode = "aggressive";
       }),
       std::nullopt, 0.2604f},
      {"score above 1", snapshot(), 2.0f, 0.58f},
      {"negative score with cache", snapshot("explicit_prompt_cache"), -1.0f, 0.08f},
      {"zero score tripped", with([](auto& s) { s.circuit_breaker_tripped = true; }), 0.0f, 0.0f},
      {"shadow, same modes", with([](auto& s) { s.shadow_only = true; }), std::nullopt, 0.5104f},
      {"not shadow, modes differ", with([](auto& s) { s.recommended_mode = "off"; }), std::nullopt, 0.5104f},
      {"best case", snapshot("explicit_prompt_cache"), 1.0f, 0.66f},
  };
  for (const auto& c : cases) EXPECT_NEAR(compute_adaptive_confidence(c.snap, c.score), c.expected, 1e-6) << c.name;
  EXPECT_TRUE(std::isnan(compute_adaptive_confidence(snapshot(), std::numeric_limits<float>::quiet_NaN())));
}

TEST(AdaptiveEcoConfig, TomlJsonAndClamp) {
  auto cfg = base::from_toml<AdaptiveEcoConfig>("enabled = true\nsemantic_floor = 0.9\nother = 1\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
  EXPECT_TRUE(cfg->enabled);
  EXPECT_EQ(cfg->semantic_floor, 0.9f);
  EXPECT_EQ(cfg->circuit_breaker_window, 12u);

  EXPECT_EQ(base::to_json(AdaptiveEcoConfig{}),
            R"({"enabled":false,"enforce":false,"enforce_min_consecutive_turns":2,)"
            R"("allow_aggressive_on_structured":false,"semantic_floor":0.8199999928474426,)"
            R"("circuit_breaker_enabled":true,"circuit_breaker_window":12,"circuit_breaker_min_below_floor":3,)"
            R"("post_circuit_cooldown_secs":0,"min_secs_between_enforced_changes":0,)"
            R"("provider_prompt_cache_ttl_secs":300,"cache_ttl_dampens_raises":true,)"
            R"("circuit_breaker_extra_window_when_prompt_cache":6})");

  // MessagePack keeps the floor as a 32-bit float (0xca 3f51eb85); positional form reads.
  const base::Bytes mp = base::to_msgpack(AdaptiveEcoConfig{});
  const base::Bytes floor = {0xae, 's', 'e', 'm', 'a', 'n',  't',  'i',  'c',  '_',
                             'f',  'l', 'o', 'o', 'r', 0xca, 0x3f, 0x51, 0xeb, 0x85};
  EXPECT_NE(std::search(mp.begin(), mp.end(), floor.begin(), floor.end()), mp.end());
  EXPECT_EQ(mp[0], 0x8d);
  auto pos = base::from_msgpack<AdaptiveEcoConfig>(base::Bytes{0x93, 0xc3, 0xc3, 0x05});
  ASSERT_TRUE(pos.has_value());
  EXPECT_TRUE(pos->enforce);
  EXPECT_EQ(pos->enforce_min_consecutive_turns, 5u);
  EXPECT_EQ(pos->semantic_floor, 0.82f);

  auto bad = base::from_toml<AdaptiveEcoConfig>("enforce = \"yes\"\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid type: string \"yes\", expected a boolean");

  auto zeros = base::from_toml<AdaptiveEcoConfig>(
      "enforce_min_consecutive_turns = 0\nsemantic_floor = 1.5\ncircuit_breaker_window = 0\n"
      "circuit_breaker_min_below_floor = 0\nprovider_prompt_cache_ttl_secs = 0\n"
      "post_circuit_cooldown_secs = 99999999\nmin_secs_between_enforced_changes = 99999999\n"
      "circuit_breaker_extra_window_when_prompt_cache = 1000\n");
  ASSERT_TRUE(zeros.has_value());
  zeros->clamp_bounds();
  EXPECT_EQ(zeros->enforce_min_consecutive_turns, 1u);
  EXPECT_EQ(zeros->semantic_floor, 1.0f);
  EXPECT_EQ(zeros->circuit_breaker_window, 12u);
  EXPECT_EQ(zeros->circuit_breaker_min_below_floor, 1u);
  EXPECT_EQ(zeros->provider_prompt_cache_ttl_secs, 300u);
  EXPECT_EQ(zeros->post_circuit_cooldown_secs, 2592000u);
  EXPECT_EQ(zeros->min_secs_between_enforced_changes, 2592000u);
  EXPECT_EQ(zeros->circuit_breaker_extra_window_when_prompt_cache, 256u);

  AdaptiveEcoConfig big;
  big.enforce_min_consecutive_turns = 1000;
  big.circuit_breaker_window = 1000;
  big.circuit_breaker_min_below_floor = 1000;
  big.provider_prompt_cache_ttl_secs = 10'000'000;
  big.semantic_floor = -0.5f;
  big.clamp_bounds();
  EXPECT_EQ(big.enforce_min_consecutive_turns, 64u);
  EXPECT_EQ(big.circuit_breaker_window, 256u);
  EXPECT_EQ(big.circuit_breaker_min_below_floor, 256u);
  EXPECT_EQ(big.provider_prompt_cache_ttl_secs, 604800u);
  EXPECT_EQ(big.semantic_floor, 0.0f);
}

TEST(AdaptiveEcoTurnSnapshot, ReadsAndWrites) {
  auto s = base::from_json<AdaptiveEcoTurnSnapshot>(
      R"({"effective_mode":"off","recommended_mode":"balanced","reason_codes":["cold"],"provider":"p",)"
      R"("model":"m","cache_capability":"none_local","shadow_only":true,"enforce":false,"x":1})");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_FALSE(s->hysteresis_blocked);
  EXPECT_FALSE(s->input_price_per_million.has_value());
  EXPECT_EQ(base::to_json(*s),
            R"({"effective_mode":"off","recommended_mode":"balanced","circuit_breaker_tripped":false,)"
            R"("hysteresis_blocked":false,"reason_codes":["cold"],"provider":"p","model":"m",)"
            R"("cache_capability":"none_local","input_price_per_million":null,"shadow_only":true,"enforce":false})");

  auto missing = base::from_json<AdaptiveEcoTurnSnapshot>(
      R"({"effective_mode":"off","recommended_mode":"off","reason_codes":[],"provider":"p",)"
      R"("model":"m","cache_capability":"unknown","enforce":false})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `shadow_only`");

  auto full = snapshot("explicit_prompt_cache");
  full.base_mode_before_circuit = "aggressive";
  full.input_price_per_million = 2.5;
  full.content_recommendation = "aggressive";
  full.content_recommendation_confidence = 0.82f;
  full.compression_profile_id = "proj";
  full.cache_effective_ttl_secs = 300;
  full.cache_prompt_streak = 4;
  EXPECT_EQ(base::to_json(full),
            R"({"effective_mode":"balanced","recommended_mode":"balanced","base_mode_before_circuit":"aggressive",)"
            R"("circuit_breaker_tripped":false,"hysteresis_blocked":false,"reason_codes":[],"provider":"openai",)"
            R"("model":"gpt-4o","cache_capability":"explicit_prompt_cache","input_price_per_million":2.5,)"
            R"("shadow_only":false,"enforce":false,"content_recommendation":"aggressive",)"
            R"("content_recommendation_confidence":0.8199999928474426,"compression_profile_id":"proj",)"
            R"("cache_effective_ttl_secs":300,"cache_prompt_streak":4})");
  auto back = base::from_json<AdaptiveEcoTurnSnapshot>(base::to_json(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->cache_prompt_streak, 4u);
  EXPECT_EQ(back->content_recommendation_confidence, 0.82f);
}

TEST(EcoCounterfactualReceipt, WrittenForms) {
  EcoCounterfactualReceipt r{"balanced", 1000, 700, 300, 30, {}, {}, {}, {}, {}};
  EXPECT_EQ(base::to_json(r),
            R"({"applied_mode":"balanced","original_tokens_est":1000,"applied_compressed_tokens_est":700,)"
            R"("vs_off_tokens_saved":300,"vs_off_savings_pct":30})");
  r.recommended_mode = "aggressive";
  r.recommended_compressed_tokens_est = 600;
  r.tokens_saved_delta_recommended_minus_applied = -100;
  r.balanced_compressed_tokens_est = 700;
  r.aggressive_extra_tokens_saved_vs_balanced = 0;
  EXPECT_EQ(base::to_json(r),
            R"({"applied_mode":"balanced","original_tokens_est":1000,"applied_compressed_tokens_est":700,)"
            R"("vs_off_tokens_saved":300,"vs_off_savings_pct":30,"recommended_mode":"aggressive",)"
            R"("recommended_compressed_tokens_est":600,"tokens_saved_delta_recommended_minus_applied":-100,)"
            R"("balanced_compressed_tokens_est":700,"aggressive_extra_tokens_saved_vs_balanced":0})");
  // As a JSON value (host metadata) the same keys, sorted.
  EXPECT_EQ(base::to_json_value(EcoCounterfactualReceipt{"off", 1, 1, 0, 0, {}, {}, {}, {}, {}}).dump(),
            R"({"applied_compressed_tokens_est":1,"applied_mode":"off","original_tokens_est":1,)"
            R"("vs_off_savings_pct":0,"vs_off_tokens_saved":0})");
}

TEST(AdaptiveEcoReports, EmptyWindowAndStats) {
  EXPECT_EQ(base::to_json(AdaptiveEcoUsageSummary{"24h", 3, 1, 0, 2}),
            R"({"window":"24h","events":3,"shadow_mismatch_turns":1,"circuit_breaker_trips":0,"hysteresis_blocks":2})");
  AdaptiveEcoReplayReport empty;
  empty.window = "7d";
  EXPECT_EQ(base::to_json(empty),
            R"({"window":"7d","adaptive_eco_events":0,"shadow_mismatch_turns":0,"shadow_mismatch_rate":0.0,)"
            R"("circuit_breaker_trips":0,"hysteresis_blocks":0,"eco_compression_turns":0,)"
            R"("compression_semantic_p50":null,"compression_semantic_p95":null,"compression_semantic_mean":null,)"
            R"("effective_mode_flip_turns":0,"effective_mode_transition_slots":0,"effective_mode_flip_rate":0.0,)"
            R"("adaptive_confidence_samples":0,"adaptive_confidence_p50":null,"adaptive_confidence_p95":null,)"
            R"("adaptive_confidence_mean":null,"adaptive_confidence_bucket_low":0,"adaptive_confidence_bucket_mid":0,)"
            R"("adaptive_confidence_bucket_high":0})");

  auto none = sample_stats({});
  EXPECT_FALSE(none.p50 || none.p95 || none.mean);
  auto one = sample_stats({0.4});
  EXPECT_EQ(one.p50, 0.4);
  EXPECT_EQ(one.p95, 0.4);
  // Unsorted input; median at n/2 = 2; p95 at round(4 * 0.95) = 4.
  auto five = sample_stats({0.5, 0.1, 0.9, 0.3, 0.7});
  EXPECT_EQ(five.p50, 0.5);
  EXPECT_EQ(five.p95, 0.9);
  EXPECT_NEAR(*five.mean, 0.5, 1e-12);
  // n = 4: median is the upper middle (index 2); p95 index round(2.85) = 3.
  auto four = sample_stats({1.0, 2.0, 3.0, 4.0});
  EXPECT_EQ(four.p50, 3.0);
  EXPECT_EQ(four.p95, 4.0);
  // n = 11: (n-1)*0.95 = 9.5 rounds away from zero to 10.
  std::vector<double> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(i);
  EXPECT_EQ(sample_stats(eleven).p95, 10.0);
}

TEST(AdaptiveEcoHysteresis, HoldsChangesBack) {
  std::optional<AdaptiveEcoHysteresisState> st;
  struct Step {
    std::string base, recommended;
    std::string mode;
    bool blocked;
    std::optional<std::uint32_t> count;  // the state's count afterwards; absent: removed
  };
  // Minimum 2: a recommendation must persist for a second turn; a change restarts the count.
  const std::vector<Step> steps = {
      {"off", "balanced", "off", true, 1},
      {"off", "balanced", "balanced", false, std::nullopt},
      {"off", "aggressive", "off", true, 1},
      {"off", "balanced", "off", true, 1},
      {"off", "off", "off", false, std::nullopt},
      {"off", "balanced", "off", true, 1},
      {"off", "balanced", "balanced", false, std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto out = apply_hysteresis(st, s.base, s.recommended, 2);
    EXPECT_EQ(out.mode, s.mode) << "step " << i;
    EXPECT_EQ(out.blocked, s.blocked) << "step " << i;
    EXPECT_EQ(st ? std::optional<std::uint32_t>(st->consecutive_turns) : std::nullopt, s.count) << "step " << i;
  }

  // Minimum 1 applies a change at once and keeps no state.
  std::optional<AdaptiveEcoHysteresisState> none;
  auto now = apply_hysteresis(none, "off", "aggressive", 1);
  EXPECT_EQ(now.mode, "aggressive");
  EXPECT_FALSE(now.blocked);
  EXPECT_FALSE(none.has_value());

  // The count stops at the largest 32-bit value.
  std::optional<AdaptiveEcoHysteresisState> full =
      AdaptiveEcoHysteresisState{"balanced", std::numeric_limits<std::uint32_t>::max()};
  auto held = apply_hysteresis(full, "off", "balanced", std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(held.mode, "balanced");
}

}  // namespace
}  // namespace kestovan::types
