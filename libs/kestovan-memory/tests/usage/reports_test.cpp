// The compression report and the adaptive-eco summary and replay report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger_fixture.hpp"

namespace kestovan::memory::testing {
namespace {

using types::AgentId;

TEST(UsagePercentiles, BytesTakeTheRoundedIndexAHalfGoingUp) {
  struct Case {
    std::vector<std::uint8_t> values;
    double p;
    std::uint8_t expected;
  } cases[] = {{{}, 0.5, 0},
               {{7}, 0.95, 7},
               {{40, 10, 30, 20}, 0.5, 30},
               {{40, 10, 30, 20}, 0.95, 40},
               {{0, 0, 50, 60}, 0.5, 50},
               {{1, 2, 3}, 0.5, 2}};
  for (const auto& c : cases) EXPECT_EQ(pctl(c.values, c.p), c.expected);
}

class CompressionReportTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    const std::string s = "2025-03-10T10:00:00+00:00";
    add_compression({.agent = a1,
                     .stamp = s,
                     .mode = "Balanced",
                     .original = 1000,
                     .compressed = 1000,
                     .model = "gpt-4o",
                     .provider = "OpenAI"});
    add_compression({.agent = a1,
                     .stamp = s,
                     .mode = "balanced",
                     .original = 1000,
                     .compressed = 1200,
                     .model = "GPT-4o",
                     .provider = "openai"});
    add_compression({.agent = a1,
                     .stamp = s,
                     .mode = "balanced",
                     .original = 1000,
                     .compressed = 500,
                     .savings_pct = 50,
                     .score = "0.9",
                     .model = "gpt-4o",
                     .provider = "openai",
                     .saved = 500,
                     .price = 2.0,
                     .billed = 100,
                     .billed_cost = 0.25});
    add_compression({.agent = a2,
                     .stamp = s,
                     .mode = "balanced",
                     .original = 1000,
                     .compressed = 400,
                     .savings_pct = 60,
                     .score = "0.7",
                     .model = "claude",
                     .provider = "anthropic",
                     .saved = 600,
                     .price = 3.0});
    // Eight days old: inside "all" only.
    add_compression({.agent = a2,
                     .stamp = "2025-03-02T10:00:00+00:00",
                     .mode = "aggressive",
                     .original = 100,
                     .compressed = 20,
                     .savings_pct = 80,
                     .model = "x",
                     .provider = "b",
                     .est_saved = 0.5});
    add_usage({.agent = a1, .stamp = s, .model = "claude-sonnet-4", .input = 1'000'000, .cache_read = 1'000'000});
  }
  UsageStore ledger() const { return at("2025-03-10T12:00:00Z"); }
};

