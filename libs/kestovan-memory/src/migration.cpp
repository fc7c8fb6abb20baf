#include "kestovan/memory/migration.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "migration_steps.hpp"

namespace kestovan::memory {

using base::SqliteConnection;
using base::SqliteError;
using base::SqlResult;

namespace {

struct ColumnSpec {
  const char* name;
  const char* declaration;
};

SqlResult<void> add_columns(SqliteConnection& conn, const char* table, std::initializer_list<ColumnSpec> columns) {
  for (const auto& c : columns) {
    if (column_exists(conn, table, c.name)) continue;
    auto r = conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, c.name, c.declaration));
    if (!r) return r;
  }
  return {};
}

SqlResult<void> record(SqliteConnection& conn, int version, const char* description) {
  // The descriptions are fixed texts without quotes, so they go in as literals.
  return conn.exec(
      fmt::format("INSERT OR IGNORE INTO migrations (version, applied_at, description) "
                  "VALUES ({}, datetime('now'), '{}')",
                  version, description));
}

SqlResult<void> batch(SqliteConnection& conn, std::string_view sql, int version, const char* description) {
  if (auto r = conn.exec(sql); !r) return r;
  return record(conn, version, description);
}

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    manifest BLOB NOT NULL,
    state TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    messages BLOB NOT NULL,
    context_window_tokens INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY,
    source_agent TEXT NOT NULL,
    target TEXT NOT NULL,
    payload BLOB NOT NULL,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);
