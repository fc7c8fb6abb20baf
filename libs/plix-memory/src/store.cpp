#include "plix/memory/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kestovan/base/bounded_memo.hpp"
#include "kestovan/base/utf8.hpp"
#include "store_sql.hpp"

namespace plix::memory {

using detail::read_payload_rows;
using detail::sql_text;

namespace {

constexpr std::string_view kEdgesTableSql =
    "CREATE TABLE IF NOT EXISTS plix_graph_edges ("
    "from_id TEXT NOT NULL, to_id TEXT NOT NULL, label TEXT NOT NULL, "
    "weight REAL NOT NULL DEFAULT 1.0, metadata TEXT, "
    "PRIMARY KEY (from_id, to_id, label), "
    "FOREIGN KEY (from_id) REFERENCES plix_graph_nodes(id) ON DELETE CASCADE, "
    "FOREIGN KEY (to_id) REFERENCES plix_graph_nodes(id) ON DELETE CASCADE)";

constexpr std::string_view kEdgeIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_plix_edges_from ON plix_graph_edges(from_id, label);"
    "CREATE INDEX IF NOT EXISTS idx_plix_edges_to ON plix_graph_edges(to_id, label);";

constexpr std::string_view kTriggerSql =
    "CREATE TRIGGER plix_graph_nodes_after_delete_fts AFTER DELETE ON plix_graph_nodes FOR EACH ROW BEGIN "
    "DELETE FROM plix_nodes_fts WHERE node_id = OLD.id; "
    "DELETE FROM plix_failures_fts WHERE node_id = OLD.id; END";

std::expected<void, std::string> exec(base::SqliteConnection& conn, std::string_view sql) {
  if (auto r = conn.exec(sql); !r) return std::unexpected(sql_text(r.error()));
  return {};
}

std::expected<std::vector<std::string>, std::string> column_names(base::SqliteConnection& conn,
                                                                  std::string_view table) {
  auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return std::unexpected(sql_text(st.error()));
  std::vector<std::string> names;
  int name_col = 1;
  for (int c = 0; c < st->column_count(); ++c)
    if (st->column_name(c) == "name") name_col = c;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    names.emplace_back(st->column_text_view(name_col));
  }
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::expected<std::int64_t, std::string> count(base::SqliteConnection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(sql_text(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(sql_text(row.error()));
  return *row ? st->column_int64(0) : 0;
}

// The store needs FTS5 and the JSON functions; say so plainly when this SQLite lacks them.
std::expected<void, std::string> check_sqlite_features(base::SqliteConnection& conn) {
  auto fts = count(conn, "SELECT sqlite_compileoption_used('ENABLE_FTS5')");
  if (!fts || *fts == 0) {
    // Built without the option but perhaps loaded: try the module itself.
    if (!conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.plix_fts5_probe USING fts5(x)"))
      return std::unexpected(std::string("graph memory needs SQLite with the FTS5 extension"));
    (void)conn.exec("DROP TABLE IF EXISTS temp.plix_fts5_probe");
  }
  if (auto json = conn.prepare("SELECT json_extract('{\"a\":1}', '$.a')"); !json)
    return std::unexpected("graph memory needs SQLite with the JSON functions: " + sql_text(json.error()));
  return {};
}

std::string_view kind_text(const PlixNodeType& t) { return t.kind_name(); }

std::optional<std::string> trimmed_project(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  auto t = base::utf8::trim(*project);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The node row, the node's own edges and its full-text rows, inside the caller's write scope.
std::expected<void, std::string> persist_node_rows(base::SqliteConnection& conn, const PlixMemoryNode& node,
                                                   const std::string& payload) {
  const std::string id = node.id.to_string();
  const auto project = trimmed_project(node.project_id);
  std::optional<std::string> mission_id;
  std::optional<std::string> feature_id;
  if (const auto* m = node.node_type.get_if<MissionPayload>()) mission_id = m->mission.mission_id.value;
  if (const auto* f = node.node_type.get_if<FeaturePayload>()) feature_id = f->feature.feature_id.value;
  auto fts_state = FtsNodeState::Unknown;
  // Where the row is (an update keeps its rowid) or, new, where the insert puts it: the
  // full-text write then finds the node row there instead of searching its id again.
  std::optional<std::int64_t> node_rowid;
  {
    auto st = conn.cached("SELECT rowid FROM plix_graph_nodes WHERE id = ?1");
    if (!st) return std::unexpected(sql_text(st.error()));
    (void)(*st)->bind_text(1, id);
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (*row)
      node_rowid = (*st)->column_int64(0);
    else
      fts_state = FtsNodeState::New;
    (*st)->reset();
  }
  {
    // Updated in place: a replacing insert would delete the row first and the cascade would
    // take every edge into the node and the episode's trajectory rows with it.
    auto st = conn.cached(
        "INSERT INTO plix_graph_nodes (id, node_type, payload, timestamp, project_id, mission_id, feature_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET node_type = excluded.node_type, "
        "payload = excluded.payload, timestamp = excluded.timestamp, project_id = excluded.project_id, "
        "mission_id = excluded.mission_id, feature_id = excluded.feature_id");
    if (!st) return std::unexpected(sql_text(st.error()));
    auto& s = **st;
    (void)s.bind_text(1, id);
    (void)s.bind_text(2, kind_text(node.node_type));
    (void)s.bind_text(3, payload);
    (void)s.bind_int64(4, node_timestamp(node));
    (void)s.bind_optional_text(5, project);
    (void)s.bind_optional_text(6, mission_id);
    (void)s.bind_optional_text(7, feature_id);
    if (auto r = s.run(); !r) return std::unexpected(sql_text(r.error()));
    if (!node_rowid) node_rowid = sqlite3_last_insert_rowid(conn.raw());
  }
  for (const auto& e : node.edges)
    if (auto r = persist_edge(conn, node.id, e.target_id, e.label, 1.0F, std::nullopt); !r) return r;

  const bool indexed = !base::utf8::trim(node.agent_id).empty();
  const auto* failure = node.node_type.get_if<FailurePayload>();
  if (!indexed && !failure) return {};
  std::string body;
  if (indexed) {
    auto mission_body = mission_substrate_fts_body(node);
    body = mission_body ? std::move(*mission_body) : graph_node_fts_body_from_payload_json(payload);
  }
  if (auto* held = DeferredFullText::of(conn)) {
    if (indexed)
      held->hold({.failure = false,
                  .node_id = id,
                  .agent_id = node.agent_id,
                  .project = project,
                  .body = std::move(body),
                  .state = fts_state,
                  .node_rowid = node_rowid});
    if (failure)
      held->hold({.failure = true,
                  .node_id = id,
                  .agent_id = {},
                  .project = {},
                  .body = failure_fts_body(failure->failure),
                  .state = fts_state,
                  .node_rowid = node_rowid});
    return {};
  }
  if (indexed) {
    std::optional<std::string_view> p;
    if (project) p = *project;
    (void)sync_all_nodes_fts_insert(conn, id, node.agent_id, p, body, fts_state, node_rowid);
  }
  if (failure) (void)sync_failure_fts_insert(conn, id, failure_fts_body(failure->failure), fts_state, node_rowid);
  return {};
}

// What the head query pulls out of one payload (its turn and conversation ids), kept under the
// row's rowid beside the payload it came from. A row counts as seen only while its payload is that
// same text, so the fields are never stale (a row of another database with the same rowid is
// checked the same way), and comparing a text costs less than hashing it whole. At 1024 rows it
// starts over.
struct EpisodeHeadSeen {
  std::shared_ptr<const std::string> payload;
  std::string turn_id;
  std::string conversation_id;
};
struct EpisodeHeadMemo {
  static constexpr std::size_t kMaxRows = 1024;
  std::mutex mutex;
  std::unordered_map<std::int64_t, EpisodeHeadSeen> rows;
};
EpisodeHeadMemo& episode_head_memo() {
  static EpisodeHeadMemo memo;
  return memo;
}

// Decoded nodes keyed by their whole payload text. Each turn reads the same windows of facts,
// procedures and episodes again, nearly all of them unchanged, and decoding the JSON is most of
// what those reads cost; a row that changed has another text and is decoded afresh. Bounded in
// entries and bytes of text; when either bound is reached the memory starts over.
// An agent's windows (500 facts, 500 procedures) fit; a few MB at most.
base::BoundedMemo<PlixMemoryNode>& decoded_node_memo() {
  static base::BoundedMemo<PlixMemoryNode> memo(
      {.max_entries = 2048, .max_bytes = std::size_t{4} << 20, .max_key_bytes = std::size_t{64} << 10});
  return memo;
}

}  // namespace

std::expected<PlixMemoryNode, std::string> detail::parse_payload(std::string_view text) {
  auto& memo = decoded_node_memo();
  if (auto hit = memo.find(text)) return std::move(*hit);
  auto n = node_from_json(text);
  if (!n) return std::unexpected(n.error().to_string());
  memo.keep(text, *n);
  return std::move(*n);
}

std::expected<PlixMemoryNode, std::string> decode_stored_payload(std::string_view payload) {
  return detail::parse_payload(payload);
}

// ---- opening and schema ----

std::expected<std::unique_ptr<SqliteGraphStore>, std::string> SqliteGraphStore::open(const std::string& path) {
  auto conn = base::SqliteConnection::open(path);
  if (!conn) return std::unexpected(sql_text(conn.error()));
  auto& c = **conn;
  // The busy timeout comes first so that switching to WAL waits for other connections too.
  if (auto r = exec(c, "PRAGMA busy_timeout = " + std::to_string(kGraphBusyTimeoutMs)); !r)
    return std::unexpected(r.error());
  if (auto r = exec(c, "PRAGMA foreign_keys = ON;"); !r) return std::unexpected(r.error());
  // A turn's write nests savepoints, and the pages they journal pass the size at which SQLite
  // moves a statement journal into a temporary file: kept in memory, a turn creates, writes
  // and deletes no such file. The journal only serves rollbacks inside a transaction, never
  // crash recovery, which the write-ahead log does.
  if (auto r = exec(c, "PRAGMA temp_store = MEMORY"); !r) return std::unexpected(r.error());
  if (auto r = check_sqlite_features(c); !r) return std::unexpected(r.error());
  {
    auto st = c.prepare("PRAGMA journal_mode = WAL");
    if (!st) return std::unexpected(sql_text(st.error()));
    if (auto row = st->step(); !row) return std::unexpected(sql_text(row.error()));
  }
  if (auto r = ensure_schema(c); !r) return std::unexpected(r.error());
  return std::unique_ptr<SqliteGraphStore>(new SqliteGraphStore(std::move(*conn)));
}

ReadSnapshot::ReadSnapshot(SqliteGraphStore& store) : conn_(&store.connection()) {
  if (conn_->in_transaction() || !detail::run_control(*conn_, "BEGIN")) conn_ = nullptr;
}

ReadSnapshot::~ReadSnapshot() {
  if (conn_ && conn_->in_transaction()) (void)detail::run_control(*conn_, "COMMIT");
}

// What the heads of this connection's episodes were, by rowid, trusted without reading the
// row again: every row this connection inserts, updates or deletes is forgotten as it is
// written (the update hook), and all of it when another connection has committed since (the
// data version) or the schema changed (a VACUUM may give rows other rowids). Filled only by
// reads outside a transaction, so that what it holds was committed: a transaction of this
// connection that is rolled back has its rows forgotten already.
struct SqliteGraphStore::HeadMemo {
  struct Seen {
    std::shared_ptr<const std::string> payload;
    std::string turn_id;
    std::string conversation_id;
  };
  std::mutex mutex;
  std::unordered_map<std::int64_t, Seen> rows;
  std::optional<std::pair<std::int64_t, std::int64_t>> versions;  // data and schema version of the rows held

  static void forget_written_row(void* memo, int /*op*/, const char* /*db*/, const char* table, sqlite3_int64 rowid) {
    if (std::strcmp(table, "plix_graph_nodes") != 0) return;
    auto* m = static_cast<HeadMemo*>(memo);
    std::lock_guard lock(m->mutex);
    m->rows.erase(rowid);
  }
};

void SqliteGraphStore::HeadMemoDeleter::operator()(HeadMemo* memo) const { delete memo; }

SqliteGraphStore::SqliteGraphStore(std::unique_ptr<base::SqliteConnection> conn)
    : conn_(std::move(conn)), heads_(new HeadMemo) {
  sqlite3_update_hook(conn_->raw(), &HeadMemo::forget_written_row, heads_.get());
}

SqliteGraphStore::~SqliteGraphStore() {
  if (conn_) sqlite3_update_hook(conn_->raw(), nullptr, nullptr);
}

std::expected<void, std::string> SqliteGraphStore::ensure_schema(base::SqliteConnection& conn) {
  if (auto r = exec(conn,
                    "CREATE TABLE IF NOT EXISTS plix_graph_nodes (id TEXT PRIMARY KEY, node_type TEXT NOT NULL, "
                    "payload TEXT NOT NULL, timestamp INTEGER NOT NULL)");
      !r)
    return r;
  if (auto r = exec(conn,
                    "CREATE INDEX IF NOT EXISTS idx_plix_nodes_timestamp ON plix_graph_nodes(timestamp DESC);"
                    // The reads of one type newest first walk it without a sort and without the
                    // other types' rows. It serves every read the type index alone served, so that
                    // one goes and a node's write keeps its number of indexes; an older build
                    // that opens the file makes it again and leaves this one alone.
                    "CREATE INDEX IF NOT EXISTS idx_plix_nodes_type_time ON plix_graph_nodes(node_type, timestamp "
                    "DESC);"
                    "DROP INDEX IF EXISTS idx_plix_nodes_type;");
      !r)
    return r;
  {
    auto names = column_names(conn, "plix_graph_nodes");
    if (!names) return std::unexpected(names.error());
    if (!has(*names, "project_id"))
      if (auto r = exec(conn, "ALTER TABLE plix_graph_nodes ADD COLUMN project_id TEXT"); !r) return r;
  }
  {
    auto names = column_names(conn, "plix_graph_nodes");
    if (!names) return std::unexpected(names.error());
    if (!has(*names, "mission_id"))
      if (auto r = exec(conn, "ALTER TABLE plix_graph_nodes ADD COLUMN mission_id TEXT"); !r) return r;
    if (!has(*names, "feature_id"))
      if (auto r = exec(conn, "ALTER TABLE plix_graph_nodes ADD COLUMN feature_id TEXT"); !r) return r;
    if (auto r = exec(conn,
                      "CREATE INDEX IF NOT EXISTS idx_nodes_mission_feature ON plix_graph_nodes(mission_id, "
                      "feature_id, node_type, timestamp DESC)");
        !r)
      return r;
  }
  if (auto r = exec(conn,
                    "CREATE INDEX IF NOT EXISTS idx_plix_nodes_project_type_time ON plix_graph_nodes(project_id, "
                    "node_type, timestamp)");
      !r)
    return r;
  if (auto r = exec(conn, kEdgesTableSql); !r) return r;
  if (auto r = exec(conn, kEdgeIndexesSql); !r) return r;
  if (auto r = migrate_edge_columns(conn); !r) return r;
  if (auto r = migrate_edges_add_foreign_keys(conn); !r) return r;
  if (auto r = migrate_trajectories_v1(conn); !r) return r;
  if (auto r = migrate_plix_trajectories_add_depth_v1(conn); !r) return r;
  if (auto r = exec(conn,
                    "CREATE VIRTUAL TABLE IF NOT EXISTS plix_failures_fts USING fts5(node_id UNINDEXED, body, "
                    "tokenize = 'unicode61 remove_diacritics 1')");
      !r)
    return r;
  if (auto r = exec(conn,
                    "CREATE VIRTUAL TABLE IF NOT EXISTS plix_nodes_fts USING fts5(node_id UNINDEXED, agent_id "
                    "UNINDEXED, project_id UNINDEXED, body, tokenize = 'unicode61 remove_diacritics 1')");
      !r)
    return r;
  (void)backfill_plix_nodes_fts_if_empty(conn);
  // The trigger is written again only when it is missing or differs, so that opening a current
  // file writes nothing.
  bool current = false;
  if (auto st = conn.prepare(
          "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'plix_graph_nodes_after_delete_fts'")) {
    if (auto row = st->step(); row && *row) current = st->column_text_view(0) == kTriggerSql;
  }
  if (!current)
    (void)conn.exec("DROP TRIGGER IF EXISTS plix_graph_nodes_after_delete_fts;" + std::string(kTriggerSql) + ";");
  return {};
}

std::expected<void, std::string> migrate_edge_columns(base::SqliteConnection& conn) {
  auto names = column_names(conn, "plix_graph_edges");
  if (!names) return std::unexpected(names.error());
  if (!has(*names, "weight"))
    if (auto r = exec(conn, "ALTER TABLE plix_graph_edges ADD COLUMN weight REAL NOT NULL DEFAULT 1.0"); !r) return r;
  if (!has(*names, "metadata"))
    if (auto r = exec(conn, "ALTER TABLE plix_graph_edges ADD COLUMN metadata TEXT"); !r) return r;
  return {};
}

std::expected<void, std::string> migrate_edges_add_foreign_keys(base::SqliteConnection& conn) {
  constexpr std::string_view kExists =
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='plix_graph_edges'";
  auto exists = count(conn, kExists);
  if (!exists) return std::unexpected(exists.error());
  if (*exists > 0) {
    auto fks = count(conn, "SELECT COUNT(*) FROM pragma_foreign_key_list('plix_graph_edges')");
    if (!fks) return std::unexpected(fks.error());
    if (*fks > 0) return {};
  }
  exists = count(conn, kExists);
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) return {};
  if (auto r = exec(conn, "BEGIN IMMEDIATE"); !r) return r;
  auto rebuild = [&]() -> std::expected<void, std::string> {
    for (std::string_view sql : {
             std::string_view("DROP INDEX IF EXISTS idx_plix_edges_from"),
             std::string_view("DROP INDEX IF EXISTS idx_plix_edges_to"),
             std::string_view("ALTER TABLE plix_graph_edges RENAME TO plix_graph_edges__old"),
         })
      if (auto r = exec(conn, sql); !r) return r;
    std::string create(kEdgesTableSql);
    create.replace(0, std::string_view("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
    if (auto r = exec(conn, create); !r) return r;
    if (auto r = exec(conn,
                      "INSERT INTO plix_graph_edges (from_id, to_id, label, weight, metadata) "
                      "SELECT o.from_id, o.to_id, o.label, COALESCE(o.weight, 1.0), o.metadata "
                      "FROM plix_graph_edges__old o "
                      "WHERE EXISTS (SELECT 1 FROM plix_graph_nodes n WHERE n.id = o.from_id) "
                      "AND EXISTS (SELECT 1 FROM plix_graph_nodes n WHERE n.id = o.to_id)");
        !r)
      return r;
    if (auto r = exec(conn, "DROP TABLE plix_graph_edges__old"); !r) return r;
    return exec(conn, kEdgeIndexesSql);
  };
  if (auto r = rebuild(); !r) {
    (void)conn.exec("ROLLBACK");
    return r;
  }
  return exec(conn, "COMMIT");
}

std::expected<void, std::string> migrate_trajectories_v1(base::SqliteConnection& conn) {
  return exec(conn,
              "CREATE TABLE IF NOT EXISTS plix_trajectories (id TEXT PRIMARY KEY, episode_id TEXT NOT NULL, "
              "graph_trajectory_node_id TEXT, agent_id TEXT NOT NULL, session_id TEXT NOT NULL, project_id TEXT, "
              "recorded_at INTEGER NOT NULL, outcome_json TEXT NOT NULL, plix_source_hash TEXT, "
              "duration_ms INTEGER NOT NULL DEFAULT 0, steps_json TEXT NOT NULL, "
              "FOREIGN KEY (episode_id) REFERENCES plix_graph_nodes(id) ON DELETE CASCADE);"
              "CREATE INDEX IF NOT EXISTS idx_plix_traj_agent_time ON plix_trajectories(agent_id, recorded_at DESC);");
}

std::expected<void, std::string> migrate_plix_trajectories_add_depth_v1(base::SqliteConnection& conn) {
  auto names = column_names(conn, "plix_trajectories");
  if (!names) return std::unexpected(names.error());
  if (!has(*names, "frame_vars_json"))
    if (auto r = exec(conn, "ALTER TABLE plix_trajectories ADD COLUMN frame_vars_json TEXT"); !r) return r;
  if (!has(*names, "fitness_delta"))
    if (auto r = exec(conn, "ALTER TABLE plix_trajectories ADD COLUMN fitness_delta REAL"); !r) return r;
  return {};
}

std::expected<void, std::string> backfill_plix_nodes_fts_if_empty(base::SqliteConnection& conn) {
  if (auto n = count(conn, "SELECT COUNT(*) FROM plix_nodes_fts"); n && *n > 0) return {};
  auto st = conn.prepare(
      "SELECT id, payload, project_id FROM plix_graph_nodes "
      "WHERE TRIM(COALESCE(json_extract(payload, '$.agent_id'), '')) != ''");
  if (!st) return std::unexpected(sql_text(st.error()));
  struct Row {
    std::string id, payload;
    std::optional<std::string> project;
  };
  std::vector<Row> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    Row r{std::string(st->column_text_view(0)), std::string(st->column_text_view(1)), std::nullopt};
    if (st->column_type(2) == base::SqlType::Text) r.project = std::string(st->column_text_view(2));
    rows.push_back(std::move(r));
  }
  st->reset();
  if (rows.empty()) return {};
  // One transaction for the whole backfill: an old file with many nodes fills in one write.
  return detail::in_write_scope(conn, [&]() -> std::expected<void, std::string> {
    for (const auto& r : rows) {
      auto v = nlohmann::json::parse(r.payload, nullptr, false);
      if (v.is_discarded() || !v.is_object()) continue;
      auto a = v.find("agent_id");
      if (a == v.end() || !a->is_string()) continue;
      const auto agent = base::utf8::trim(a->get_ref<const std::string&>());
      if (agent.empty()) continue;
      std::optional<std::string> project = trimmed_project(r.project);
      if (!project) {
        auto p = v.find("project_id");
        if (p != v.end() && p->is_string()) project = trimmed_project(p->get<std::string>());
      }
      std::optional<std::string_view> pv;
      if (project) pv = *project;
      (void)sync_all_nodes_fts_insert(conn, r.id, agent, pv, graph_node_fts_body_from_payload_json(r.payload),
                                      FtsNodeState::New);
    }
    return {};
  });
}

// ---- persistence ----

std::int64_t node_timestamp(const PlixMemoryNode& node) {
  const auto& t = node.node_type;
  if (const auto* e = t.get_if<EpisodicNode>()) return e->timestamp;
  if (const auto* r = t.get_if<RuntimeStatePayload>()) return r->runtime_state.updated_at;
  if (const auto* tr = t.get_if<TrajectoryPayload>()) return tr->trajectory.recorded_at;
  if (const auto* f = t.get_if<FailurePayload>()) return f->failure.recorded_at;
  if (const auto* m = t.get_if<MissionPayload>()) return m->mission.created_at.unix_seconds();
  return detail::now_unix();
}

std::expected<void, std::string> persist_node(base::SqliteConnection& conn, const PlixMemoryNode& node) {
  auto payload = node_to_json(node);
  if (!payload) return std::unexpected(payload.error());
  return detail::in_write_scope(conn, [&] { return persist_node_rows(conn, node, *payload); });
}

std::expected<void, std::string> persist_node_in_scope(base::SqliteConnection& conn, const PlixMemoryNode& node) {
  // Outside a transaction each statement would commit alone: the node gets its own scope.
  if (!conn.in_transaction()) return persist_node(conn, node);
  auto payload = node_to_json(node);
  if (!payload) return std::unexpected(payload.error());
  return persist_node_rows(conn, node, *payload);
}

std::expected<void, std::string> persist_edge(base::SqliteConnection& conn, const base::Uuid& from,
                                              const base::Uuid& to, std::string_view label, float weight,
                                              const std::optional<std::string>& metadata) {
  auto st = conn.cached(
      "INSERT INTO plix_graph_edges (from_id, to_id, label, weight, metadata) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(from_id, to_id, label) DO UPDATE SET weight = excluded.weight, metadata = excluded.metadata");
  if (!st) return std::unexpected(sql_text(st.error()));
  auto& s = **st;
  (void)s.bind_text(1, from.to_string());
  (void)s.bind_text(2, to.to_string());
  (void)s.bind_text(3, label);
  (void)s.bind_double(4, static_cast<double>(weight));
  (void)s.bind_optional_text(5, metadata);
  if (auto r = s.run(); !r) return std::unexpected(sql_text(r.error()));
  return {};
}

base::Uuid runtime_state_node_id(std::string_view agent_id) {
  return base::Uuid::v5(base::Uuid::namespace_oid(), agent_id);
}

std::expected<void, std::string> SqliteGraphStore::write_node(const PlixMemoryNode& node) {
  return persist_node(*conn_, node);
}

std::expected<std::optional<PlixMemoryNode>, std::string> SqliteGraphStore::read_node(const base::Uuid& id) {
  auto st = conn_->cached("SELECT payload FROM plix_graph_nodes WHERE id = ?1");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, id.to_string());
  auto row = (*st)->step();
  if (!row) return std::unexpected(sql_text(row.error()));
  if (!*row) return std::optional<PlixMemoryNode>{};
  auto text = (*st)->column_text_strict(0);
  if (!text) return std::unexpected(sql_text(text.error()));
  auto node = detail::parse_payload(*text);
  if (!node) return std::unexpected(node.error());
  return std::optional<PlixMemoryNode>(std::move(*node));
}

namespace {

// The newest episodes of the window. The type and time index holds the episodes alone, newest
// first, and stops at the limit; the time index alone would walk every other type's rows of the
// window too, each looked up in the table to be passed over. Rows of one second come in rowid
// order, as the sort of the type index's rows gave them; the order says so, and the index
// (type, time descending, then rowid) gives it without a sort.
constexpr std::string_view kNewestEpisodesSql =
    "SELECT payload FROM plix_graph_nodes INDEXED BY idx_plix_nodes_type_time WHERE node_type = 'episode' AND "
    "timestamp >= ?1 ORDER BY timestamp DESC, rowid ASC LIMIT ?2";

}  // namespace

std::expected<std::vector<PlixMemoryNode>, std::string> SqliteGraphStore::query_episodes_since(std::int64_t since,
                                                                                               std::int64_t limit) {
  auto st = conn_->cached(kNewestEpisodesSql);
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_int64(1, since);
  (void)(*st)->bind_int64(2, limit);
  return read_payload_rows(**st);
}

std::expected<std::optional<base::Uuid>, std::string> SqliteGraphStore::newest_episode_id_since(std::int64_t since) {
  // The type and time index gives the newest second holding an episode at its first entry; the
  // rowid orders the episodes written within that second. The index keeps the rows of one
  // second in rowid order, so that second is walked from its last row down: ordering the whole
  // query by rowid too would sort every row of the second, and a busy second holds many.
  auto st = conn_->cached(
      "SELECT id FROM plix_graph_nodes INDEXED BY idx_plix_nodes_type_time WHERE node_type = 'episode' AND "
      "timestamp = (SELECT timestamp FROM plix_graph_nodes INDEXED BY idx_plix_nodes_type_time WHERE "
      "node_type = 'episode' AND timestamp >= ?1 ORDER BY timestamp DESC LIMIT 1) ORDER BY rowid DESC LIMIT 1");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_int64(1, since);
  auto row = (*st)->step();
  if (!row) return std::unexpected(sql_text(row.error()));
  if (!*row) return std::optional<base::Uuid>{};
  const std::string text((*st)->column_text_view(0));
  auto id = base::Uuid::parse(text);
  if (!id) return std::unexpected("UUID parsing failed: invalid id `" + text + "`");
  return std::optional<base::Uuid>(*id);
}

namespace {

// A head's turn and conversation ids, read from its payload by SQLite's own JSON path.
std::expected<void, std::string> read_head_ids(base::SqliteConnection& conn, EpisodeRowHead& head) {
  auto st =
      conn.cached("SELECT json_extract(?1, '$.node_type.turn_id'), json_extract(?1, '$.node_type.conversation_id')");
  if (!st) return std::unexpected(sql_text(st.error()));
  auto& s = **st;
  (void)s.bind_text(1, *head.payload);
  auto row = s.step();
  if (!row) return std::unexpected(sql_text(row.error()));
  if (*row) {
    if (s.column_type(0) == base::SqlType::Text) head.turn_id = std::string(s.column_text_view(0));
    if (s.column_type(1) == base::SqlType::Text) head.conversation_id = std::string(s.column_text_view(1));
  }
  (void)s.reset();
  return {};
}

// The heads read whole, each row checked against the payload it was remembered with.
std::expected<std::vector<EpisodeRowHead>, std::string> episode_heads_by_payload(base::SqliteConnection& conn,
                                                                                 std::int64_t since,
                                                                                 std::int64_t limit) {
  // The same rows and order as query_episodes_since, with each row's rowid. The window is mostly
  // the rows of the turn before: a row seen before with the same payload takes its fields and
  // its text from memory, compared where SQLite holds it rather than copied out first, and only
  // new payloads are read by SQLite's own JSON path.
  std::vector<EpisodeRowHead> out;
  std::vector<std::int64_t> unseen;  // rowids of the rows of `out` whose payload is new
  std::vector<std::size_t> unseen_at;
  auto& memo = episode_head_memo();
  {
    auto st = conn.cached(
        "SELECT payload, rowid FROM plix_graph_nodes INDEXED BY idx_plix_nodes_type_time WHERE node_type = 'episode' "
        "AND timestamp >= ?1 ORDER BY timestamp DESC, rowid ASC LIMIT ?2");
    if (!st) return std::unexpected(sql_text(st.error()));
    auto& s = **st;
    (void)s.bind_int64(1, since);
    (void)s.bind_int64(2, limit);
    std::lock_guard lock(memo.mutex);
    for (;;) {
      auto row = s.step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) break;
      // A payload that is not text fails the read as the strict column read says.
      if (s.column_type(0) != base::SqlType::Text) return std::unexpected(sql_text(s.column_text_strict(0).error()));
      const std::string_view text = s.column_text_view(0);
      const std::int64_t rowid = s.column_int64(1);
      auto it = memo.rows.find(rowid);
      if (it != memo.rows.end() && *it->second.payload == text) {
        out.push_back(EpisodeRowHead{it->second.payload, it->second.turn_id, it->second.conversation_id});
        continue;
      }
      out.push_back(EpisodeRowHead{std::make_shared<const std::string>(text), {}, {}});
      unseen.push_back(rowid);
      unseen_at.push_back(out.size() - 1);
    }
  }
  for (std::size_t k = 0; k < unseen.size(); ++k) {
    EpisodeRowHead& head = out[unseen_at[k]];
    if (auto ids = read_head_ids(conn, head); !ids) return std::unexpected(ids.error());
    std::lock_guard lock(memo.mutex);
    if (memo.rows.size() >= EpisodeHeadMemo::kMaxRows && !memo.rows.contains(unseen[k])) memo.rows.clear();
    memo.rows.insert_or_assign(unseen[k], EpisodeHeadSeen{head.payload, head.turn_id, head.conversation_id});
  }
  return out;
}

}  // namespace

std::expected<std::vector<EpisodeRowHead>, std::string> SqliteGraphStore::query_episode_heads_since(
    std::int64_t since, std::int64_t limit) {
  // The same rows and order as query_episodes_since. The rowids come from the type and time
  // index alone; a row this connection's memory holds is not read again, and only the others'
  // payloads are read, with their ids by SQLite's own JSON path. Inside a caller's transaction
  // what is read might yet be rolled back, so it is read whole and checked as before.
  // A caller's read-only transaction holds nothing uncommitted, so it serves as the snapshot.
  const bool caller_reads = conn_->in_transaction() && sqlite3_txn_state(conn_->raw(), "main") != SQLITE_TXN_WRITE;
  if (conn_->in_transaction() && !caller_reads) return episode_heads_by_payload(*conn_, since, limit);
  detail::ReadScope snapshot(*conn_);
  if (!snapshot.began() && !caller_reads) return episode_heads_by_payload(*conn_, since, limit);
  std::vector<std::int64_t> rowids;
  {
    auto st = conn_->cached(
        "SELECT rowid FROM plix_graph_nodes INDEXED BY idx_plix_nodes_type_time WHERE node_type = 'episode' "
        "AND timestamp >= ?1 ORDER BY timestamp DESC, rowid ASC LIMIT ?2");
    if (!st) return std::unexpected(sql_text(st.error()));
    auto& s = **st;
    (void)s.bind_int64(1, since);
    (void)s.bind_int64(2, limit);
    for (;;) {
      auto row = s.step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) break;
      rowids.push_back(s.column_int64(0));
    }
  }
  // Read inside the snapshot the rowids came from, so they speak for the same state of the file.
  auto version = [&](std::string_view sql) -> std::expected<std::int64_t, std::string> {
    auto st = conn_->cached(sql);
    if (!st) return std::unexpected(sql_text(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    const std::int64_t v = *row ? (*st)->column_int64(0) : 0;
    (void)(*st)->reset();
    return v;
  };
  auto data_version = version("PRAGMA data_version");
  if (!data_version) return std::unexpected(data_version.error());
  auto schema_version = version("PRAGMA schema_version");
  if (!schema_version) return std::unexpected(schema_version.error());

  std::vector<EpisodeRowHead> out(rowids.size());
  std::vector<std::size_t> unseen;
  {
    std::lock_guard lock(heads_->mutex);
    const std::pair versions{*data_version, *schema_version};
    if (heads_->versions != versions) {
      heads_->rows.clear();
      heads_->versions = versions;
    }
    for (std::size_t i = 0; i < rowids.size(); ++i) {
      auto it = heads_->rows.find(rowids[i]);
      if (it == heads_->rows.end()) {
        unseen.push_back(i);
        continue;
      }
      out[i] = EpisodeRowHead{it->second.payload, it->second.turn_id, it->second.conversation_id};
    }
  }
  for (std::size_t i : unseen) {
    EpisodeRowHead& head = out[i];
    {
      auto st = conn_->cached("SELECT payload FROM plix_graph_nodes WHERE rowid = ?1");
      if (!st) return std::unexpected(sql_text(st.error()));
      auto& s = **st;
      (void)s.bind_int64(1, rowids[i]);
      auto row = s.step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) return std::unexpected(std::string("episode row vanished within one read"));
      auto text = s.column_text_strict(0);
      if (!text) return std::unexpected(sql_text(text.error()));
      head.payload = std::make_shared<const std::string>(std::move(*text));
      (void)s.reset();
    }
    if (auto ids = read_head_ids(*conn_, head); !ids) return std::unexpected(ids.error());
    std::lock_guard lock(heads_->mutex);
    if (heads_->rows.size() >= EpisodeHeadMemo::kMaxRows && !heads_->rows.contains(rowids[i])) heads_->rows.clear();
    heads_->rows.insert_or_assign(rowids[i], HeadMemo::Seen{head.payload, head.turn_id, head.conversation_id});
  }
  return out;
}

std::expected<std::vector<PlixMemoryNode>, std::string> SqliteGraphStore::find_by_type(std::string_view node_type) {
  auto st = conn_->cached("SELECT payload FROM plix_graph_nodes WHERE node_type = ?1 ORDER BY timestamp DESC");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, node_type);
  return read_payload_rows(**st);
}

std::expected<std::vector<PlixMemoryNode>, std::string> SqliteGraphStore::query_nodes_by_type_since(
    std::string_view node_type, std::int64_t since, std::int64_t limit) {
  auto st = conn_->cached(
      "SELECT payload FROM plix_graph_nodes WHERE node_type = ?1 AND timestamp >= ?2 "
      "ORDER BY timestamp DESC LIMIT ?3");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, node_type);
  (void)(*st)->bind_int64(2, since);
  (void)(*st)->bind_int64(3, limit);
  return read_payload_rows(**st);
}

std::expected<std::vector<std::pair<PlixMemoryNode, std::int64_t>>, std::string>
SqliteGraphStore::query_timed_nodes_by_type_since(std::string_view node_type, std::int64_t since, std::int64_t limit) {
  auto st = conn_->cached(
      "SELECT payload, timestamp FROM plix_graph_nodes WHERE node_type = ?1 AND timestamp >= ?2 "
      "ORDER BY timestamp DESC LIMIT ?3");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, node_type);
  (void)(*st)->bind_int64(2, since);
  (void)(*st)->bind_int64(3, limit);
  std::vector<std::pair<PlixMemoryNode, std::int64_t>> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    auto text = (*st)->column_text_strict(0);
    if (!text) return std::unexpected(sql_text(text.error()));
    auto node = detail::parse_payload(*text);
    if (!node) return std::unexpected(node.error());
    out.emplace_back(std::move(*node), (*st)->column_int64(1));
  }
  return out;
}