TEST_F(CompressionReportTest, ModesAgentsAndProvidersOverAWindow) {
  auto r = ledger().query_compression_summary(7).value();
  EXPECT_EQ(r.window, "7d");
  ASSERT_EQ(r.modes.size(), 1u);
  const CompressionModeSummary& m = r.modes.at("balanced");
  EXPECT_EQ(m.turns, 4u);
  EXPECT_EQ(m.compressed_turns, 2u);
  EXPECT_EQ(m.compression_hit_rate_pct, 50.0);
  EXPECT_EQ(m.savings_pct_mean, 27.5);
  EXPECT_EQ(m.savings_pct_p50, 50);
  EXPECT_EQ(m.savings_pct_p95, 60);
  EXPECT_EQ(m.semantic_score_samples, 2u);
  EXPECT_NEAR(*m.semantic_score_mean, 0.8, 1e-12);
  EXPECT_EQ(*m.semantic_score_p50, 0.9);  // index 0.5 rounds up to 1
  EXPECT_DOUBLE_EQ(m.estimated_token_reduction_pct, 22.5);

  ASSERT_EQ(r.agents.size(), 2u);
  EXPECT_EQ(r.agents[0].agent_id, std::min(a1, a2));
  const auto& first = r.agents[0].agent_id == a1 ? r.agents[0] : r.agents[1];
  EXPECT_EQ(first.modes.at("balanced").turns, 3u);

  // No stored dollar figure in the window: the saved tokens at the usage rows' average price.
  EXPECT_EQ(r.estimated_compression_tokens_saved, 1100u);
  EXPECT_NEAR(r.estimated_compression_cost_saved_usd, 1100 * 3.0 / 1e6, 1e-12);
  EXPECT_EQ(r.cache_read_input_tokens, 1'000'000u);
  EXPECT_NEAR(r.estimated_cache_cost_saved_usd, 2.7, 1e-9);
  EXPECT_EQ(r.estimated_total_input_tokens_saved, 1'001'100u);
  EXPECT_EQ(r.original_input_tokens_total, 4000u);
  EXPECT_EQ(r.billed_input_tokens_total, 100u);

  ASSERT_EQ(r.by_provider_model.size(), 2u);  // equal savings: by provider
  EXPECT_EQ(r.by_provider_model[0].provider, "anthropic");
  EXPECT_EQ(r.by_provider_model[1].provider, "openai");
  EXPECT_EQ(r.by_provider_model[1].model, "gpt-4o");
  EXPECT_EQ(r.by_provider_model[1].turns, 3u);
  EXPECT_EQ(r.by_provider_model[1].input_price_per_million_usd, 2.0);
  ASSERT_TRUE(r.adaptive_eco);
  EXPECT_EQ(r.adaptive_eco->summary.window, "7d");

  auto all = ledger().query_compression_summary(std::nullopt).value();
  EXPECT_EQ(all.window, "all");
  EXPECT_EQ(all.modes.size(), 2u);
  EXPECT_EQ(all.estimated_compression_cost_saved_usd, 0.5);  // the stored figure wins
  EXPECT_EQ(all.by_provider_model[0].provider, "b");
}

TEST_F(CompressionReportTest, AnEmptyLedgerAndASmallPoolStillGiveTheWholeReport) {
  exec("DELETE FROM eco_compression_events; DELETE FROM usage_events");
  auto empty = ledger().query_compression_summary(7).value();
  const std::string json = base::to_json(empty);
  EXPECT_TRUE(json.starts_with(R"({"window":"7d","modes":{},"agents":[],"estimated_compression_tokens_saved":0,)"))
      << json;
  EXPECT_EQ(json.find("by_provider_model"), std::string::npos);
  EXPECT_NE(json.find(R"("adaptive_eco":{"summary":{"window":"7d","events":0)"), std::string::npos);

  // One connection: the adaptive-eco figures are read on the report's own.
  types::MemoryConfig one = small_config();
  one.max_connections = 1;
  one.acquire_timeout_ms = 50;
  auto small = MemorySubstrate::open(dir.path() / "small.db", one, 0.1f);
  ASSERT_TRUE(small);
  auto r = (*small)->usage()->query_compression_summary(7);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->adaptive_eco);

  exec("DROP TABLE adaptive_eco_events");
  auto without = ledger().query_compression_summary(7);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->adaptive_eco);
}

class AdaptiveEcoTest : public LedgerTest {
 protected:
  void decide(const AgentId& agent, const std::string& stamp, const char* effective, const char* recommended,
              bool shadow, std::optional<float> confidence = std::nullopt) {
    types::AdaptiveEcoUsageRecord r;
    r.agent_id = agent;
    r.effective_mode = effective;
    r.recommended_mode = recommended;
    r.shadow_only = shadow;
    r.adaptive_confidence = confidence;
    ASSERT_TRUE(at(stamp).record_adaptive_eco(r));
  }
  AgentId x = AgentId::generate();
  AgentId y = AgentId::generate();
};

TEST_F(AdaptiveEcoTest, AnEmptyLedgerReportsZerosAndNulls) {
  auto r = at("2025-03-10T12:00:00Z").query_adaptive_eco_replay_report(std::nullopt).value();
  const std::string json = base::to_json(r);
  EXPECT_TRUE(json.starts_with(R"({"window":"all","adaptive_eco_events":0,"shadow_mismatch_turns":0,)")) << json;
  for (const char* key : {"compression_semantic_p50", "compression_semantic_mean", "adaptive_confidence_p95"})
    EXPECT_NE(json.find(std::string("\"") + key + "\":null"), std::string::npos) << key;
  EXPECT_TRUE(json.ends_with(R"("adaptive_confidence_bucket_high":0})")) << json;
}

