#include "kestovan/memory/usage/usage_store.hpp"

#include <gtest/gtest.h>

#include "ledger_fixture.hpp"

namespace kestovan::memory::testing {
namespace {

using types::AgentId;

class UsageStoreTest : public LedgerTest {
 protected:
  void add(const AgentId& who, const std::string& stamp, double cost) {
    add_usage({.agent = who.to_string(), .stamp = stamp, .cost = cost});
  }

  AgentId agent = AgentId::generate();
  AgentId other = AgentId::generate();
};

TEST_F(UsageStoreTest, AnEmptyLedgerCostsNothingInEveryWindow) {
  auto store = at("2025-03-10T12:00:00Z");
  for (auto r : {store.query_hourly(agent), store.query_daily(agent), store.query_monthly(agent),
                 store.query_global_hourly(), store.query_today_cost(), store.query_global_monthly()}) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, 0.0);
  }
}

TEST_F(UsageStoreTest, WindowsCountRowsAfterTheirStartInUtc) {
  add(agent, "2025-03-10T00:10:00+00:00", 1.0);
  add(agent, "2025-03-09T23:50:00+00:00", 2.0);
  add(agent, "2025-03-10T00:00:00.5+00:00", 4.0);
  add(agent, "2025-03-09T23:59:59+00:00", 8.0);
  add(agent, "2025-02-28T23:00:00+00:00", 16.0);
  add(agent, "2025-03-01T00:00:01+00:00", 32.0);
  add(other, "2025-03-10T00:20:00+00:00", 64.0);

  struct Case {
    const char* now;
    double hourly, daily, monthly, global_hourly;
  };
  const Case cases[] = {
      // 00:10 and 00:00:00.5 within the hour, the 23:50 and 23:59:59 rows of yesterday too.
      {"2025-03-10T00:30:00Z", 1 + 2 + 4 + 8, 1 + 4, 1 + 2 + 4 + 8 + 32, 1 + 2 + 4 + 8 + 64},
      {"2025-03-10T01:00:00Z", 1 + 4, 1 + 4, 1 + 2 + 4 + 8 + 32, 1 + 4 + 64},
      {"2025-03-10T01:30:00Z", 0, 1 + 4, 1 + 2 + 4 + 8 + 32, 0},
      {"2025-03-10T23:30:00Z", 0, 1 + 4, 1 + 2 + 4 + 8 + 32, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto store = at(c.now);
    EXPECT_EQ(store.query_hourly(agent).value(), c.hourly);
    EXPECT_EQ(store.query_daily(agent).value(), c.daily);
    EXPECT_EQ(store.query_monthly(agent).value(), c.monthly);
    EXPECT_EQ(store.query_global_hourly().value(), c.global_hourly);
    EXPECT_EQ(store.query_today_cost().value(), c.daily + 64);
    EXPECT_EQ(store.query_global_monthly().value(), c.monthly + 64);
  }
  EXPECT_EQ(at("2025-03-10T00:30:00Z").query_hourly(AgentId::generate()).value(), 0.0);
}

TEST_F(UsageStoreTest, CleanupDeletesUsageAndQuotaBlockRowsOlderThanTheDayCount) {
  add(agent, "2024-12-10T12:00:00+00:00", 1.0);    // 90 days exactly before now: stays
  add(agent, "2024-12-10T11:59:59.9+00:00", 1.0);  // just older: goes
  add(other, "2024-01-01T00:00:00+00:00", 1.0);    // goes
  add(agent, "2025-03-10T11:00:00+00:00", 1.0);    // stays
  exec(
      "INSERT INTO quota_block_events (id, timestamp, agent_id, reason) VALUES "
      "('q1', '2024-01-01T00:00:00+00:00', 'a', 'r'), ('q2', '2025-03-10T11:00:00+00:00', 'a', 'r')");
  auto removed = at("2025-03-10T12:00:00Z").cleanup_old(90);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(at("2025-03-10T12:00:00Z").query_global_monthly().value(), 1.0);
  EXPECT_EQ(at("2025-03-10T12:00:00Z").cleanup_old(90).value(), 0u);
  EXPECT_EQ(at("2025-03-10T12:00:00Z").cleanup_old(0).value(), 2u);  // every row before now
  exec("DROP TABLE quota_block_events");                             // its failure is swallowed
  add(agent, "2024-01-01T00:00:00+00:00", 1.0);
  EXPECT_EQ(at("2025-03-10T12:00:00Z").cleanup_old(90).value(), 1u);
}

TEST_F(UsageStoreTest, FailuresComeBackAsTheStoresErrors) {
  exec("DROP TABLE usage_events");
  auto broken = at("2025-03-10T00:30:00Z").query_global_hourly();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), types::DuskwellError::Kind::Memory);

  types::MemoryConfig tight = small_config();
  tight.max_connections = 1;
  tight.acquire_timeout_ms = 20;
  auto busy = MemorySubstrate::open(dir.path() / "busy.db", tight, 0.1f);
  ASSERT_TRUE(busy);
  auto held = (*busy)->pool()->acquire();
  ASSERT_TRUE(held);
  auto timed_out = UsageStore((*busy)->pool()).query_hourly(agent);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), types::DuskwellError::Kind::Internal);
  EXPECT_TRUE(timed_out.error().to_string().starts_with("Internal error: timed out waiting for connection"));
}

