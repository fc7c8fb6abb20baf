// Graph-memory prompt receipts, their node counters and the JSON views; many writers on
// one real file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kestovan/base/record.hpp"
#include "ledger_fixture.hpp"

namespace kestovan::memory::testing {
namespace {

using types::AgentId;

types::GraphMemoryPromptReceipt receipt(std::uint64_t with, std::uint64_t without, std::vector<std::string> nodes) {
  types::GraphMemoryPromptReceipt r;
  r.tokens_with_memory_o200k = with;
  r.tokens_without_memory_o200k = without;
  r.tokens_with_memory_cl100k = with + 1;
  r.tokens_without_memory_cl100k = without;
  r.tokens_graph_masked_zero_o200k = 5;
  r.caps_hash = "caps";
  r.per_section_tokens_o200k = {{"facts", 7}};
  if (!nodes.empty()) {
    r.utilization.emplace();
    for (auto& n : nodes) r.utilization->injected_node_turn_counts[n] = 3;
  }
  return r;
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

class GraphAccountingTest : public LedgerTest {
 protected:
  AgentId x = AgentId::generate();
  AgentId y = AgentId::generate();
};

TEST_F(GraphAccountingTest, ReceiptsCountEachInjectedNodeOncePerTurn) {
  ASSERT_TRUE(
      at("2025-03-10T10:00:00Z").record_graph_memory_accounting(x, "m", receipt(100, 60, {"n1", "n2"}), std::nullopt));
  ASSERT_TRUE(at("2025-03-10T10:30:00.25Z")
                  .record_graph_memory_accounting(x, "m", receipt(80, 90, {"n1"}),
                                                  GraphMemoryAccountingMetered{"usage-1", 11, 12, 0.5}));
  ASSERT_TRUE(
      at("2025-03-10T11:00:00Z")
          .record_graph_memory_accounting(y, "m", receipt(10, 10, {"n1"}), GraphMemoryAccountingMetered{"", 1, 2, 3}));
  ASSERT_TRUE(at("2025-03-10T11:05:00Z").record_graph_memory_accounting(y, "m", receipt(10, 10, {}), std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM graph_memory_prompt_accounting WHERE usage_event_id IS NULL"), 3);
  EXPECT_EQ(text("SELECT turn_appearances || '|' || last_seen FROM graph_memory_node_turn_counts WHERE node_id = 'n1' "
                 "AND agent_id = '" +
                 x.to_string() + "'"),
            "2|2025-03-10T10:30:00.250+00:00");
  auto seed = at("2025-03-10T12:00:00Z").bootstrap_graph_memory_cross_turn_counts().value();
  std::sort(seed.begin(), seed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.agent_id, a.node_id) < std::tie(b.agent_id, b.node_id);
  });
  std::vector<GraphMemoryNodeTurnCount> expected = {
      {x.to_string(), "n1", 2}, {x.to_string(), "n2", 1}, {y.to_string(), "n1", 1}};
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return std::tie(a.agent_id, a.node_id) < std::tie(b.agent_id, b.node_id);
  });
  EXPECT_EQ(seed, expected);

  // A failing upsert takes its receipt row with it.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON graph_memory_node_turn_counts WHEN NEW.node_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(
      at("2025-03-10T11:10:00Z").record_graph_memory_accounting(x, "m", receipt(1, 1, {"a", "bad"}), std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM graph_memory_prompt_accounting"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM graph_memory_node_turn_counts WHERE node_id = 'a'"), 0);
}

// Inside the turn's bookkeeping batch the receipt becomes part of the batch's transaction: it is
// kept when the batch commits and gone when it rolls back, never refused for the open transaction.
TEST_F(GraphAccountingTest, ReceiptsJoinAnOpenWriteBatch) {
  for (const bool commit : {true, false}) {
    auto batch = base::SqliteWriteBatch::begin(substrate->pool());
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_TRUE(
        at("2025-03-10T10:00:00Z").record_graph_memory_accounting(x, "m", receipt(100, 60, {"n1"}), std::nullopt));
    if (commit) {
      ASSERT_TRUE(batch->commit());
    }
  }
  auto counts = at("2025-03-10T12:00:00Z").bootstrap_graph_memory_cross_turn_counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<GraphMemoryNodeTurnCount>{{x.to_string(), "n1", 1}}));
}