TEST_F(AdaptiveEcoTest, ReplayCountsFlipsPerAgentMismatchesAndConfidenceBuckets) {
  decide(x, "2025-03-10T10:00:00Z", "balanced", "balanced", true, 0.2f);
  decide(x, "2025-03-10T10:01:00Z", "Balanced", "aggressive", true, 0.33f);  // a shadow mismatch
  decide(x, "2025-03-10T10:02:00Z", "aggressive", "balanced", false, 0.5f);  // enforced: no mismatch
  decide(x, "2025-03-10T10:03:00Z", "balanced", "balanced", true, 0.66f);
  decide(y, "2025-03-10T10:02:30Z", "aggressive", "aggressive", true, 0.9f);
  decide(y, "2025-03-01T10:00:00Z", "off", "off", true);  // older than the week
  add_compression({.agent = a1, .stamp = "2025-03-10T09:00:00+00:00", .savings_pct = 10, .score = "0.4"});
  add_compression({.agent = a1, .stamp = "2025-03-10T09:00:00+00:00", .savings_pct = 0, .score = "0.8"});

  auto r = at("2025-03-10T12:00:00Z").query_adaptive_eco_replay_report(7).value();
  EXPECT_EQ(r.window, "7d");
  EXPECT_EQ(r.adaptive_eco_events, 5u);
  EXPECT_EQ(r.shadow_mismatch_turns, 1u);
  EXPECT_DOUBLE_EQ(r.shadow_mismatch_rate, 0.2);
  EXPECT_EQ(r.effective_mode_flip_turns, 2u);
  EXPECT_EQ(r.effective_mode_transition_slots, 3u);
  EXPECT_DOUBLE_EQ(r.effective_mode_flip_rate, 2.0 / 3.0);
  EXPECT_EQ(r.eco_compression_turns, 1u);
  EXPECT_EQ(r.compression_semantic_p50, 0.8);  // index 2 / 2
  EXPECT_EQ(r.compression_semantic_p95, 0.8);
  EXPECT_DOUBLE_EQ(*r.compression_semantic_mean, 0.6);
  EXPECT_EQ(r.adaptive_confidence_samples, 5u);
  EXPECT_EQ(r.adaptive_confidence_bucket_low, 1u);
  EXPECT_EQ(r.adaptive_confidence_bucket_mid, 2u);
  EXPECT_EQ(r.adaptive_confidence_bucket_high, 2u);
  EXPECT_EQ(*r.adaptive_confidence_p50, static_cast<double>(0.5f));
  EXPECT_EQ(*r.adaptive_confidence_p95, static_cast<double>(0.9f));

  auto all = at("2025-03-10T12:00:00Z").query_adaptive_eco_summary(std::nullopt).value();
  EXPECT_EQ(all.events, 6u);
  EXPECT_EQ(all.window, "all");
  auto lone = at("2025-03-10T12:00:00Z").query_adaptive_eco_replay_report(0).value();
  EXPECT_EQ(lone.effective_mode_transition_slots, 0u);
  EXPECT_EQ(lone.effective_mode_flip_rate, 0.0);
}

TEST_F(AdaptiveEcoTest, RecentScoresWithLimitZeroNeedNoConnection) {
  types::MemoryConfig one = small_config();
  one.max_connections = 1;
  one.acquire_timeout_ms = 20;
  auto small = MemorySubstrate::open(dir.path() / "small.db", one, 0.1f);
  ASSERT_TRUE(small);
  auto held = (*small)->pool()->acquire();
  ASSERT_TRUE(held);
  const UsageStore& store = *(*small)->usage();
  EXPECT_TRUE(store.query_recent_semantic_scores(x, 0).value().empty());
  auto busy = store.query_recent_semantic_scores(x, 1);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().to_string().starts_with("Internal error: timed out waiting for connection"));
}

}  // namespace
}  // namespace kestovan::memory::testing