TEST_F(UsageStoreTest, TurnRowsLandWithTheirCacheTokensAndCountInTheWindows) {
  auto store = at("2025-03-10T12:00:00Z");
  UsageRecord usage{agent, "gpt-x", 1000, 200, 30, 40, 0.25, 2, std::string("m-1"), std::nullopt};
  auto id = store.record(usage);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(base::Uuid::parse(*id)->version(), 4);
  EXPECT_EQ(text("SELECT agent_id || '|' || timestamp || '|' || model || '|' || input_tokens || '|' || output_tokens "
                 "|| '|' || tool_calls || '|' || mission_id || '|' || IFNULL(feature_id, '-') || '|' || "
                 "cache_creation_input_tokens || '|' || cache_read_input_tokens FROM usage_events WHERE id = '" +
                 *id + "'"),
            agent.to_string() + "|2025-03-10T12:00:00+00:00|gpt-x|1000|200|2|m-1|-|30|40");
  EXPECT_EQ(store.query_hourly(agent).value(), 0.25);
}

TEST_F(UsageStoreTest, StoredTimesKeepTheShortestExactFraction) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-10T12:00:00Z", "2025-03-10T12:00:00+00:00"},
      {"2025-03-10T12:00:00.5Z", "2025-03-10T12:00:00.500+00:00"},
      {"2025-03-10T12:00:00.123456Z", "2025-03-10T12:00:00.123456+00:00"},
      {"2025-03-10T12:00:00.123456789Z", "2025-03-10T12:00:00.123456789+00:00"},
  };
  for (const auto& [now, stored] : cases) {
    SCOPED_TRACE(now);
    auto store = at(now);
    auto id = store.record({agent, "m", 1, 1, 0, 0, 0.5, 0, std::nullopt, std::nullopt});
    ASSERT_TRUE(id);
    EXPECT_EQ(text("SELECT timestamp FROM usage_events WHERE id = '" + *id + "'"), stored);
    ASSERT_TRUE(store.record_quota_block({agent, "r", 1, 1, 0.1}));
    ASSERT_TRUE(store.record_compression({agent, "off", "m", "p", 1, 1, 0, 0, std::nullopt, 0, 0, 0, 0}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_block_events WHERE timestamp = '" + std::string(stored) + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM eco_compression_events WHERE timestamp = '" + std::string(stored) + "'"), 1);
    // A row stamped now is inside every window that started before it.
    EXPECT_GE(store.query_hourly(agent).value(), 0.5);
  }
}

TEST_F(UsageStoreTest, AFailedRecordStoresNothingAtAll) {
  // The cache counts travel with the row: a refused row leaves no half-written one behind.
  exec(
      "CREATE TRIGGER refuse_cached BEFORE INSERT ON usage_events WHEN NEW.cache_read_input_tokens = 7 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto store = at("2025-03-10T12:00:00Z");
  auto refused = store.record({agent, "m", 10, 10, 0, 7, 1.0, 0, std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Memory error: refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events"), 0);
  ASSERT_TRUE(store.record({agent, "m", 10, 10, 3, 4, 1.0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(scalar("SELECT cache_creation_input_tokens * 10 + cache_read_input_tokens FROM usage_events"), 34);
}

TEST_F(UsageStoreTest, CompressionRowsFillTheirDerivedFigures) {
  auto store = at("2025-03-10T12:00:00Z");
  struct Case {
    CompressionUsageRecord row;
    const char* expected;  // mode|saved|est_saved|billed_cost|score
  } cases[] = {
      {{agent, "Balanced", "m", "openai", 1000, 600, 0, 40, 0.9f, 2.0, 0.0, 500, 0.0}, "balanced|400|0.0008|0.001|0.9"},
      {{agent, "OFF", "m", "openai", 100, 300, 0, 0, std::nullopt, 2.0, 0.0, 0, 0.0}, "off|0|0.0|0.0|-"},
      {{agent, "aggressive", "m", "x", 1000, 100, 7, 90, std::nullopt, 0.0, 0.5, 10, 0.3}, "aggressive|7|0.5|0.3|-"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM eco_compression_events");
    ASSERT_TRUE(store.record_compression(c.row));
    EXPECT_EQ(text("SELECT mode || '|' || input_tokens_saved || '|' || est_input_cost_saved_usd || '|' || "
                   "billed_input_cost_usd || '|' || IFNULL(ROUND(semantic_preservation_score, 2), '-') FROM "
                   "eco_compression_events"),
              c.expected);
  }
}

TEST_F(UsageStoreTest, SemanticScoresComeNewestFirstWithinTheLimit) {
  const char* stamps[] = {"2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z", "2025-03-10T12:00:00Z"};
  const float scores[] = {0.5f, 0.75f, 0.25f};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        at(stamps[i]).record_compression({agent, "balanced", "m", "p", 10, 5, 0, 50, scores[i], 0.0, 0.0, 0, 0.0}));
  ASSERT_TRUE(at(stamps[0]).record_compression({agent, "off", "m", "p", 1, 1, 0, 0, std::nullopt, 0, 0, 0, 0}));
  ASSERT_TRUE(at(stamps[0]).record_compression({other, "off", "m", "p", 1, 1, 0, 0, 0.1f, 0, 0, 0, 0}));
  EXPECT_EQ(at(stamps[2]).query_recent_semantic_scores(agent, 2).value(), (std::vector<float>{0.25f, 0.75f}));
  EXPECT_EQ(at(stamps[2]).query_recent_semantic_scores(agent, 10).value().size(), 3u);
}

TEST_F(UsageStoreTest, QuotaBlockAndAdaptiveEcoRowsKeepTheirFields) {
  auto store = at("2025-03-10T12:00:00Z");
  ASSERT_TRUE(store.record_quota_block({agent, "hourly_llm_tokens", 210, 512, 0.002536}));
  EXPECT_EQ(text("SELECT agent_id || '|' || timestamp || '|' || reason || '|' || est_input_tokens || '|' || "
                 "est_output_tokens || '|' || est_cost_usd FROM quota_block_events"),
            agent.to_string() + "|2025-03-10T12:00:00+00:00|hourly_llm_tokens|210|512|0.002536");

  types::AdaptiveEcoUsageRecord eco;
  eco.agent_id = agent;
  eco.effective_mode = "Balanced";
  eco.recommended_mode = "AGGRESSIVE";
  eco.enforce = true;
  eco.reason_codes = {"a", "b"};
  eco.adaptive_confidence = 0.5f;
  ASSERT_TRUE(store.record_adaptive_eco(eco));
  EXPECT_EQ(text("SELECT effective_mode || '|' || recommended_mode || '|' || IFNULL(base_mode_before_circuit, '-') || "
                 "'|' || enforce || '|' || shadow_only || '|' || reason_codes_json || '|' || adaptive_confidence || "
                 "'|' || IFNULL(counterfactual_json, '-') || '|' || IFNULL(input_price_per_million, '-') FROM "
                 "adaptive_eco_events"),
            "balanced|aggressive|-|1|0|[\"a\",\"b\"]|0.5|-|-");
}

}  // namespace
}  // namespace kestovan::memory::testing