CREATE INDEX IF NOT EXISTS idx_events_source ON events(source_agent);
CREATE TABLE IF NOT EXISTS kv_store (
    agent_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value BLOB NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (agent_id, key)
);
CREATE TABLE IF NOT EXISTS task_queue (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    task_type TEXT NOT NULL,
    payload BLOB NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    priority INTEGER NOT NULL DEFAULT 0,
    scheduled_at TEXT,
    created_at TEXT NOT NULL,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_status_priority ON task_queue(status, priority DESC);
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    content TEXT NOT NULL,
    source TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'episodic',
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    accessed_at TEXT NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_memories_agent ON memories(agent_id);
CREATE INDEX IF NOT EXISTS idx_memories_scope ON memories(scope);
CREATE TABLE IF NOT EXISTS entities (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    name TEXT NOT NULL,
    properties TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS relations (
    id TEXT PRIMARY KEY,
    source_entity TEXT NOT NULL,
    relation_type TEXT NOT NULL,
    target_entity TEXT NOT NULL,
    properties TEXT NOT NULL DEFAULT '{}',
    confidence REAL NOT NULL DEFAULT 1.0,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_relations_source ON relations(source_entity);
CREATE INDEX IF NOT EXISTS idx_relations_target ON relations(target_entity);
CREATE INDEX IF NOT EXISTS idx_relations_type ON relations(relation_type);
CREATE TABLE IF NOT EXISTS migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL,
    description TEXT
);
)sql";

constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS usage_events (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    model TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    tool_calls INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_usage_agent_time ON usage_events(agent_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_usage_timestamp ON usage_events(timestamp);
)sql";

constexpr std::string_view kStep5 = R"sql(
CREATE TABLE IF NOT EXISTS canonical_sessions (
    agent_id TEXT PRIMARY KEY,
    messages BLOB NOT NULL,
    compaction_cursor INTEGER NOT NULL DEFAULT 0,
    compacted_summary TEXT,
    updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kStep7 = R"sql(
CREATE TABLE IF NOT EXISTS paired_devices (
    device_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    platform TEXT NOT NULL,
    paired_at TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    push_token TEXT
);
)sql";

constexpr std::string_view kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS audit_entries (
    seq INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    action TEXT NOT NULL,
    detail TEXT NOT NULL,
    outcome TEXT NOT NULL,
    prev_hash TEXT NOT NULL,
    hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_agent ON audit_entries(agent_id);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_entries(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_action ON audit_entries(action);
)sql";

constexpr std::string_view kStep9 = R"sql(
CREATE TABLE IF NOT EXISTS eco_compression_events (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    mode TEXT NOT NULL,
    original_tokens_est INTEGER NOT NULL DEFAULT 0,
    compressed_tokens_est INTEGER NOT NULL DEFAULT 0,
    savings_pct INTEGER NOT NULL DEFAULT 0,
    semantic_preservation_score REAL
);
CREATE INDEX IF NOT EXISTS idx_eco_compression_timestamp ON eco_compression_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_eco_compression_agent_time ON eco_compression_events(agent_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_eco_compression_mode_time ON eco_compression_events(mode, timestamp);
)sql";

constexpr std::string_view kStep11 = R"sql(
CREATE TABLE IF NOT EXISTS adaptive_eco_events (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    effective_mode TEXT NOT NULL,
    recommended_mode TEXT NOT NULL,
    base_mode_before_circuit TEXT,
    circuit_breaker_tripped INTEGER NOT NULL DEFAULT 0,
    hysteresis_blocked INTEGER NOT NULL DEFAULT 0,
    shadow_only INTEGER NOT NULL DEFAULT 1,
    enforce INTEGER NOT NULL DEFAULT 0,
    provider TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    cache_capability TEXT NOT NULL DEFAULT '',
    input_price_per_million REAL,
    reason_codes_json TEXT NOT NULL DEFAULT '[]',
    semantic_preservation_score REAL
);
CREATE INDEX IF NOT EXISTS idx_adaptive_eco_timestamp ON adaptive_eco_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_adaptive_eco_agent_time ON adaptive_eco_events(agent_id, timestamp);
)sql";

constexpr std::string_view kStep13 = R"sql(
CREATE TABLE IF NOT EXISTS quota_block_events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    reason TEXT NOT NULL,
    est_input_tokens INTEGER NOT NULL DEFAULT 0,
    est_output_tokens INTEGER NOT NULL DEFAULT 0,
    est_cost_usd REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_quota_block_timestamp ON quota_block_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_quota_block_agent_time ON quota_block_events(agent_id, timestamp);
)sql";

constexpr std::string_view kStep17 = R"sql(
CREATE TABLE IF NOT EXISTS graph_memory_prompt_accounting (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    model TEXT NOT NULL DEFAULT '',
    tokens_with_o200k INTEGER NOT NULL DEFAULT 0,
    tokens_without_o200k INTEGER NOT NULL DEFAULT 0,
    receipt_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_mem_acct_timestamp ON graph_memory_prompt_accounting(timestamp);
CREATE INDEX IF NOT EXISTS idx_graph_mem_acct_agent_time ON graph_memory_prompt_accounting(agent_id, timestamp);
)sql";

constexpr std::string_view kStep18Batch = R"sql(
CREATE TABLE IF NOT EXISTS graph_memory_node_turn_counts (
    agent_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    turn_appearances INTEGER NOT NULL DEFAULT 0,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (agent_id, node_id)
);
CREATE INDEX IF NOT EXISTS idx_graph_mem_turn_counts_agent ON graph_memory_node_turn_counts(agent_id);
CREATE INDEX IF NOT EXISTS idx_graph_mem_turn_counts_time ON graph_memory_node_turn_counts(last_seen);
)sql";

constexpr std::string_view kStep20 = R"sql(
CREATE TABLE IF NOT EXISTS mission_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id TEXT NOT NULL,
    mission_id TEXT,
    event_json TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mission_events_agent_time ON mission_events(agent_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_mission_events_mission ON mission_events(mission_id, created_at DESC);
)sql";

constexpr std::string_view kStep21Batch = R"sql(
CREATE INDEX IF NOT EXISTS idx_usage_events_mission_time ON usage_events(mission_id, timestamp);
)sql";

constexpr std::string_view kStep22 = R"sql(
CREATE TABLE IF NOT EXISTS mission_stats (
    mission_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    state TEXT NOT NULL,
    started_at TEXT,
    ended_at TEXT,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    tool_calls INTEGER NOT NULL DEFAULT 0,
    eco_saved_usd REAL NOT NULL DEFAULT 0.0,
    duration_sec INTEGER NOT NULL DEFAULT 0,
    expected_tool_calls INTEGER,
    effort_pct INTEGER,
    features_shipped INTEGER NOT NULL DEFAULT 0,
    assertions_passed INTEGER NOT NULL DEFAULT 0,
    clean_run INTEGER NOT NULL DEFAULT 0,
    outcome_pct INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (mission_id, agent_id)
);
CREATE INDEX IF NOT EXISTS idx_mission_stats_agent ON mission_stats(agent_id, ended_at DESC);
)sql";

}  // namespace

