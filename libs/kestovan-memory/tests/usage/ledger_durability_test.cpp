// The ledger on files older builds left behind, and a writer killed in the middle of its work.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "ledger_fixture.hpp"
#include "migration_steps.hpp"
#include "support/processes.hpp"

namespace kestovan::memory::testing {
namespace {

using types::AgentId;

// Writes and reads on a file first built at an older schema version with rows of that time.
TEST(UsageLedgerUpgrade, EveryOperationWorksOnFilesFromEarlierSchemaVersions) {
  for (int version : {4, 9, 11, 13, 17}) {
    SCOPED_TRACE("schema " + std::to_string(version));
    test::TempDir dir;
    const auto path = dir / "duskwell.db";
    {
      auto conn = base::SqliteConnection::open(path.string());
      ASSERT_TRUE(conn);
      for (int step = 1; step <= version; ++step) ASSERT_TRUE(run_migration_step(**conn, step)) << step;
      ASSERT_TRUE((*conn)->exec("PRAGMA user_version = " + std::to_string(version)));
      ASSERT_TRUE(
          (*conn)->exec("INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, "
                        "output_tokens, cost_usd, tool_calls) VALUES ('old', 'a', "
                        "'2025-03-10T09:00:00+00:00', 'or/x:free', 10, 5, 1.5, 1)"));
      if (version >= 9) {
        ASSERT_TRUE(
            (*conn)->exec("INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, "
                          "original_tokens_est, compressed_tokens_est, savings_pct) VALUES ('oldc', 'a', "
                          "'2025-03-10T09:00:00.5+00:00', 'balanced', 100, 60, 40)"));
      }
    }
    auto substrate = MemorySubstrate::open(path, small_config(), 0.1f);
    ASSERT_TRUE(substrate) << substrate.error().to_string();
    const base::Timestamp t = kestovan::test::timestamp("2025-03-10T12:00:00Z");
    UsageStore store((*substrate)->pool(), [t] { return t; });
    const AgentId agent = AgentId::generate();
    ASSERT_TRUE(store.record({agent, "gpt-4o", 100, 10, 0, 5, 0.5, 0, std::string("m1"), std::nullopt}));
    ASSERT_TRUE(store.record_compression({agent, "off", "gpt-4o", "", 10, 10, 0, 0, 0.5f, 0, 0, 0, 0}));
    ASSERT_TRUE(store.record_quota_block({agent, "r", 1, 1, 0.1}));
    types::AdaptiveEcoUsageRecord eco;
    eco.agent_id = agent;
    ASSERT_TRUE(store.record_adaptive_eco(eco));
    ASSERT_TRUE(store.record_graph_memory_accounting(agent, "m", {}, std::nullopt));

    auto lookup = [](std::string_view) { return std::optional(CompressionPricingSnapshot{"openai", 2.5}); };
    ASSERT_TRUE(store.backfill_compression_pricing(lookup));
    ASSERT_TRUE(store.backfill_compression_billed_tokens());
    auto free = store.backfill_marginal_free_tier_costs();
    ASSERT_TRUE(free);
    EXPECT_EQ(free->first, 1u);
    EXPECT_EQ(store.query_summary().value().call_count, 2u);
    EXPECT_DOUBLE_EQ(store.query_today_cost().value(), 0.5);
    EXPECT_EQ(store.query_daily_breakdown(1).value().size(), 1u);
    auto report = store.query_compression_summary(7);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->modes.contains("balanced"), version >= 9) << base::to_json(*report);
    EXPECT_EQ(report->modes.at("off").turns, 1u);
    ASSERT_TRUE(report->adaptive_eco);
    EXPECT_TRUE(store.query_quota_block_summary(7));
    EXPECT_TRUE(store.query_graph_memory_prompt_accounting_summary(7));
    EXPECT_TRUE(store.query_today_cache_heuristic_saved_usd_and_tokens());
  }
}

TEST(UsageLedgerCrash, AKilledWriterLeavesAWholeFileWithEveryReportedRow) {
  test::TempDir dir;
  const std::string db = (dir / "duskwell.db").string();
  const auto child = test::spawn_with_stdout_pipe(KESTOVAN_USAGE_WRITER, {db});
  ASSERT_GT(child.pid, 0);
  const pid_t pid = child.pid;

  std::FILE* in = fdopen(child.out, "r");
  std::map<std::string, int> reported;
  char line[128];
  while (reported.size() < 40 && std::fgets(line, sizeof line, in))
    reported[std::string(line, 36)] = std::atoi(line + 37);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  while (std::fgets(line, sizeof line, in)) reported[std::string(line, 36)] = std::atoi(line + 37);
  std::fclose(in);
  ASSERT_GE(reported.size(), 40u);

  auto substrate = MemorySubstrate::open(db, small_config(), 0.1f);
  ASSERT_TRUE(substrate) << substrate.error().to_string();
  auto conn = (*substrate)->pool()->acquire();
  auto check = (*conn)->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->column_text_view(0), "ok");
  for (const auto& [id, i] : reported) {
    auto row = (*conn)->prepare(
        "SELECT model || '|' || input_tokens || '|' || output_tokens || '|' || cache_creation_input_tokens || '|' || "
        "cache_read_input_tokens || '|' || tool_calls FROM usage_events WHERE id = '" +
        id + "'");
    ASSERT_TRUE(row && *row->step()) << id;
    EXPECT_EQ(row->column_text_view(0), "model-" + std::to_string(i) + "|1000|200|30|40|2");
  }
  // The receipts and the counter moved together: one appearance per stored receipt.
  auto counts = (*conn)->prepare(
      "SELECT (SELECT COUNT(*) FROM graph_memory_prompt_accounting) - "
      "(SELECT turn_appearances FROM graph_memory_node_turn_counts WHERE node_id = 'node')");
  ASSERT_TRUE(counts && *counts->step());
  EXPECT_EQ(counts->column_int64(0), 0);
}

}  // namespace
}  // namespace kestovan::memory::testing
