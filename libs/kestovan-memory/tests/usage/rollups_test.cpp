// Prices from model ids, and the usage reports over one planted ledger.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/memory/usage/pricing.hpp"
#include "ledger_fixture.hpp"

namespace kestovan::memory::testing {
namespace {

TEST(UsagePricing, ModelIdsPriceByTheFirstMatchingPattern) {
  struct Case {
    const char* model;
    bool free;
    double price;
    double cache;
  } cases[] = {
      {"openrouter/deepseek/deepseek-r1:free", true, 0.0, 0.0},
      {"openrouter/deepseek/deepseek-r1:FREE", true, 0.0, 0.0},
      {"claude-opus-4-6", false, 5.0, 0.9},
      {"claude-opus-4-20250514", false, 15.0, 0.9},
      {"claude-haiku-4-5-20251001", false, 0.25, 0.9},
      {"claude-sonnet-4-20250514", false, 3.0, 0.9},
      {"anthropic/x", false, 1.0, 0.9},
      {"gpt-4o-mini", false, 0.15, 0.5},
      {"openai/GPT-4o", false, 2.5, 0.5},
      {"gpt-4.1-mini", false, 0.4, 0.0},
      {"gpt-4.1", false, 2.0, 0.0},
      {"gemini-2.5-pro", false, 1.25, 0.0},
      {"gemini-2.5-flash", false, 0.15, 0.0},
      {"deepseek-chat", false, 0.27, 0.0},
      {"llama-3.3-70b-versatile", false, 1.0, 0.0},
      {"", false, 1.0, 0.0},
      {"model-free", false, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(is_marginal_free_model_id(c.model), c.free);
    EXPECT_EQ(estimate_input_per_million(c.model), c.price);
    EXPECT_EQ(cache_discount_factor(c.model), c.cache);
  }
}

// One day of traffic, seen at 2025-03-10 00:30 UTC unless a test says otherwise.
class UsageRollupTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    add_usage({a1, "2025-03-10T00:10:00+00:00", "claude-sonnet-4-20250514", 0.5, 100, 50, 1'000'000, 2});
    add_usage({a1, "2025-03-10T00:20:00.25+00:00", "gpt-4o", 0.25, 200, 20, 1'000'000, 1});
    add_usage({a2, "2025-03-10T00:25:00+00:00", "deepseek/r1:FREE", 0.0, 300, 30, 10'000, 0});
    add_usage({a2, "2025-03-09T23:40:00+00:00", "gpt-4o", 1.0, 10, 10, 0, 0});      // last hour, yesterday
    add_usage({a2, "2025-03-09T23:20:00+00:00", "mixtral-8x7b", 2.0, 5, 5, 0, 0});  // yesterday, before the hour
    add_usage({a1, "2025-03-01T12:00:00+00:00", "o4-mini", 4.0, 1, 1, 0, 0});
    add_compression({.agent = a1, .stamp = "2025-03-10T00:15:00+00:00", .saved = 400, .est_saved = 0.25});
    add_compression(
        {.agent = a2, .stamp = "2025-03-09T23:45:00+00:00", .provider = "", .saved = 100, .est_saved = 0.5});
    add_compression({.agent = a2, .stamp = "2025-03-08T10:00:00+00:00", .saved = 7});
  }
  UsageStore ledger() const { return at("2025-03-10T00:30:00Z"); }
};

TEST_F(UsageRollupTest, TotalsPerAgentAndPerModel) {
  auto all = ledger().query_summary().value();
  EXPECT_EQ(all.total_input_tokens, 616u);
  EXPECT_EQ(all.call_count, 6u);
  EXPECT_EQ(all.total_tool_calls, 3u);
  EXPECT_DOUBLE_EQ(all.total_cost_usd, 7.75);
  auto none = ledger().query_summary(types::AgentId::generate()).value();
  EXPECT_EQ(none.call_count, 0u);
  EXPECT_EQ(none.total_cost_usd, 0.0);
  auto models = ledger().query_by_model().value();
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[0].model, "o4-mini");
  EXPECT_EQ(models[1].model, "mixtral-8x7b");
  EXPECT_EQ(models[2].model, "gpt-4o");
  EXPECT_EQ(models[2].call_count, 2u);
  EXPECT_EQ(ledger().query_first_event_date().value(), "2025-03-01T12:00:00+00:00");
}

TEST_F(UsageRollupTest, DailyBreakdownSplitsMeteredFromFreeAndAddsSavings) {
  struct Case {
    std::uint32_t days;
    std::vector<std::string> dates;
  } cases[] = {{0, {"2025-03-09", "2025-03-10"}},
               {1, {"2025-03-09", "2025-03-10"}},
               {500, {"2025-03-01", "2025-03-09", "2025-03-10"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    auto days = ledger().query_daily_breakdown(c.days).value();
    std::vector<std::string> dates;
    for (const auto& d : days) dates.push_back(d.date);
    EXPECT_EQ(dates, c.dates);
  }
  auto days = ledger().query_daily_breakdown(7).value();
  ASSERT_EQ(days.size(), 2u);  // 2025-03-08 has savings but no calls
  const DailyBreakdown& today = days[1];
  EXPECT_EQ(today.calls, 3u);
  EXPECT_EQ(today.tokens, 700u);
  EXPECT_EQ(today.free_catalog_tokens, 330u);
  EXPECT_EQ(today.metered_tokens, 370u);
  EXPECT_EQ(today.compression_tokens_saved, 400u);
  EXPECT_EQ(days[0].compression_tokens_saved, 100u);
  EXPECT_EQ(ledger().query_compression_tokens_saved_by_day(7).value().at("2025-03-08"), 7u);

  exec(
      "INSERT INTO usage_events (id, agent_id, timestamp, model) VALUES ('bad', 'a', '2025-03-09T23:59:59 junk', 'm')");
  auto broken = ledger().query_daily_breakdown(7);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), types::DuskwellError::Kind::Memory);
}

TEST_F(UsageRollupTest, TodayAndTheLastHour) {
  EXPECT_EQ(ledger().query_today_llm_rollup().value(), (DayRollup{0.75, 600, 100, 3}));
  EXPECT_EQ(ledger().query_today_paid_tokens().value(), 370u);
  auto agents = ledger().query_today_usage_by_agent().value();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].agent_id, a1);
  EXPECT_EQ(agents[0].llm_calls, 2u);
  EXPECT_EQ(agents[0].tool_calls, 3u);
  EXPECT_EQ(ledger().query_today_usage_event_rows().value().size(), 3u);

