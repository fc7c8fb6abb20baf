#pragma once
// One agent's graph-memory database (plix_memory.db): the schema and its in-place upgrade, node
// and edge persistence behind GraphStore, full-text search, and snapshots.
//
// Every connection runs in WAL mode with a busy timeout, so a writer that meets another
// connection's lock waits instead of failing. Each write is one transaction (a savepoint when
// the caller already holds one) with its edges and full-text rows, so a failed write leaves
// nothing of itself behind.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "plix/memory/node.hpp"

namespace plix::memory {

struct TrajectoryDetailRecord;

// An episode row as stored, with the fields a selection looks at before it decodes the row.
struct EpisodeRowHead {
  std::shared_ptr<const std::string> payload;  // never null; shared with the store's memory of the row
  std::string turn_id;                         // as written in the payload
  std::string conversation_id;                 // empty when the payload has none
};

// A payload as the store holds it, decoded; decodings are remembered by the whole text, as for
// the store's own reads, so a payload read again turn after turn is decoded once.
std::expected<PlixMemoryNode, std::string> decode_stored_payload(std::string_view payload);

// Generic node bodies in the all-nodes search table are cut to this many characters.
inline constexpr std::size_t kFtsBodyMaxChars = 400000;
// How long a connection waits for another one's lock.
inline constexpr int kGraphBusyTimeoutMs = 5000;
// What an import accepts at most.
inline constexpr std::size_t kSnapshotMaxNodes = 250000;
inline constexpr std::size_t kSnapshotMaxPayloadBytes = std::size_t{256} << 20;

// The narrow read/write surface the rest of the system programs against.
class GraphStore {
 public:
  virtual ~GraphStore() = default;
  virtual std::expected<void, std::string> write_node(const PlixMemoryNode& node) = 0;
  virtual std::expected<std::optional<PlixMemoryNode>, std::string> read_node(const base::Uuid& id) = 0;
  // Episodes with timestamp >= since, newest first, at most `limit`.
  virtual std::expected<std::vector<PlixMemoryNode>, std::string> query_episodes_since(std::int64_t since,
                                                                                       std::int64_t limit) = 0;
  // Every node of the type, newest first.
  virtual std::expected<std::vector<PlixMemoryNode>, std::string> find_by_type(std::string_view node_type) = 0;
  // Targets of the source's edges with the label; edges to missing nodes are skipped.
  virtual std::expected<std::vector<PlixMemoryNode>, std::string> walk_edges(const base::Uuid& from,
                                                                             std::string_view label) = 0;
  virtual std::expected<std::vector<PlixMemoryNode>, std::string> walk_edges_to(const base::Uuid& to,
                                                                                std::string_view label) = 0;
};

// One edge of a snapshot.
struct SnapshotEdge {
  base::Uuid source_id;
  base::Uuid target_id;
  std::string edge_type;
  double weight = 1.0;
  std::optional<nlohmann::json> metadata;
};

// One agent's nodes and the edges among them.
struct AgentGraphSnapshot {
  std::string agent_id;
  base::Timestamp exported_at;
  std::string schema_version = "1.0";
  std::vector<PlixMemoryNode> nodes;
  std::vector<SnapshotEdge> edges;
};

inline constexpr std::string_view kSnapshotSchemaVersion = "1.0";

// The snapshot's JSON form: every object with its keys in ascending byte order.
std::expected<nlohmann::json, std::string> snapshot_to_json(const AgentGraphSnapshot& snapshot);

struct SnapshotImportError {
  enum class Kind { Version, Storage };
  Kind kind = Kind::Storage;
  std::string found;     // the version found (Version)
  std::string expected;  // "1.0" (Version)
  std::string message;   // the failing statement's or writer's message (Storage)
  std::string to_string() const;
};

struct DanglingEdgeDetail {
  std::string from_id;
  std::string to_id;
  std::string label;
};

struct GraphValidationReport {
  std::string agent_id;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t cross_agent_edge_count = 0;
  std::vector<std::pair<std::string, std::string>> dangling_edges;
  std::vector<DanglingEdgeDetail> dangling_edge_details;
  std::vector<std::string> isolated_node_ids;
  bool is_valid = true;
};

// The largest snapshot an import accepts.
struct SnapshotLimits {
  std::size_t max_nodes = kSnapshotMaxNodes;
  std::size_t max_payload_bytes = kSnapshotMaxPayloadBytes;
};

class SqliteGraphStore final : public GraphStore {
 public:
  // Opens or creates the file (the directory must exist) and brings its schema up to date.
  static std::expected<std::unique_ptr<SqliteGraphStore>, std::string> open(const std::string& path);
  // Creates and upgrades the schema on an open connection.
  static std::expected<void, std::string> ensure_schema(base::SqliteConnection& conn);
  ~SqliteGraphStore() override;

  // The connection the other graph-memory operations run their statements on.
  base::SqliteConnection& connection() { return *conn_; }