TEST_F(GraphAccountingTest, HourlyRecentAndSummaryViews) {
  auto store = at("2025-03-10T12:00:00Z");
  EXPECT_EQ(store.query_graph_memory_prompt_accounting_summary(std::nullopt).value().dump(),
            R"({"latest_assembler_version":null,"latest_caps_hash":null,"latest_per_section_tokens_o200k":{},)"
            R"("latest_tokens_added_by_memory_cl100k_est":null,"latest_tokens_added_by_memory_o200k_est":null,)"
            R"("latest_tokens_increment_over_graph_masked_zero_o200k_est":null,"metered_linked_turns":0,)"
            R"("sum_metered_cost_usd":0.0,"sum_metered_input_tokens":0,"sum_metered_output_tokens":0,)"
            R"("sum_tokens_added_by_memory_o200k_est":0,"sum_tokens_with_memory_o200k":0,)"
            R"("sum_tokens_without_memory_o200k":0,"turns":0,"window":"7d"})");
  ASSERT_TRUE(at("2025-03-10T10:10:00Z").record_graph_memory_accounting(x, "m", receipt(100, 60, {}), std::nullopt));
  ASSERT_TRUE(
      at("2025-03-10T10:50:00Z")
          .record_graph_memory_accounting(y, "m", receipt(50, 70, {}), GraphMemoryAccountingMetered{"u", 3, 4, 0.25}));
  ASSERT_TRUE(at("2025-03-10T11:20:00Z").record_graph_memory_accounting(x, "m", receipt(10, 30, {}), std::nullopt));
  ASSERT_TRUE(at("2025-03-08T11:20:00Z").record_graph_memory_accounting(x, "m", receipt(1, 1, {}), std::nullopt));

  auto hourly = store.query_graph_memory_prompt_accounting_hourly(0).value();  // 0 is one day
  ASSERT_EQ(hourly.size(), 2u);
  EXPECT_EQ(hourly[0]["hour"], "2025-03-10 10:00:00");
  EXPECT_EQ(hourly[0]["turns"], 2);
  EXPECT_EQ(hourly[0]["tokens_added_by_memory_o200k_est"], 20);
  EXPECT_EQ(store.query_graph_memory_prompt_accounting_hourly(std::nullopt).value().size(), 3u);

  auto summary = store.query_graph_memory_prompt_accounting_summary(1).value();
  EXPECT_EQ(summary["window"], "1d");
  EXPECT_EQ(summary["turns"], 3);
  EXPECT_EQ(summary["sum_tokens_added_by_memory_o200k_est"], 0);
  EXPECT_EQ(summary["metered_linked_turns"], 1);
  EXPECT_EQ(summary["latest_tokens_added_by_memory_o200k_est"], -20);  // the 11:20 receipt
  EXPECT_EQ(summary["latest_tokens_added_by_memory_cl100k_est"], -19);
  EXPECT_EQ(summary["latest_tokens_increment_over_graph_masked_zero_o200k_est"], 5);
  EXPECT_EQ(summary["latest_caps_hash"], "caps");
  EXPECT_EQ(summary["latest_per_section_tokens_o200k"]["facts"], 7);

  auto recent = store.query_graph_memory_prompt_accounting_recent(2, std::nullopt).value();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["timestamp"], "2025-03-10T11:20:00+00:00");
  EXPECT_EQ(recent[1]["usage_event_id"], "u");
  EXPECT_EQ(recent[1]["metered_cost_usd"], 0.25);
  EXPECT_EQ(recent[0]["receipt"]["caps_hash"], "caps");
  EXPECT_EQ(store.query_graph_memory_prompt_accounting_recent(0, std::nullopt).value().size(), 1u);
  EXPECT_EQ(store.query_graph_memory_prompt_accounting_recent(10'000, x).value().size(), 3u);

  // Stored receipts too deep or not JSON read as empty objects and absent latest figures.
  exec("UPDATE graph_memory_prompt_accounting SET receipt_json = '" + nested(49) +
       "' WHERE timestamp = '2025-03-10T11:20:00+00:00'");
  exec("UPDATE graph_memory_prompt_accounting SET receipt_json = '" + nested(48) +
       "' WHERE timestamp = '2025-03-10T10:50:00+00:00'");
  recent = store.query_graph_memory_prompt_accounting_recent(2, std::nullopt).value();
  EXPECT_EQ(recent[0]["receipt"], nlohmann::json::object());
  EXPECT_TRUE(recent[1]["receipt"].is_array());
  EXPECT_TRUE(store.query_graph_memory_prompt_accounting_summary(1).value()["latest_caps_hash"].is_null());
  EXPECT_FALSE(usage::try_parse_json_column_bounded("{\"a\":"));
  EXPECT_TRUE(usage::try_parse_json_column_bounded(R"({"a":"[[[[ \" ]]"})"));
}

// Writers on their own threads, a pool smaller than their number: nothing is lost and every
// node's count equals the receipts that injected it.
TEST(UsageLedgerConcurrency, ThreadsRecordingTheSameNodeLoseNothing) {
  test::TempDir dir;
  types::MemoryConfig config = small_config();
  config.max_connections = 3;
  config.busy_timeout_ms = 10000;
  auto substrate = MemorySubstrate::open(dir / "duskwell.db", config, 0.1f);
  ASSERT_TRUE(substrate);
  const UsageStore& store = *(*substrate)->usage();
  const AgentId agent = AgentId::generate();
  constexpr int kThreads = 6, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!store.record({agent, "m", 1, 1, 0, 0, 0.01, 0, std::nullopt, std::nullopt})) ++failures;
        if (!store.record_quota_block({agent, "r", 1, 1, 0.01})) ++failures;
        std::vector<std::string> nodes = {"shared", "t" + std::to_string(t)};
        if (!store.record_graph_memory_accounting(agent, "m", receipt(2, 1, nodes), std::nullopt)) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.query_summary().value().call_count, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(store.query_quota_block_summary(std::nullopt).value().block_count,
            static_cast<std::uint64_t>(kThreads * kEach));
  auto counts = store.bootstrap_graph_memory_cross_turn_counts().value();
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads + 1));
  for (const auto& c : counts)
    EXPECT_EQ(c.turn_appearances, c.node_id == "shared" ? kThreads * kEach : kEach) << c.node_id;
}

}  // namespace
}  // namespace kestovan::memory::testing