  auto rollups = ledger().query_last_hour_usage_rollups().value();
  EXPECT_EQ(rollups.calls, 4u);  // 23:40 of yesterday is inside the hour, 23:20 is not
  EXPECT_EQ(rollups.free_route_calls, 1u);
  EXPECT_DOUBLE_EQ(rollups.cost_usd, 1.75);
  auto models = ledger().query_last_hour_usage_models(100).value();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].model, "gpt-4o");
  EXPECT_EQ(models[1].model, "deepseek/r1:FREE");  // one call each: the larger token sum first
  EXPECT_TRUE(models[1].free_route);
  EXPECT_EQ(ledger().query_last_hour_usage_models(0).value().size(), 1u);
  EXPECT_EQ(to_json_value(models[1]).dump(),
            R"({"calls":1,"cost_usd":0.0,"free_route":true,"model":"deepseek/r1:FREE","tokens":330})");

  auto compression = ledger().query_last_hour_compression_models(24).value();
  ASSERT_EQ(compression.size(), 2u);
  EXPECT_EQ(compression[0].provider, "");
  EXPECT_EQ(compression[0].est_saved_usd, 0.5);
  EXPECT_EQ(ledger().query_today_compression_tokens_saved().value(), 400u);
  EXPECT_EQ(ledger().query_today_compression_est_saved_usd().value(), 0.25);

  // 1e6 cache reads at 3.0 x 0.9 and at 2.5 x 0.5; the free route adds tokens only.
  auto [usd, tokens] = ledger().query_today_cache_heuristic_saved_usd_and_tokens().value();
  EXPECT_NEAR(usd, 2.7 + 1.25, 1e-9);
  EXPECT_EQ(tokens, 2'010'000u);
  auto quiet = at("2025-03-12T10:00:00Z").query_today_cache_heuristic_saved_usd_and_tokens().value();
  EXPECT_EQ(quiet, (std::pair<double, std::uint64_t>{0.0, 0}));
}

TEST_F(UsageRollupTest, CalendarDaysCheckTheirTextAndCountModelFamilies) {
  EXPECT_EQ(ledger().query_llm_rollup_for_utc_calendar_day("2025-03-09").value(), (DayRollup{3.0, 15, 15, 2}));
  for (const char* bad : {"2025/03/09", "2025-03-9", "2025-03 09", "' OR 1=1 -", "----------"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ledger().query_llm_rollup_for_utc_calendar_day(bad).value(), DayRollup{});
  }
  EXPECT_TRUE(ledger().query_llm_calls_by_model_family_for_utc_calendar_day("2025/03/10").value().empty());

  exec("DELETE FROM usage_events");
  const char* models[] = {"o4-mini",
                          "gpt-oss:120b",
                          "codex/o4-mini",
                          "mixtral-8x7b-32768",
                          "openrouter/openai/gpt-4o",
                          "claude-x",
                          "gemma-2",
                          "mistral-large",
                          "qwen-3",
                          "grok-4",
                          "deepseek-v3"};
  for (const char* m : models) add_usage({.agent = a1, .stamp = "2025-03-10T08:00:00+00:00", .model = m});
  const std::map<std::string, std::uint64_t> expected = {{"anthropic_family", 1},
                                                         {"deepseek_family", 1},
                                                         {"google_family", 1},
                                                         {"mistral_family", 1},
                                                         {"open_weights_hosted_family", 1},
                                                         {"openai_family", 3},
                                                         {"other_family", 1},
                                                         {"qwen_family", 1},
                                                         {"xai_family", 1}};
  EXPECT_EQ(ledger().query_llm_calls_by_model_family_for_utc_calendar_day("2025-03-10").value(), expected);
}

}  // namespace
}  // namespace kestovan::memory::testing
