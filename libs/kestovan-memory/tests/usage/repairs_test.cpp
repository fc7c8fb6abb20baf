// Quota blocks, the compression boot repairs and the hourly compression rollup.

#include <gtest/gtest.h>

#include "ledger_fixture.hpp"

namespace kestovan::memory::testing {
namespace {

using types::AgentId;

class QuotaBlockTest : public LedgerTest {
 protected:
  void block(const std::string& stamp, const std::string& reason, std::int64_t in, double cost) {
    exec(
        "INSERT INTO quota_block_events (id, timestamp, agent_id, reason, est_input_tokens, est_output_tokens, "
        "est_cost_usd) VALUES ('" +
        base::Uuid::v4().to_string() + "', '" + stamp + "', '" + a1 + "', '" + reason + "', " + std::to_string(in) +
        ", 1, " + std::to_string(cost) + ")");
  }
};

TEST_F(QuotaBlockTest, SummariesCountBlocksAtOrAfterTheWindowStartByReason) {
  auto empty = at("2025-03-10T12:00:00Z").query_quota_block_summary(7).value();
  EXPECT_EQ(empty.window, "7d");
  EXPECT_EQ(empty.block_count, 0u);
  EXPECT_TRUE(empty.by_reason.empty());
  EXPECT_EQ(at("2025-03-10T12:00:00Z").query_quota_block_summary(std::nullopt).value().window, "all");

  block("2025-03-10T11:00:00+00:00", "hourly_cost_usd", 10, 0.5);
  block("2025-03-10T12:00:00+00:00", "daily_cost_usd", 20, 0.25);  // exactly now
  block("2025-03-10T00:00:00.5+00:00", "hourly_cost_usd", 30, 0.125);
  block("2025-03-03T12:00:00+00:00", "global_daily_usd", 40, 1.0);    // exactly 7 days before now
  block("2025-03-03T11:59:59.9+00:00", "global_daily_usd", 50, 2.0);  // just older
  struct Case {
    std::optional<std::uint32_t> days;
    const char* window;
    std::uint64_t count;
    std::vector<std::string> reasons;
  } cases[] = {
      {0, "0d", 1, {"daily_cost_usd"}},  // at or after now: not the whole of today
      {1, "1d", 3, {"daily_cost_usd", "hourly_cost_usd"}},
      {7, "7d", 4, {"daily_cost_usd", "global_daily_usd", "hourly_cost_usd"}},
      {std::nullopt, "all", 5, {"daily_cost_usd", "global_daily_usd", "hourly_cost_usd"}},
  };
  auto store = at("2025-03-10T12:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto s = store.query_quota_block_summary(c.days).value();
    EXPECT_EQ(s.window, c.window);
    EXPECT_EQ(s.block_count, c.count);
    std::vector<std::string> reasons;
    for (const auto& [r, totals] : s.by_reason) reasons.push_back(r);
    EXPECT_EQ(reasons, c.reasons);
  }
  auto day = store.query_quota_block_summary(1).value();
  EXPECT_EQ(day.by_reason.at("hourly_cost_usd").count, 2u);
  EXPECT_EQ(day.by_reason.at("hourly_cost_usd").est_input_tokens, 40u);
  EXPECT_EQ(day.total_est_input_tokens_avoided, 60u);
  EXPECT_DOUBLE_EQ(day.total_est_cost_avoided_usd, 0.875);
  EXPECT_EQ(store.query_today_quota_block_totals().value(), (std::pair<std::uint64_t, double>{3, 0.875}));
  EXPECT_EQ(at("2025-03-11T00:00:00Z").query_today_quota_block_totals().value(),
            (std::pair<std::uint64_t, double>{0, 0.0}));

  // A breakdown that cannot be read fails the whole summary.
  exec("UPDATE quota_block_events SET reason = X'01' WHERE est_input_tokens = 10");
  auto broken = store.query_quota_block_summary(1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), types::DuskwellError::Kind::Memory);
}

class CompressionRepairTest : public LedgerTest {
 protected:
  std::string row_text(const std::string& id) {
    return text(
        "SELECT printf('%g|%g|%g|%s|%d', input_price_per_million_usd, est_input_cost_saved_usd, "
        "billed_input_cost_usd, provider, billed_input_tokens) FROM eco_compression_events WHERE id = '" +
        id + "'");
  }
  // The catalog: gpt-4o at 2.5 from openai, a zero-priced model, one without a provider.
  static std::optional<CompressionPricingSnapshot> catalog(std::string_view model) {
    if (model == "gpt-4o") return CompressionPricingSnapshot{"openai", 2.5};
    if (model == "zero") return CompressionPricingSnapshot{"openai", 0.0};
    if (model == "anon") return CompressionPricingSnapshot{"", 3.0};
    if (model == "or/x:free") return CompressionPricingSnapshot{"openrouter", 9.0};
    return std::nullopt;
  }
};

TEST_F(CompressionRepairTest, PricingFillsWhatTheCatalogKnowsAndASecondRunChangesNothing) {
  const std::string stamp = "2025-03-10T10:00:00+00:00";
  add_compression(
      {.id = "fill", .agent = a1, .stamp = stamp, .model = "gpt-4o", .provider = "", .saved = 400, .billed = 1000});
  add_compression({.id = "zero", .agent = a1, .stamp = stamp, .model = "zero", .provider = "x"});
  add_compression({.id = "anon", .agent = a1, .stamp = stamp, .model = "anon", .provider = "", .price = 3.0});
  add_compression({.id = "free", .agent = a1, .stamp = stamp, .model = "or/x:free", .provider = ""});
  add_compression({.id = "unknown", .agent = a1, .stamp = stamp, .model = "who", .provider = ""});
  add_compression({.id = "kept",
                   .agent = a1,
                   .stamp = stamp,
                   .model = "gpt-4o",
                   .provider = "azure",
                   .saved = 10,
                   .price = 4.0,
                   .est_saved = 1.0});
  auto store = at("2025-03-10T12:00:00Z");
  EXPECT_EQ(store.backfill_compression_pricing(&catalog).value(), 1u);
  const std::pair<const char*, const char*> expected[] = {{"fill", "2.5|0.001|0.0025|openai|1000"},
                                                          {"zero", "0|0|0|x|0"},
                                                          {"anon", "3|0|0||0"},
                                                          {"free", "0|0|0||0"},
                                                          {"unknown", "0|0|0||0"},
                                                          {"kept", "4|1|0|azure|0"}};
  for (const auto& [id, row] : expected) EXPECT_EQ(row_text(id), row) << id;
  EXPECT_EQ(store.backfill_compression_pricing(&catalog).value(), 0u);
}

TEST_F(CompressionRepairTest, BilledTokensComeFromTheSameAgentsNearestCallUnderAMinute) {
  add_compression({.id = "near", .agent = a1, .stamp = "2025-03-10T10:00:00+00:00", .price = 2.0});
  add_compression({.id = "edge", .agent = a1, .stamp = "2025-03-10T11:00:00+00:00", .price = 2.0});
  add_compression({.id = "other", .agent = a2, .stamp = "2025-03-10T12:00:00+00:00", .price = 2.0});
  add_compression({.id = "done", .agent = a1, .stamp = "2025-03-10T10:00:00+00:00", .billed = 5, .billed_cost = 1.0});
  add_usage({.agent = a1, .stamp = "2025-03-10T10:00:59+00:00", .input = 1000});
  add_usage({.agent = a1, .stamp = "2025-03-10T10:00:01+00:00", .input = 0});  // nearer, but billed nothing
  add_usage({.agent = a1, .stamp = "2025-03-10T11:01:00+00:00", .input = 7});  // exactly 60 s away
  add_usage({.agent = a1, .stamp = "2025-03-10T10:59:00.000+00:00", .input = 8});
  add_usage({.agent = a2, .stamp = "2025-03-10T10:59:30+00:00", .input = 8});
  add_usage({.agent = a1, .stamp = "2025-03-10T12:00:01+00:00", .input = 9});  // another agent's row is near
  auto store = at("2025-03-10T13:00:00Z");
  EXPECT_EQ(store.backfill_compression_billed_tokens().value(), 1u);
  EXPECT_EQ(row_text("near"), "2|0|0.002|p|1000");
  EXPECT_EQ(row_text("edge"), "2|0|0|p|0");
  EXPECT_EQ(row_text("other"), "2|0|0|p|0");
  EXPECT_EQ(row_text("done"), "0|0|1|p|5");
  EXPECT_EQ(store.backfill_compression_billed_tokens().value(), 0u);
}

TEST_F(CompressionRepairTest, FreeRoutesAreZeroedInBothTablesAtEveryBoot) {
  add_usage({.agent = a1, .stamp = "2025-03-10T10:00:00+00:00", .model = "or/x:FREE", .cost = 2.0});
  add_usage({.agent = a1, .stamp = "2025-03-10T10:00:00+00:00", .model = "gpt-4o", .cost = 2.0});
  add_compression({.id = "f",
                   .agent = a1,
                   .stamp = "2025-03-10T10:00:00+00:00",
                   .model = "or/x:free",
                   .price = 1.0,
                   .est_saved = 1.0,
                   .billed_cost = 1.0});
  auto store = at("2025-03-10T12:00:00Z");
  EXPECT_EQ(store.backfill_marginal_free_tier_costs().value(), (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(row_text("f"), "0|0|0|p|0");
  EXPECT_DOUBLE_EQ(store.query_today_cost().value(), 2.0);
  EXPECT_EQ(store.backfill_marginal_free_tier_costs().value(), (std::pair<std::size_t, std::size_t>{1, 1}));
  exec("DELETE FROM usage_events; DELETE FROM eco_compression_events");
  EXPECT_EQ(store.backfill_marginal_free_tier_costs().value(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(CompressionRepairTest, AFailingStatementLeavesEveryRepairedTableAsItWas) {
  const std::string stamp = "2025-03-10T10:00:00+00:00";
  add_usage({.agent = a1, .stamp = stamp, .model = "or/x:free", .cost = 2.0, .input = 50});
  add_compression({.id = "a", .agent = a1, .stamp = stamp, .model = "gpt-4o", .provider = "", .saved = 10});
  add_compression({.id = "b", .agent = a1, .stamp = stamp, .model = "or/x:free", .price = 1.0});
  add_compression({.id = "c", .agent = a1, .stamp = stamp, .model = "gpt-4o", .provider = ""});
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON eco_compression_events WHEN OLD.id IN ('b', 'c') "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto rows = [&] { return row_text("a") + "/" + row_text("b") + "/" + row_text("c"); };
  const std::string before = rows();
  auto store = at("2025-03-10T12:00:00Z");
  // Each repair fails part-way ("b" or "c" refuses); what it wrote before is undone, the
  // free-route usage cost included.
  auto free = store.backfill_marginal_free_tier_costs();
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().to_string(), "Memory error: refused");
  EXPECT_DOUBLE_EQ(store.query_today_cost().value(), 2.0);
  EXPECT_FALSE(store.backfill_compression_billed_tokens());
  EXPECT_FALSE(store.backfill_compression_pricing(&catalog));
  EXPECT_EQ(rows(), before);
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(store.backfill_compression_pricing(&catalog).value(), 2u);
}

TEST_F(CompressionRepairTest, HourlyBucketsCoverTheLastHours) {
  add_compression({.agent = a1,
                   .stamp = "2025-03-10T03:00:00.5+00:00",
                   .original = 100,
                   .compressed = 60,
                   .saved = 40,
                   .est_saved = 0.5});
  add_compression({.agent = a2,
                   .stamp = "2025-03-10T04:59:00+00:00",
                   .original = 10,
                   .compressed = 5,
                   .saved = 5,
                   .est_saved = 0.25});
  add_compression({.agent = a2, .stamp = "2025-03-10T04:10:00+00:00", .original = 10, .compressed = 5, .saved = 5});
  add_compression({.agent = a1, .stamp = "2025-03-10T02:59:59+00:00", .original = 1000});
  auto store = at("2025-03-10T05:00:00Z");
  auto two = store.query_compression_hourly(2).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].hour, "2025-03-10 03:00:00");
  EXPECT_EQ(two[0].input_tokens_saved, 40u);
  EXPECT_EQ(two[0].est_input_cost_saved_usd, 0.5);
  EXPECT_EQ(two[1].turns, 2u);
  EXPECT_EQ(two[1].original_input_tokens, 20u);
  EXPECT_EQ(base::to_json(two[1]),
            R"({"hour":"2025-03-10 04:00:00","turns":2,"original_input_tokens":20,"compressed_input_tokens":10,)"
            R"("input_tokens_saved":10,"est_input_cost_saved_usd":0.25})");
  auto zero = store.query_compression_hourly(0).value();
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].hour, "2025-03-10 04:00:00");
}

}  // namespace
}  // namespace kestovan::memory::testing