SqlResult<void> run_migration_step(SqliteConnection& conn, int step) {
  switch (step) {
    case 1:
      return batch(conn, kStep1, 1, "Initial schema");
    case 2:
      if (auto r = add_columns(conn, "task_queue",
                               {{"title", "TEXT DEFAULT ''"},
                                {"description", "TEXT DEFAULT ''"},
                                {"assigned_to", "TEXT DEFAULT ''"},
                                {"created_by", "TEXT DEFAULT ''"},
                                {"result", "TEXT DEFAULT ''"}});
          !r)
        return r;
      return record(conn, 2, "Add collaboration columns to task_queue");
    case 3:
      if (auto r = add_columns(conn, "memories", {{"embedding", "BLOB DEFAULT NULL"}}); !r) return r;
      return record(conn, 3, "Add embedding column to memories");
    case 4:
      return batch(conn, kStep4, 4, "Add usage_events table for cost tracking");
    case 5:
      return batch(conn, kStep5, 5, "Add canonical_sessions for cross-channel memory");
    case 6:
      if (auto r = add_columns(conn, "sessions", {{"label", "TEXT"}}); !r) return r;
      return record(conn, 6, "Add label column to sessions for human-readable labels");
    case 7:
      return batch(conn, kStep7, 7, "Add paired_devices table for device pairing");
    case 8:
      return batch(conn, kStep8, 8, "Add audit_entries table for persistent Merkle audit trail");
    case 9:
      return batch(conn, kStep9, 9, "Add eco_compression_events table for durable compression telemetry");
    case 10:
      if (auto r = add_columns(conn, "usage_events",
                               {{"cache_creation_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
                                {"cache_read_input_tokens", "INTEGER NOT NULL DEFAULT 0"}});
          !r)
        return r;
      return record(conn, 10, "Extend usage_events with cache token columns");
    case 11:
      return batch(conn, kStep11, 11, "Add adaptive_eco_events for adaptive eco telemetry");
    case 12:
      if (auto r = add_columns(conn, "adaptive_eco_events",
                               {{"adaptive_confidence", "REAL"}, {"counterfactual_json", "TEXT"}});
          !r)
        return r;
      return record(conn, 12, "Adaptive eco confidence + counterfactual JSON");
    case 13:
      return batch(conn, kStep13, 13, "Add quota_block_events for budget/token cap telemetry");
    case 14:
      return migrate_v14(conn);
    case 15:
      return migrate_v15(conn);
    case 16:
      return migrate_v16(conn);
    case 17:
      return batch(conn, kStep17, 17, "Add graph_memory_prompt_accounting for prompt token audits");
    case 18:
      return migrate_v18(conn);
    case 19:
      return migrate_v19(conn);
    case 20:
      return batch(conn, kStep20, 20, "mission_events audit table");
    case 21:
      return migrate_v21(conn);
    case 22:
      return batch(conn, kStep22, 22, "mission_stats rollup table");
    case 23:
      return migrate_v23(conn);
    default:
      return {};
  }
}

namespace {

std::optional<std::int32_t> read_user_version(SqliteConnection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return static_cast<std::int32_t>(st->column_int64(0));
}

}  // namespace

bool column_exists(SqliteConnection& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return false;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) return false;
    if (st->column_type(1) != base::SqlType::Text) continue;
    if (st->column_text_view(1) == column) return true;
  }
}

SqlResult<void> migrate_v14(SqliteConnection& conn) {
  if (auto r = add_columns(conn, "eco_compression_events",
                           {{"model", "TEXT NOT NULL DEFAULT ''"},
                            {"input_tokens_saved", "INTEGER NOT NULL DEFAULT 0"},
                            {"input_price_per_million_usd", "REAL NOT NULL DEFAULT 0.0"},
                            {"est_input_cost_saved_usd", "REAL NOT NULL DEFAULT 0.0"}});
      !r)
    return r;
  return record(conn, 14, "Catalog-priced compression savings columns on eco_compression_events");
}

