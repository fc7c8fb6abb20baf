#include "kestovan/kernel/metering.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/kernel/scheduler.hpp"
#include "kestovan/memory/substrate.hpp"
#include "support/temp_dir.hpp"
#include "support/values.hpp"

namespace kestovan::kernel {
namespace {

using types::AgentId;

// A real duskwell.db with ledger rows, measured from a fixed "now".
class Metering : public ::testing::Test {
 protected:
  void SetUp() override {
    types::MemoryConfig config;
    config.max_connections = 2;
    config.acquire_timeout_ms = 2000;
    auto s = memory::MemorySubstrate::open(dir.path() / "duskwell.db", config, 0.1f);
    ASSERT_TRUE(s) << s.error().to_string();
    substrate = *s;
    const base::Timestamp now = test::timestamp("2025-06-15T12:00:00Z");
    store = std::make_shared<memory::UsageStore>(substrate->pool(), [now] { return now; });
  }
  void sql(const std::string& text) {
    auto c = substrate->pool()->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec(text));
  }
  void spend(const AgentId& a, const std::string& stamp, double cost) {
    sql("INSERT INTO usage_events (id, agent_id, timestamp, model, cost_usd) VALUES ('" + base::Uuid::v4().to_string() +
        "', '" + a.to_string() + "', '" + stamp + "', 'm', " + std::to_string(cost) + ")");
  }

  test::TempDir dir;
  std::shared_ptr<memory::MemorySubstrate> substrate;
  std::shared_ptr<memory::UsageStore> store;
  AgentId agent = AgentId::generate();
};

TEST_F(Metering, AgentLimitsBlockOnceSpendReachesThemFirstWindowFirst) {
  MeteringEngine engine(store);
  spend(agent, "2025-06-15T11:30:00+00:00", 1.0);                  // this hour
  spend(agent, "2025-06-15T01:00:00+00:00", 2.0);                  // today
  spend(agent, "2025-06-02T00:00:00+00:00", 4.0);                  // this month
  spend(AgentId::generate(), "2025-06-15T11:45:00+00:00", 100.0);  // somebody else

  struct Case {
    const char* name;
    double hour, day, month;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"no limits", 0, 0, 0, nullptr},
      {"hourly limit reached exactly", 1.0, 0, 0, "exceeded hourly cost quota: $1.0000 / $1.0000"},
      {"hourly limit above spend", 1.5, 0, 0, nullptr},
      {"daily and monthly exceeded: daily reported", 0, 2.5, 5.0, "exceeded daily cost quota: $3.0000 / $2.5000"},
      {"monthly", 10, 10, 6.9999, "exceeded monthly cost quota: $7.0000 / $6.9999"},
      {"negative means none", -1, -1, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::ResourceQuota q;
    q.max_cost_per_hour_usd = c.hour;
    q.max_cost_per_day_usd = c.day;
    q.max_cost_per_month_usd = c.month;
    auto r = engine.check_quota(agent, q);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Resource quota exceeded: Agent " + agent.to_string() + " " + c.error);
    }
  }
}

TEST_F(Metering, GlobalBudgetUsesAllAgentsAndTheStatusNeverFails) {
  MeteringEngine engine(store);
  spend(agent, "2025-06-15T11:30:00+00:00", 1.0);
  spend(AgentId::generate(), "2025-06-15T11:45:00+00:00", 2.0);
  spend(agent, "2025-06-03T00:00:00+00:00", 5.0);

  types::BudgetConfig budget;
  budget.max_hourly_usd = 3.0;
  EXPECT_EQ(engine.check_global_budget(budget).error().to_string(),
            "Resource quota exceeded: Global hourly budget exceeded: $3.0000 / $3.0000");
  budget.max_hourly_usd = 0;
  budget.max_monthly_usd = 7.5;
  EXPECT_EQ(engine.check_global_budget(budget).error().to_string(),
            "Resource quota exceeded: Global monthly budget exceeded: $8.0000 / $7.5000");

  budget.max_hourly_usd = 6.0;
  budget.max_daily_usd = 0;
  budget.max_monthly_usd = 16.0;
  budget.alert_threshold = 0.9;
  budget.default_max_llm_tokens_per_hour = 5000;
  const BudgetStatus s = engine.budget_status(budget);
  EXPECT_EQ(s.hourly_spend, 3.0);
  EXPECT_EQ(s.hourly_pct, 0.5);
  EXPECT_EQ(s.daily_spend, 3.0);
  EXPECT_EQ(s.daily_pct, 0.0);  // no daily limit
  EXPECT_EQ(s.monthly_pct, 0.5);
  const auto json = nlohmann::json::parse(base::to_json(s));
  EXPECT_EQ(json.size(), 11u);
  EXPECT_EQ(json["default_max_llm_tokens_per_hour"], 5000);
  EXPECT_EQ(json["alert_threshold"], 0.9);

  sql("DROP TABLE usage_events");
  const BudgetStatus broken = engine.budget_status(budget);
  EXPECT_EQ(broken.hourly_spend, 0.0);
  EXPECT_EQ(broken.monthly_limit, 16.0);
  auto err = engine.check_global_budget(budget);
  ASSERT_FALSE(err);  // the store's own error, not a quota refusal
  EXPECT_TRUE(err.error().to_string().starts_with("Memory error: ")) << err.error();

  // Windows without a limit issue no query, so they pass even now.
  EXPECT_TRUE(engine.check_global_budget(types::BudgetConfig{}));
  EXPECT_TRUE(engine.check_quota(agent, types::ResourceQuota{}));
}