namespace {

std::expected<std::vector<PlixMemoryNode>, std::string> walk(SqliteGraphStore& store, std::string_view sql,
                                                             const base::Uuid& id, std::string_view label) {
  std::vector<std::string> ids;
  {
    auto st = store.connection().cached(sql);
    if (!st) return std::unexpected(sql_text(st.error()));
    (void)(*st)->bind_text(1, id.to_string());
    (void)(*st)->bind_text(2, label);
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) break;
      ids.emplace_back((*st)->column_text_view(0));
    }
  }
  std::vector<PlixMemoryNode> out;
  for (const auto& text : ids) {
    auto uuid = base::Uuid::parse(text);
    if (!uuid) return std::unexpected("UUID parsing failed: invalid id `" + text + "`");
    auto node = store.read_node(*uuid);
    if (!node) return std::unexpected(node.error());
    if (*node) out.push_back(std::move(**node));
  }
  return out;
}

}  // namespace

std::expected<std::vector<PlixMemoryNode>, std::string> SqliteGraphStore::walk_edges(const base::Uuid& from,
                                                                                     std::string_view label) {
  return walk(*this, "SELECT to_id FROM plix_graph_edges WHERE from_id = ?1 AND label = ?2", from, label);
}

std::expected<std::vector<PlixMemoryNode>, std::string> SqliteGraphStore::walk_edges_to(const base::Uuid& to,
                                                                                        std::string_view label) {
  return walk(*this, "SELECT from_id FROM plix_graph_edges WHERE to_id = ?1 AND label = ?2", to, label);
}

