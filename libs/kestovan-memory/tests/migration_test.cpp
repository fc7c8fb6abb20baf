#include "kestovan/memory/migration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "migration_steps.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::memory {
namespace {

using base::SqliteConnection;

std::unique_ptr<SqliteConnection> open_db(const std::filesystem::path& p) {
  auto c = SqliteConnection::open(p.string());
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return std::move(*c);
}

std::int64_t scalar(SqliteConnection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->column_int64(0);
}

std::vector<std::string> names(SqliteConnection& c, const std::string& type) {
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = '" + type +
                      "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> out;
  while (*st->step()) out.emplace_back(st->column_text_view(0));
  return out;
}

// Every table's columns (name, declared type, not-null, default, pk) in physical order,
// plus every index's definition: two files with equal dumps have the same layout.
std::map<std::string, std::string> schema_dump(SqliteConnection& c) {
  std::map<std::string, std::string> out;
  for (const auto& t : names(c, "table")) {
    auto st = c.prepare("PRAGMA table_info(" + t + ")");
    std::string cols;
    while (*st->step()) {
      cols += std::string(st->column_text_view(1)) + " " + std::string(st->column_text_view(2)) +
              " nn=" + std::to_string(st->column_int64(3)) + " dflt=" + std::string(st->column_text_view(4)) +
              " pk=" + std::to_string(st->column_int64(5)) + "; ";
    }
    out["table " + t] = cols;
  }
  auto st = c.prepare("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  while (*st->step()) {
    out["index " + std::string(st->column_text_view(0))] =
        std::string(st->column_text_view(1)) + ": " + std::string(st->column_text_view(2));
  }
  return out;
}

// A file as an older build left it: steps 1..version applied and the version stored.
void build_at_version(SqliteConnection& c, int version) {
  for (int step = 1; step <= version; ++step) {
    auto r = run_migration_step(c, step);
    ASSERT_TRUE(r) << "step " << step << ": " << r.error().message;
  }
  ASSERT_TRUE(c.exec("PRAGMA user_version = " + std::to_string(version)));
}

const std::vector<std::string> kTables = {"adaptive_eco_events",
                                          "agents",
                                          "audit_entries",
                                          "canonical_sessions",
                                          "eco_compression_events",
                                          "entities",
                                          "events",
                                          "graph_memory_node_turn_counts",
                                          "graph_memory_prompt_accounting",
                                          "kv_store",
                                          "memories",
                                          "migrations",
                                          "mission_events",
                                          "mission_stats",
                                          "paired_devices",
                                          "quota_block_events",
                                          "relations",
                                          "sessions",
                                          "task_queue",
                                          "usage_events"};

const std::vector<std::string> kIndexes = {"idx_adaptive_eco_agent_time",
                                           "idx_adaptive_eco_timestamp",
                                           "idx_audit_action",
                                           "idx_audit_agent",
                                           "idx_audit_timestamp",
                                           "idx_eco_compression_agent_time",
                                           "idx_eco_compression_mode_time",
                                           "idx_eco_compression_provider_model_time",
                                           "idx_eco_compression_timestamp",
                                           "idx_events_source",
                                           "idx_events_timestamp",
                                           "idx_graph_mem_acct_agent_time",
                                           "idx_graph_mem_acct_timestamp",
                                           "idx_graph_mem_turn_counts_agent",
                                           "idx_graph_mem_turn_counts_time",
                                           "idx_memories_agent",
                                           "idx_memories_scope",
                                           "idx_mission_events_agent_time",
                                           "idx_mission_events_mission",
                                           "idx_mission_stats_agent",
                                           "idx_quota_block_agent_time",
                                           "idx_quota_block_timestamp",
                                           "idx_relations_source",
                                           "idx_relations_target",
                                           "idx_relations_type",
                                           "idx_task_status_priority",
                                           "idx_usage_agent_time",
                                           "idx_usage_events_mission_time",
                                           "idx_usage_timestamp"};

TEST(Migrations, FreshFileReachesTheCurrentSchema) {
  test::TempDir dir;
  auto c = open_db(dir / "duskwell.db");
  ASSERT_TRUE(run_migrations(*c));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 23);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM migrations"), 23);
  EXPECT_EQ(scalar(*c, "SELECT MIN(version) FROM migrations"), 1);
  EXPECT_EQ(scalar(*c, "SELECT MAX(version) FROM migrations"), 23);
  EXPECT_EQ(names(*c, "table"), kTables);
  EXPECT_EQ(names(*c, "index"), kIndexes);

  // The columns added by later steps sit after the creating statement's, in step order.
  auto dump = schema_dump(*c);
  EXPECT_EQ(dump["table sessions"],
            "id TEXT nn=0 dflt= pk=1; agent_id TEXT nn=1 dflt= pk=0; messages BLOB nn=1 dflt= pk=0; "
            "context_window_tokens INTEGER nn=0 dflt=0 pk=0; created_at TEXT nn=1 dflt= pk=0; "
            "updated_at TEXT nn=1 dflt= pk=0; label TEXT nn=0 dflt= pk=0; "
            "infer_control_plane_json TEXT nn=0 dflt= pk=0; sticky_workflow_json TEXT nn=0 dflt= "
            "pk=0; last_tool_activity_unix_ms INTEGER nn=0 dflt= pk=0; ");
  EXPECT_EQ(dump["table kv_store"],
            "agent_id TEXT nn=1 dflt= pk=1; key TEXT nn=1 dflt= pk=2; value BLOB nn=1 dflt= pk=0; "
            "version INTEGER nn=1 dflt=1 pk=0; updated_at TEXT nn=1 dflt= pk=0; ");
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM pragma_table_info('eco_compression_events')"), 15);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM pragma_table_info('usage_events')"), 12);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM pragma_table_info('task_queue')"), 14);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM pragma_table_info('mission_stats')"), 17);
}

