// An agent's graph-memory store beside raw SQLite FTS5 running the same statements on the same
// rows in the same process: the two full-text searches over 100,000 nodes of one agent (a word
// every node has and a word one node in a thousand has, with and without a project), and one
// turn's writes (episode, edge, two facts, pattern rewrite, trajectory).
//
// The raw side reads payloads as plain JSON where the store decodes whole nodes, and writes the
// same JSON texts with prepared statements, one transaction per write as the store does.
// Times are the process's CPU time (every thread), so the ratio shows the store's own cost.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "plix/memory/store.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace pm = plix::memory;
namespace kb = kestovan::base;

constexpr int kNodes = 100000;
constexpr const char* kAgent = "bench-agent";

// One file of 100,000 nodes, built once: nine facts to one failure, every node carrying the
// common word, one in a thousand the rare one, a third without project.
struct SearchFile {
  kestovan::test::TempDir dir;
  std::unique_ptr<pm::SqliteGraphStore> store;
  sqlite3* raw = nullptr;

  SearchFile() {
    const auto path = (dir / "plix_memory.db").string();
    store = std::move(*pm::SqliteGraphStore::open(path));
    auto& c = store->connection();
    // The rows the store writes, inserted in bulk: the store's own writes would each first
    // look for an earlier search row of the node, which a fresh file does not have.
    auto node_st = *c.prepare(
        "INSERT INTO plix_graph_nodes (id, node_type, payload, timestamp, project_id) VALUES (?1, ?2, ?3, ?4, ?5)");
    auto fts_st = *c.prepare("INSERT INTO plix_nodes_fts(node_id, agent_id, project_id, body) VALUES (?1, ?2, ?3, ?4)");
    auto fail_st = *c.prepare("INSERT INTO plix_failures_fts(node_id, body) VALUES (?1, ?2)");
    (void)c.exec("BEGIN");
    for (int i = 0; i < kNodes; ++i) {
      const std::string words = "common note " + std::to_string(i) + (i % 1000 == 0 ? " rareword" : "");
      pm::PlixMemoryNode n = i % 10 == 0 ? pm::PlixMemoryNode::new_tool_execution_failure_with_source(
                                               "shell", words, std::nullopt, std::nullopt, std::nullopt)
                                         : pm::PlixMemoryNode::new_fact(words, kb::Uuid::v4(), 0.7F);
      n.agent_id = kAgent;
      if (i % 3 == 1) n.project_id = "p1";
      if (i % 3 == 2) n.project_id = "p2";
      if (auto* f = n.node_type.get_if<pm::FailurePayload>()) f->failure.recorded_at = i;
      const auto id = n.id.to_string();
      const auto payload = *pm::node_to_json(n);
      (void)node_st.bind_text(1, id);
      (void)node_st.bind_text(2, n.node_type.kind_name());
      (void)node_st.bind_text(3, payload);
      (void)node_st.bind_int64(4, i);
      (void)node_st.bind_optional_text(5, n.project_id);
      (void)node_st.run();
      node_st.reset();
      (void)fts_st.bind_text(1, id);
      (void)fts_st.bind_text(2, kAgent);
      (void)fts_st.bind_optional_text(3, n.project_id);
      (void)fts_st.bind_text(4, payload);
      (void)fts_st.run();
      fts_st.reset();
      if (const auto* f = n.node_type.get_if<pm::FailurePayload>()) {
        (void)fail_st.bind_text(1, id);
        (void)fail_st.bind_text(2, pm::failure_fts_body(f->failure));
        (void)fail_st.run();
        fail_st.reset();
      }
    }
    (void)c.exec("COMMIT");
    // Measured on a connection of its own, as a store opened for an agent would be: the one
    // that loaded the file carries its page cache along.
    store.reset();
    store = std::move(*pm::SqliteGraphStore::open(path));
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;", nullptr, nullptr,
                 nullptr);
  }
  ~SearchFile() { sqlite3_close_v2(raw); }
};

SearchFile& search_file() {
  static SearchFile f;
  return f;
}