std::expected<bool, std::string> SqliteGraphStore::node_row_exists(std::string_view id) {
  auto st = conn_->cached("SELECT 1 FROM plix_graph_nodes WHERE id = ?1");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, id);
  auto row = (*st)->step();
  if (!row) return std::unexpected(sql_text(row.error()));
  return *row;
}

std::expected<void, std::string> SqliteGraphStore::insert_graph_edge_checked(const base::Uuid& from,
                                                                             const base::Uuid& to,
                                                                             std::string_view label) {
  const auto from_text = from.to_string();
  const auto to_text = to.to_string();
  auto f = node_row_exists(from_text);
  if (!f) return std::unexpected(f.error());
  if (!*f) return std::unexpected("insert_graph_edge_checked: missing source node row " + from_text);
  auto t = node_row_exists(to_text);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::unexpected("insert_graph_edge_checked: missing target node row " + to_text);
  return persist_edge(*conn_, from, to, label, 1.0F, std::nullopt);
}

std::expected<std::optional<RuntimeStateNode>, std::string> SqliteGraphStore::read_runtime_state(
    std::string_view agent_id) {
  auto st = conn_->cached(
      "SELECT payload FROM plix_graph_nodes WHERE node_type = 'runtime_state' AND "
      "json_extract(payload, '$.node_type.runtime_state.agent_id') = ?1 ORDER BY timestamp DESC LIMIT 1");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, agent_id);
  auto rows = read_payload_rows(**st);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<RuntimeStateNode>{};
  if (const auto* r = rows->front().node_type.get_if<RuntimeStatePayload>())
    return std::optional<RuntimeStateNode>(r->runtime_state);
  return std::unexpected(std::string("runtime_state row had unexpected node_type payload"));
}

std::expected<void, std::string> SqliteGraphStore::write_runtime_state(const RuntimeStateNode& state) {
  PlixMemoryNode node;
  node.id = runtime_state_node_id(state.agent_id);
  node.memory_category = MemoryCategory::RuntimeState;
  node.importance_score = 0.5F;
  node.agent_id = state.agent_id;
  node.node_type = RuntimeStatePayload{state};
  return persist_node(*conn_, node);
}

}  // namespace plix::memory