SqlResult<void> migrate_v15(SqliteConnection& conn) {
  if (auto r = add_columns(conn, "eco_compression_events",
                           {{"provider", "TEXT NOT NULL DEFAULT ''"},
                            {"billed_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
                            {"billed_input_cost_usd", "REAL NOT NULL DEFAULT 0.0"}});
      !r)
    return r;
  if (auto r = conn.exec("CREATE INDEX IF NOT EXISTS idx_eco_compression_provider_model_time "
                         "ON eco_compression_events(provider, model, timestamp)");
      !r)
    return r;
  return record(conn, 15, "Provider + billed input tokens/cost on eco_compression_events");
}

SqlResult<void> migrate_v16(SqliteConnection& conn) {
  if (auto r = add_columns(conn, "sessions", {{"infer_control_plane_json", "TEXT"}}); !r) return r;
  return record(conn, 16, "Add infer_control_plane_json for plix-inference-server session protocol");
}

SqlResult<void> migrate_v18(SqliteConnection& conn) {
  if (auto r = add_columns(conn, "graph_memory_prompt_accounting",
                           {{"usage_event_id", "TEXT"},
                            {"metered_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
                            {"metered_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
                            {"metered_cost_usd", "REAL NOT NULL DEFAULT 0"}});
      !r)
    return r;
  return batch(conn, kStep18Batch, 18, "Graph-memory accounting metered link + node turn counts ledger");
}

SqlResult<void> migrate_v19(SqliteConnection& conn) {
  if (auto r = add_columns(conn, "sessions", {{"sticky_workflow_json", "TEXT"}}); !r) return r;
  return record(conn, 19, "sticky_workflow_json for ToolPatch ceiling persistence");
}

SqlResult<void> migrate_v21(SqliteConnection& conn) {
  if (auto r = add_columns(conn, "usage_events", {{"mission_id", "TEXT"}, {"feature_id", "TEXT"}}); !r) return r;
  return batch(conn, kStep21Batch, 21, "usage_events mission_id and feature_id columns");
}

SqlResult<void> migrate_v23(SqliteConnection& conn) {
  if (auto r = add_columns(conn, "sessions", {{"last_tool_activity_unix_ms", "INTEGER"}}); !r) return r;
  return record(conn, 23, "sessions.last_tool_activity_unix_ms for post-tool capability cooldown");
}

SqlResult<void> run_migrations(SqliteConnection& conn) {
  const std::int32_t stored = read_user_version(conn).value_or(0);
  if (stored > kSchemaVersion) {
    // A newer build wrote this file; running it back to our version could drop what that
    // build relies on, so the file is left as it is.
    return std::unexpected(
        SqliteError{-1, fmt::format("database schema version {} is newer than this build supports ({}); "
                                    "refusing to open it",
                                    stored, kSchemaVersion)});
  }
  if (stored == kSchemaVersion) return {};
  const int first = stored >= 0 && stored < kSchemaVersion ? stored + 1 : kSchemaVersion + 1;
  // One transaction for the whole chain: a new file otherwise pays a journal sync for every
  // statement of every step. Each step is a savepoint of its own, so a failing step is undone
  // whole while the steps before it are kept, and the next run resumes from the stored version.
  auto tx = base::SqliteTransaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error());
  for (int step = first; step <= kSchemaVersion; ++step) {
    if (auto r = conn.exec("SAVEPOINT migration_step"); !r) return r;
    if (auto r = run_migration_step(conn, step); !r) {
      if (auto undo = conn.exec("ROLLBACK TO migration_step; RELEASE migration_step"); undo) (void)tx->commit();
      return r;
    }
    if (auto r = conn.exec("RELEASE migration_step"); !r) return r;
  }
  if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !r) return r;
  return tx->commit();
}

SqlResult<void> ensure_recall_index(SqliteConnection& conn) { return conn.exec(kRecallIndexSql); }

std::optional<std::int32_t> read_sqlite_user_version(const std::string& path) {
  base::SqliteOpenOptions opts;
  opts.read_only = true;
  opts.create = false;
  opts.uri = false;
  auto conn = SqliteConnection::open(path, opts);
  if (!conn) return std::nullopt;
  return read_user_version(**conn);
}

}  // namespace kestovan::memory