struct SearchCase {
  const char* word;
  const char* project;  // nullptr: no project
};
constexpr SearchCase kCases[] = {{"common", nullptr}, {"common", "p1"}, {"rareword", nullptr}, {"rareword", "p1"}};

void BM_SearchAllNodes_Store(benchmark::State& state) {
  auto& f = search_file();
  const auto& c = kCases[state.range(0)];
  std::optional<std::string_view> project;
  if (c.project) project = c.project;
  for (auto _ : state) {
    auto r = f.store->search_all_nodes_fts_for_agent(kAgent, c.word, project, 50);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Runs a prepared search and reads every payload as plain JSON.
std::size_t run_raw(sqlite3_stmt* st) {
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    auto v = nlohmann::json::parse(text, text + sqlite3_column_bytes(st, 0), nullptr, false);
    if (!v.is_discarded()) ++n;
  }
  sqlite3_reset(st);
  return n;
}

void BM_SearchAllNodes_RawSqlite(benchmark::State& state) {
  auto& f = search_file();
  const auto& c = kCases[state.range(0)];
  const std::string query = pm::fts5_prefix_match_query(c.word);
  sqlite3_stmt* st = nullptr;
  if (c.project) {
    sqlite3_prepare_v2(f.raw,
                       "SELECT n.payload FROM plix_nodes_fts AS f INNER JOIN plix_graph_nodes AS n ON n.id = "
                       "f.node_id WHERE f.agent_id = ?1 AND (COALESCE(f.project_id, '') = '' OR f.project_id = ?3) "
                       "AND f.body MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?4",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 3, c.project, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, 50);
  } else {
    sqlite3_prepare_v2(f.raw,
                       "SELECT n.payload FROM plix_nodes_fts AS f INNER JOIN plix_graph_nodes AS n ON n.id = "
                       "f.node_id WHERE f.agent_id = ?1 AND f.body MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?3",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 3, 50);
  }
  sqlite3_bind_text(st, 1, kAgent, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, query.c_str(), -1, SQLITE_TRANSIENT);
  for (auto _ : state) benchmark::DoNotOptimize(run_raw(st));
  sqlite3_finalize(st);
}

void BM_SearchFailures_Store(benchmark::State& state) {
  auto& f = search_file();
  const auto& c = kCases[state.range(0) * 2];
  for (auto _ : state) {
    auto r = f.store->search_failures_fts_for_agent(kAgent, c.word, 50);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchFailures_RawSqlite(benchmark::State& state) {
  auto& f = search_file();
  const auto& c = kCases[state.range(0) * 2];
  const std::string query = pm::fts5_prefix_match_query(c.word);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.raw,
                     "SELECT n.payload FROM plix_failures_fts AS f INNER JOIN plix_graph_nodes AS n ON n.id = "
                     "f.node_id WHERE n.node_type = 'failure' AND json_extract(n.payload, '$.agent_id') = ?1 AND "
                     "f.body MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?3",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, kAgent, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, query.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, 50);
  for (auto _ : state) benchmark::DoNotOptimize(run_raw(st));
  sqlite3_finalize(st);
}

// ---- one turn's writes ----

struct TurnFile {
  kestovan::test::TempDir dir;
  std::unique_ptr<pm::SqliteGraphStore> store;
  sqlite3* raw = nullptr;
  pm::PlixMemoryNode pattern = pm::PlixMemoryNode::new_procedural_tools("rw", {"read_file", "write_file"}, 0.6F);
  kb::Uuid previous;

  // `on_search_file`: the writes go into the 100,000-node file instead of a fresh one.
  explicit TurnFile(bool on_search_file) {
    const auto path =
        on_search_file ? (search_file().dir / "plix_memory.db").string() : (dir / "plix_memory.db").string();
    store = std::move(*pm::SqliteGraphStore::open(path));
    pattern.agent_id = kAgent;
    (void)store->write_node(pattern);
    auto first = pm::PlixMemoryNode::new_episode(kb::Uuid::v4(), 1, {}, std::nullopt, std::nullopt);
    first.agent_id = kAgent;
    (void)store->write_node(first);
    previous = first.id;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;", nullptr, nullptr,
                 nullptr);
  }
  ~TurnFile() { sqlite3_close_v2(raw); }
};

struct TurnNodes {
  pm::PlixMemoryNode episode, fact1, fact2;
};

TurnNodes turn_nodes(TurnFile& f, int i) {
  TurnNodes t;
  t.episode =
      pm::PlixMemoryNode::new_episode(kb::Uuid::v4(), 100 + i, {"read_file", "write_file"}, std::nullopt, std::nullopt);
  t.episode.agent_id = kAgent;
  t.episode.edges = {pm::PlixEdge{f.previous, "follows"}};
  t.fact1 = pm::PlixMemoryNode::new_fact("the build uses cmake " + std::to_string(i), t.episode.id, 0.8F);
  t.fact2 = pm::PlixMemoryNode::new_fact("tests run with ctest " + std::to_string(i), t.episode.id, 0.8F);
  t.fact1.agent_id = t.fact2.agent_id = kAgent;
  return t;
}

void BM_TurnWrites_Store(benchmark::State& state) {
  TurnFile f(state.range(0) == 1);
  int i = 0;
  for (auto _ : state) {
    auto t = turn_nodes(f, i++);
    bool ok = f.store->write_node(t.episode).has_value();
    ok = ok && f.store->write_node(t.fact1).has_value();
    ok = ok && f.store->write_node(t.fact2).has_value();
    f.pattern.node_type.get_if<pm::ProceduralNode>()->success_count++;
    ok = ok && f.store->write_node(f.pattern).has_value();
    pm::TrajectoryInput in;
    in.agent_id = kAgent;
    in.episode_id = t.episode.id;
    in.session_id = "bench";
    ok = ok && pm::persist_trajectory_for_episode(*f.store, std::move(in)).has_value();
    if (!ok) state.SkipWithError("write failed");
    f.previous = t.episode.id;
  }
}

struct RawStatements {
  sqlite3_stmt *node = nullptr, *edge = nullptr, *fts_del = nullptr, *fts_ins = nullptr, *traj = nullptr;
  explicit RawStatements(sqlite3* db) {
    sqlite3_prepare_v2(db,
                       "INSERT INTO plix_graph_nodes (id, node_type, payload, timestamp, project_id, mission_id, "
                       "feature_id) VALUES (?1, ?2, ?3, ?4, NULL, NULL, NULL) ON CONFLICT(id) DO UPDATE SET "
                       "node_type = excluded.node_type, payload = excluded.payload, timestamp = excluded.timestamp",
                       -1, &node, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO plix_graph_edges (from_id, to_id, label, weight, metadata) VALUES (?1, ?2, ?3, 1.0, "
        "NULL) ON CONFLICT(from_id, to_id, label) DO UPDATE SET weight = excluded.weight",
        -1, &edge, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM plix_nodes_fts WHERE node_id = ?1", -1, &fts_del, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO plix_nodes_fts(node_id, agent_id, project_id, body) VALUES (?1, ?2, NULL, ?3)",
                       -1, &fts_ins, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT OR REPLACE INTO plix_trajectories (id, episode_id, graph_trajectory_node_id, agent_id, "
        "session_id, project_id, recorded_at, outcome_json, plix_source_hash, duration_ms, steps_json, "
        "frame_vars_json, fitness_delta) VALUES (?1, ?2, ?3, ?4, 'bench', NULL, ?5, '\"success\"', NULL, "
        "0, '[]', NULL, NULL)",
        -1, &traj, nullptr);
  }
  ~RawStatements() {
    for (auto* s : {node, edge, fts_del, fts_ins, traj}) sqlite3_finalize(s);
  }
};

void step(sqlite3_stmt* s) {
  sqlite3_step(s);
  sqlite3_reset(s);
}

void raw_node(sqlite3* db, RawStatements& st, const pm::PlixMemoryNode& n, bool own_transaction = true) {
  const auto id = n.id.to_string();
  const auto payload = *pm::node_to_json(n);
  if (own_transaction) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_bind_text(st.node, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.node, 2, std::string(n.node_type.kind_name()).c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.node, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.node, 4, pm::node_timestamp(n));
  step(st.node);
  for (const auto& e : n.edges) {
    const auto to = e.target_id.to_string();
    sqlite3_bind_text(st.edge, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.edge, 2, to.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.edge, 3, e.label.c_str(), -1, SQLITE_TRANSIENT);
    step(st.edge);
  }
  sqlite3_bind_text(st.fts_del, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  step(st.fts_del);
  sqlite3_bind_text(st.fts_ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.fts_ins, 2, n.agent_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.fts_ins, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
  step(st.fts_ins);
  if (own_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_TurnWrites_RawSqlite(benchmark::State& state) {
  TurnFile f(state.range(0) == 1);
  RawStatements st(f.raw);
  int i = 0;
  for (auto _ : state) {
    auto t = turn_nodes(f, i++);
    raw_node(f.raw, st, t.episode);
    raw_node(f.raw, st, t.fact1);
    raw_node(f.raw, st, t.fact2);
    f.pattern.node_type.get_if<pm::ProceduralNode>()->success_count++;
    raw_node(f.raw, st, f.pattern);
    // The trajectory: node, edge to the episode and row, in one transaction.
    pm::TrajectoryNode payload;
    payload.episode_id = t.episode.id;
    payload.session_id = "bench";
    auto node = pm::PlixMemoryNode::new_trajectory(std::move(payload), kAgent);
    node.edges = {pm::PlixEdge{t.episode.id, "trajectory_of"}};
    sqlite3_exec(f.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    raw_node(f.raw, st, node, false);
    const auto row = kb::Uuid::v4().to_string();
    const auto ep = t.episode.id.to_string();
    const auto nid = node.id.to_string();
    sqlite3_bind_text(st.traj, 1, row.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.traj, 2, ep.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.traj, 3, nid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.traj, 4, kAgent, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st.traj, 5, 100 + i);
    step(st.traj);
    sqlite3_exec(f.raw, "COMMIT", nullptr, nullptr, nullptr);
    f.previous = t.episode.id;
  }
}

// The same turn through the agent's graph writer, as the loop hands it over: the episode
// (chained to the one before), two facts, the pattern and the trajectory as one batch.
void BM_TurnWrites_Writer(benchmark::State& state) {
  kestovan::test::TempDir dir;
  auto writer = kestovan::runtime::graph::GraphMemoryWriter::open_with_notify(kAgent, nullptr, {.home = dir.path()});
  if (!writer) {
    state.SkipWithError(writer.error().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    kestovan::runtime::agent_loop::TurnWriteBatch batch;
    batch.episode.tools = {"read_file", "write_file"};
    batch.facts = {{"the build uses cmake " + std::to_string(i), {}, std::nullopt, 0.8F},
                   {"tests run with ctest " + std::to_string(i), {}, std::nullopt, 0.8F}};
    batch.pattern = kestovan::runtime::agent_loop::TurnPatternRecord{"rw", {"read_file", "write_file"}, std::nullopt,
                                                                     std::nullopt, 0.6F};
    batch.trajectory.session_id = "bench";
    batch.trajectory.steps = std::vector<kestovan::runtime::agent_loop::TrajectoryStep>{};
    ++i;
    if (!kestovan::test::run((*writer)->record_turn_batch(std::move(batch))).episode)
      state.SkipWithError("write failed");
  }
}

}  // namespace

BENCHMARK(BM_SearchAllNodes_Store)->DenseRange(0, 3)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchAllNodes_RawSqlite)->DenseRange(0, 3)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFailures_Store)->DenseRange(0, 1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFailures_RawSqlite)->DenseRange(0, 1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
// 0: a fresh file; 1: the 100,000-node file.
BENCHMARK(BM_TurnWrites_Store)->DenseRange(0, 1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnWrites_RawSqlite)->DenseRange(0, 1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnWrites_Writer)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