  std::expected<void, std::string> write_node(const PlixMemoryNode& node) override;
  std::expected<std::optional<PlixMemoryNode>, std::string> read_node(const base::Uuid& id) override;
  std::expected<std::vector<PlixMemoryNode>, std::string> query_episodes_since(std::int64_t since,
                                                                               std::int64_t limit) override;
  std::expected<std::vector<PlixMemoryNode>, std::string> find_by_type(std::string_view node_type) override;
  std::expected<std::vector<PlixMemoryNode>, std::string> walk_edges(const base::Uuid& from,
                                                                     std::string_view label) override;
  std::expected<std::vector<PlixMemoryNode>, std::string> walk_edges_to(const base::Uuid& to,
                                                                        std::string_view label) override;

  // Stores the edge (weight 1.0, no metadata) only when both end nodes exist.
  std::expected<void, std::string> insert_graph_edge_checked(const base::Uuid& from, const base::Uuid& to,
                                                             std::string_view label);
  std::expected<bool, std::string> node_row_exists(std::string_view id);
  // The id of the newest episode with timestamp >= since (of one second, the last written),
  // read from the time index without decoding any payload.
  std::expected<std::optional<base::Uuid>, std::string> newest_episode_id_since(std::int64_t since);
  // The rows query_episodes_since returns, in its order, undecoded.
  std::expected<std::vector<EpisodeRowHead>, std::string> query_episode_heads_since(std::int64_t since,
                                                                                    std::int64_t limit);
  std::expected<std::vector<PlixMemoryNode>, std::string> query_nodes_by_type_since(std::string_view node_type,
                                                                                    std::int64_t since,
                                                                                    std::int64_t limit);
  // The same rows with each row's time of last write.
  std::expected<std::vector<std::pair<PlixMemoryNode, std::int64_t>>, std::string> query_timed_nodes_by_type_since(
      std::string_view node_type, std::int64_t since, std::int64_t limit);
  std::expected<std::optional<RuntimeStateNode>, std::string> read_runtime_state(std::string_view agent_id);
  std::expected<void, std::string> write_runtime_state(const RuntimeStateNode& state);

  // Full-text searches, newest first, at most 200 results.
  std::expected<std::vector<PlixMemoryNode>, std::string> search_failures_fts_for_agent(std::string_view agent_id,
                                                                                        std::string_view query,
                                                                                        std::size_t limit);
  std::expected<std::vector<PlixMemoryNode>, std::string> search_all_nodes_fts_for_agent(
      std::string_view agent_id, std::string_view query, std::optional<std::string_view> project, std::size_t limit);

  // Snapshots.
  std::expected<AgentGraphSnapshot, std::string> export_graph(std::string_view agent_id);
  std::expected<void, SnapshotImportError> import_graph_checked(const AgentGraphSnapshot& snapshot,
                                                                bool allow_dangling_edges);
  std::expected<void, std::string> import_graph(const AgentGraphSnapshot& snapshot, bool allow_dangling_edges);
  void set_snapshot_limits(SnapshotLimits limits) { limits_ = limits; }
  std::expected<GraphValidationReport, std::string> validate_graph_checked(std::string_view agent_id);
  std::expected<GraphValidationReport, std::string> validate_graph(std::string_view agent_id);

  // Trajectory rows (trajectory_persist.hpp holds the record).
  std::expected<void, std::string> insert_trajectory_detail(const TrajectoryDetailRecord& record);
  std::expected<std::vector<TrajectoryDetailRecord>, std::string> list_trajectories_for_agent(
      std::string_view agent_id, std::size_t limit, std::optional<std::int64_t> since);

 private:
  explicit SqliteGraphStore(std::unique_ptr<base::SqliteConnection> conn);
  std::unique_ptr<base::SqliteConnection> conn_;
  SnapshotLimits limits_;
  // The episode heads this connection has read (store.cpp).
  struct HeadMemo;
  struct HeadMemoDeleter {
    void operator()(HeadMemo* memo) const;
  };
  std::unique_ptr<HeadMemo, HeadMemoDeleter> heads_;
};

// One read transaction on the store's connection while it lives, so that several reads see one
// state of the file and take the read lock once. Inside a transaction the caller holds already,
// or when BEGIN fails, it does nothing and each read runs as it would without it.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(SqliteGraphStore& store);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  base::SqliteConnection* conn_;
};

// ---- persistence on a connection ----

// Writes the node row (updated in place when the id exists), the node's own edges and its
// full-text rows, all or nothing.
std::expected<void, std::string> persist_node(base::SqliteConnection& conn, const PlixMemoryNode& node);
// The same rows inside a write scope the caller holds and undoes whole when this fails, so the
// node needs no savepoint of its own; a failure may leave some of its rows for that undo.
// Outside a transaction it is persist_node.
std::expected<void, std::string> persist_node_in_scope(base::SqliteConnection& conn, const PlixMemoryNode& node);
// Upserts one edge row.
std::expected<void, std::string> persist_edge(base::SqliteConnection& conn, const base::Uuid& from,
                                              const base::Uuid& to, std::string_view label, float weight,
                                              const std::optional<std::string>& metadata);