struct TinyCatalog {
  std::vector<types::ModelCatalogEntry> entries;
  const types::ModelCatalogEntry* find_model(std::string_view id) const {
    for (const auto& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }
};

TEST(Pricing, FreeRoutesAndTheirShadowListPrice) {
  const std::pair<const char*, bool> free_ids[] = {{"meta/llama:free", true}, {"META/LLAMA:FREE", true},
                                                   {":free", true},           {"freebie-model", false},
                                                   {"free", false},           {"a:fre", false}};
  for (const auto& [id, expected] : free_ids) EXPECT_EQ(is_marginal_free_model_id(id), expected) << id;

  EXPECT_EQ(shadow_price_model_id("  vendor/model:FREE  "), "vendor/model");
  EXPECT_EQ(shadow_price_model_id("vendor/model :free"), "vendor/model");
  EXPECT_EQ(shadow_price_model_id("vendor/model"), "vendor/model");

  TinyCatalog catalog;
  auto& e = catalog.entries.emplace_back();
  e.id = "vendor/model";
  e.input_cost_per_m = 0.5;
  e.output_cost_per_m = 2.0;
  EXPECT_DOUBLE_EQ(shadow_list_price_cost_usd(catalog, "vendor/model:free ", 2'000'000, 1'000'000), 3.0);
  EXPECT_DOUBLE_EQ(shadow_list_price_cost_usd(catalog, "absent:free", 2'000'000, 1'000'000), 5.0);
}

// ---------------------------------------------------------------- token window

class TokenWindow : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  AgentScheduler scheduler{[this] { return now; }};
  AgentId agent = AgentId::generate();

  void use(std::uint64_t in, std::uint64_t out) { scheduler.record_usage(agent, types::TokenUsage{in, out, 500, 500}); }
};

TEST_F(TokenWindow, TheLimitItselfPassesAndOneTokenMoreFails) {
  types::ResourceQuota q;
  q.max_llm_tokens_per_hour = 1000;
  scheduler.register_agent(agent, q);
  use(600, 400);  // cache counts are not added
  EXPECT_TRUE(scheduler.check_quota(agent));
  EXPECT_EQ(scheduler.token_headroom(agent), 0u);
  use(1, 0);
  EXPECT_EQ(scheduler.check_quota(agent).error().to_string(),
            "Resource quota exceeded: Token limit exceeded: 1001 / 1000");
  use(199, 0);
  EXPECT_EQ(scheduler.token_headroom(agent), 0u);  // 1200 used: floored, not negative

  now += std::chrono::seconds(3599);
  EXPECT_FALSE(scheduler.check_quota(agent));
  now += std::chrono::seconds(1);                  // a whole hour: the next call starts a fresh window
  EXPECT_EQ(scheduler.used_tokens(agent), 1200u);  // reading alone does not restart it
  EXPECT_EQ(scheduler.token_headroom(agent), 1000u);
  EXPECT_TRUE(scheduler.check_quota(agent));

  use(300, 0);
  scheduler.register_agent(agent, q);  // a manifest update restarts the window
  EXPECT_EQ(scheduler.used_tokens(agent), 0u);
}

TEST_F(TokenWindow, NoLimitNoQuotaAndNoTrackerAllPass) {
  scheduler.register_agent(agent, types::ResourceQuota{});
  use(1'000'000, 0);
  EXPECT_TRUE(scheduler.check_quota(agent));
  EXPECT_FALSE(scheduler.token_headroom(agent));
  const AgentId stranger = AgentId::generate();
  EXPECT_TRUE(scheduler.check_quota(stranger));
  scheduler.record_usage(stranger, types::TokenUsage{5, 5, 0, 0});
  EXPECT_FALSE(scheduler.used_tokens(stranger));
}

TEST_F(TokenWindow, AbortingATaskRunsItsAbortOnce) {
  int aborted = 0;
  scheduler.store_task(agent, AgentTaskHandle([&] { ++aborted; }));
  scheduler.abort_task(agent);
  scheduler.abort_task(agent);  // already gone: nothing
  scheduler.abort_task(AgentId::generate());
  EXPECT_EQ(aborted, 1);
}

}  // namespace
}  // namespace kestovan::kernel