TEST(Migrations, EveryEarlierVersionMigratesToTheSameLayout) {
  test::TempDir dir;
  auto fresh = open_db(dir / "fresh.db");
  ASSERT_TRUE(run_migrations(*fresh));
  const auto expected = schema_dump(*fresh);

  for (int version = 1; version < kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    auto c = open_db(dir / ("v" + std::to_string(version) + ".db"));
    build_at_version(*c, version);
    ASSERT_TRUE(c->exec("UPDATE migrations SET applied_at = 'first-run'"));
    auto r = run_migrations(*c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 23);
    EXPECT_EQ(schema_dump(*c), expected);
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM migrations"), 23);
    // Rows of steps that ran before keep their first time; the new steps got real times.
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM migrations WHERE applied_at = 'first-run'"), version);
    EXPECT_EQ(scalar(*c, "SELECT MIN(version) FROM migrations WHERE applied_at <> 'first-run'"), version + 1);
  }
}

TEST(Migrations, RerunningEveryStepOnACompleteFileChangesNothing) {
  test::TempDir dir;
  auto c = open_db(dir / "a.db");
  ASSERT_TRUE(run_migrations(*c));
  const auto before = schema_dump(*c);
  ASSERT_TRUE(c->exec("PRAGMA user_version = 0"));
  auto r = run_migrations(*c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(schema_dump(*c), before);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM migrations"), 23);
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 23);
}

TEST(Migrations, ColumnAddedByHandMakesItsStepANoOp) {
  test::TempDir dir;
  auto c = open_db(dir / "a.db");
  build_at_version(*c, 22);
  ASSERT_TRUE(c->exec("ALTER TABLE sessions ADD COLUMN last_tool_activity_unix_ms INTEGER"));
  auto r = run_migrations(*c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 23);
}

TEST(Migrations, FileOfANewerBuildIsRefusedAndLeftUntouched) {
  test::TempDir dir;
  auto c = open_db(dir / "a.db");
  ASSERT_TRUE(c->exec("PRAGMA user_version = 24"));
  auto r = run_migrations(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "database schema version 24 is newer than this build supports (23); refusing to open it");
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 24);
  EXPECT_TRUE(names(*c, "table").empty());
}

TEST(Migrations, NegativeStoredVersionRunsNoStepAndIsRewritten) {
  test::TempDir dir;
  auto c = open_db(dir / "a.db");
  ASSERT_TRUE(c->exec("PRAGMA user_version = -3"));
  ASSERT_TRUE(run_migrations(*c));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 23);
  EXPECT_TRUE(names(*c, "table").empty());
}

TEST(Migrations, FailingStepStopsTheChainAndKeepsTheStoredVersion) {
  test::TempDir dir;
  auto c = open_db(dir / "a.db");
  build_at_version(*c, 5);
  ASSERT_TRUE(c->exec("DROP TABLE sessions"));
  auto r = run_migrations(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: sessions");
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 5);
  EXPECT_EQ(scalar(*c, "SELECT MAX(version) FROM migrations"), 5);

  // The chain runs in one transaction, yet the steps before the failing one are kept and
  // committed, with the stored version left for the next run to resume from.
  auto d = open_db(dir / "b.db");
  build_at_version(*d, 3);
  ASSERT_TRUE(d->exec("DROP TABLE sessions"));
  ASSERT_FALSE(run_migrations(*d));  // step 6 adds a column to sessions
  EXPECT_FALSE(d->in_transaction());
  const auto tables = names(*d, "table");
  EXPECT_NE(std::find(tables.begin(), tables.end(), "usage_events"), tables.end());       // step 4
  EXPECT_NE(std::find(tables.begin(), tables.end(), "canonical_sessions"), tables.end());  // step 5
  EXPECT_EQ(scalar(*d, "SELECT MAX(version) FROM migrations"), 5);
  EXPECT_EQ(scalar(*d, "PRAGMA user_version"), 3);
}

TEST(Migrations, ColumnProbe) {
  test::TempDir dir;
  auto c = open_db(dir / "a.db");
  ASSERT_TRUE(run_migrations(*c));
  EXPECT_TRUE(column_exists(*c, "sessions", "label"));
  EXPECT_FALSE(column_exists(*c, "sessions", "LABEL"));
  EXPECT_FALSE(column_exists(*c, "no_such_table", "id"));
  EXPECT_TRUE(column_exists(*c, "agents", "id"));
}

TEST(Migrations, VersionProbeNeverCreatesAFile) {
  test::TempDir dir;
  EXPECT_EQ(read_sqlite_user_version((dir / "missing.db").string()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  {
    auto c = open_db(dir / "a.db");
    ASSERT_TRUE(run_migrations(*c));
  }
  EXPECT_EQ(read_sqlite_user_version((dir / "a.db").string()), 23);
}

}  // namespace
}  // namespace kestovan::memory