// The node's sort time in Unix seconds (the current time for kinds without one of their own).
std::int64_t node_timestamp(const PlixMemoryNode& node);
// The runtime-state node id of an agent.
base::Uuid runtime_state_node_id(std::string_view agent_id);

// ---- full-text rows ----

// The body of a mission, feature, assertion or handoff node; none for other kinds.
std::optional<std::string> mission_substrate_fts_body(const PlixMemoryNode& node);
// The payload text cut to kFtsBodyMaxChars characters.
std::string graph_node_fts_body_from_payload_json(std::string_view payload);
// The failure body: source, tool, namespace, source tool and message.
std::string failure_fts_body(const FailureNode& failure);
// Whether the node row was just created. A new node has no full-text row yet, so the writer skips
// the search for an old one; the full-text table cannot look rows up by node id without reading
// all of it.
enum class FtsNodeState { Unknown, New };
// Replaces the node's full-text row. The row is kept at the rowid of the node's row, so a rewrite
// finds and replaces it directly; rows written elsewhere (older files, other writers) are found
// by node id instead, once, and then move to that rowid. `node_rowid`: the rowid the caller's
// write in this scope has just given the node row, so it is not searched for by id again.
std::expected<void, std::string> sync_failure_fts_insert(base::SqliteConnection& conn, std::string_view node_id,
                                                         std::string_view body,
                                                         FtsNodeState state = FtsNodeState::Unknown,
                                                         std::optional<std::int64_t> node_rowid = std::nullopt);
std::expected<void, std::string> sync_all_nodes_fts_insert(base::SqliteConnection& conn, std::string_view node_id,
                                                           std::string_view agent_id,
                                                           std::optional<std::string_view> project,
                                                           std::string_view body,
                                                           FtsNodeState state = FtsNodeState::Unknown,
                                                           std::optional<std::int64_t> node_rowid = std::nullopt);

namespace detail {
class WriteScope;
}

// Holds back the full-text rows of the nodes written on one connection while it lives, and
// writes them at flush(). FTS5 writes its pending terms out as a new index segment at every
// SAVEPOINT and RELEASE, so a batch whose parts are savepoints would otherwise flush the index
// once per part; held back, the rows go in after the last part and the commit flushes once.
// A write scope that rolls back drops the rows held since it began; at flush a row whose node
// row is gone is skipped, as the delete trigger would have removed it. Each row gets the rowid
// it would have had written at once (see flush).
// Made inside a transaction the caller holds, and flushed before that commits; searches on the
// connection meanwhile do not see the rows held. Rows never flushed are dropped. A second one
// made for a connection that has one already holds nothing: the first keeps the rows.
class DeferredFullText {
 public:
  explicit DeferredFullText(base::SqliteConnection& conn);
  DeferredFullText(const DeferredFullText&) = delete;
  DeferredFullText& operator=(const DeferredFullText&) = delete;
  ~DeferredFullText();

  // Writes the rows held so far and forgets them. Like the rows written at once, each is best
  // effort: one that fails is left out and the others still go in.
  void flush();
  std::size_t held() const { return rows_.size(); }

  struct Row {
    bool failure = false;  // plix_failures_fts; otherwise plix_nodes_fts
    std::string node_id;
    std::string agent_id;
    std::optional<std::string> project;
    std::string body;
    FtsNodeState state = FtsNodeState::Unknown;
    // The node row's rowid when the row was held; the flush looks it up by this rowid to see that
    // it still holds the node, instead of searching the node by id.
    std::optional<std::int64_t> node_rowid;
  };
  // The deferral holding rows for the connection, if any.
  static DeferredFullText* of(const base::SqliteConnection& conn);
  void hold(Row row) { rows_.push_back(std::move(row)); }

 private:
  friend class detail::WriteScope;
  void drop_from(std::size_t mark) {
    if (mark < rows_.size()) rows_.resize(mark);
  }
  std::uint64_t serial() const { return serial_; }

  base::SqliteConnection* conn_;
  std::uint64_t serial_ = 0;
  bool registered_ = false;
  std::vector<Row> rows_;
};

// The FTS5 query for a user's words: each word a prefix phrase, joined with AND; empty when
// nothing is left to search for.
std::string fts5_prefix_match_query(std::string_view text);

// ---- upgrade steps, in the order ensure_schema runs them ----
std::expected<void, std::string> migrate_edge_columns(base::SqliteConnection& conn);
std::expected<void, std::string> migrate_edges_add_foreign_keys(base::SqliteConnection& conn);
std::expected<void, std::string> migrate_trajectories_v1(base::SqliteConnection& conn);
std::expected<void, std::string> migrate_plix_trajectories_add_depth_v1(base::SqliteConnection& conn);
std::expected<void, std::string> backfill_plix_nodes_fts_if_empty(base::SqliteConnection& conn);

// The edge selection of an export: edges whose two ends are both in the id set.
std::expected<std::vector<SnapshotEdge>, std::string> collect_snapshot_edges_for_id_set(
    base::SqliteConnection& conn, const std::vector<std::string>& ids);

}  // namespace plix::memory
