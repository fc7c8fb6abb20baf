#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixtures.hpp"
#include "plix/memory/store.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "support/temp_dir.hpp"

namespace plix::memory {
namespace {

using namespace fixtures;

std::unique_ptr<kb::SqliteConnection> raw(const std::filesystem::path& p) {
  auto c = kb::SqliteConnection::open(p.string());
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(GraphSchema, FreshFileGetsEverythingAndASecondOpenChangesNothing) {
  kestovan::test::TempDir dir;
  const auto path = dir / "plix_memory.db";
  auto store = open_store(path);
  ASSERT_TRUE(store);
  auto& c = store->connection();
  for (const char* name :
       {"plix_graph_nodes", "plix_graph_edges", "plix_trajectories", "plix_nodes_fts", "plix_failures_fts"})
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + name + "'"),
              1)
        << name;
  for (const char* name :
       {"idx_plix_nodes_timestamp", "idx_plix_nodes_type_time", "idx_nodes_mission_feature",
        "idx_plix_nodes_project_type_time", "idx_plix_edges_from", "idx_plix_edges_to", "idx_plix_traj_agent_time"})
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") + name + "'"),
              1)
        << name;
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND "
                   "name='plix_graph_nodes_after_delete_fts'"),
            1);
  EXPECT_EQ(column_list(c, "plix_graph_nodes"), (std::vector<std::string>{"id", "node_type", "payload", "timestamp",
                                                                          "project_id", "mission_id", "feature_id"}));
  EXPECT_EQ(column_list(c, "plix_trajectories").back(), "fitness_delta");
  EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(c, "PRAGMA busy_timeout"), kGraphBusyTimeoutMs);
  EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
  ASSERT_TRUE(store->write_node(fact_node("a1", "water boils")));
  const auto before = dump(c);
  store.reset();
  auto again = open_store(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(dump(again->connection()), before);
  again.reset();

  // An older build that opens the file puts the plain type index back beside the type and time
  // one; the next open takes it away again and leaves the file as it was.
  ASSERT_TRUE(raw(path)->exec("CREATE INDEX IF NOT EXISTS idx_plix_nodes_type ON plix_graph_nodes(node_type)"));
  auto after_older = open_store(path);
  ASSERT_TRUE(after_older);
  EXPECT_EQ(dump(after_older->connection()), before);
}

TEST(GraphSchema, OpeningAMissingDirectoryFailsWithSqlitesMessage) {
  kestovan::test::TempDir dir;
  auto s = SqliteGraphStore::open((dir / "no/such/dir/plix_memory.db").string());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("unable to open"), std::string::npos) << s.error();
}

// Files written by older releases, each upgraded in place on its first open.
struct OldLayout {
  const char* name;
  const char* edges_ddl;
  const char* edge_rows;
  bool fts_table_exists;
};

TEST(GraphSchema, OlderLayoutsAreUpgradedInPlace) {
  const std::string n1 = "11111111-1111-4111-8111-111111111111";
  const std::string n2 = "22222222-2222-4222-8222-222222222222";
  const std::string gone = "99999999-9999-4999-8999-999999999999";
  const std::vector<OldLayout> layouts = {
      {"edges without weight or metadata",
       "CREATE TABLE plix_graph_edges (from_id TEXT NOT NULL, to_id TEXT NOT NULL, "
       "label TEXT NOT NULL, PRIMARY KEY (from_id, to_id, label))",
       "INSERT INTO plix_graph_edges VALUES ('N1','N2','follows'), ('N1','GONE','follows'), ('GONE','N2','x')", false},
      {"edges without foreign keys, NULL weights",
       "CREATE TABLE plix_graph_edges (from_id TEXT NOT NULL, to_id TEXT NOT NULL, label TEXT NOT NULL, weight REAL, "
       "metadata TEXT, PRIMARY KEY (from_id, to_id, label))",
       "INSERT INTO plix_graph_edges VALUES ('N1','N2','follows', NULL, NULL), ('N1','GONE','follows', 2.0, NULL)",
       true},
  };
  auto fill = [&](std::string sql) {
    for (auto [from, to] : {std::pair{std::string("N1"), n1}, {"N2", n2}, {"GONE", gone}})
      for (std::size_t p = sql.find(from); p != std::string::npos; p = sql.find(from)) sql.replace(p, from.size(), to);
    return sql;
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    kestovan::test::TempDir dir;
    const auto path = dir / "plix_memory.db";
    {
      auto c = raw(path);
      std::string sql =
          "CREATE TABLE plix_graph_nodes (id TEXT PRIMARY KEY, node_type TEXT NOT NULL, payload TEXT NOT NULL, "
          "timestamp INTEGER NOT NULL);"
          "CREATE TABLE plix_trajectories (id TEXT PRIMARY KEY, episode_id TEXT NOT NULL, graph_trajectory_node_id "
          "TEXT, agent_id TEXT NOT NULL, session_id TEXT NOT NULL, project_id TEXT, recorded_at INTEGER NOT NULL, "
          "outcome_json TEXT NOT NULL, plix_source_hash TEXT, duration_ms INTEGER NOT NULL DEFAULT 0, steps_json TEXT "
          "NOT NULL, FOREIGN KEY (episode_id) REFERENCES plix_graph_nodes(id) ON DELETE CASCADE);";
      sql += layout.edges_ddl;
      sql += ";";
      ASSERT_TRUE(c->exec(sql));
      auto n1_node = fact_node("a1", "first");
      n1_node.id = *kb::Uuid::parse(n1);
      n1_node.project_id = "  proj  ";
      auto n2_node = fact_node("", "second, no agent");
      n2_node.id = *kb::Uuid::parse(n2);
      for (const auto& n : {n1_node, n2_node}) {
        auto st = c->prepare("INSERT INTO plix_graph_nodes VALUES (?1, 'semantic', ?2, 5)");
        ASSERT_TRUE(st);
        (void)st->bind_text(1, n.id.to_string());
        (void)st->bind_text(2, *node_to_json(n));
        ASSERT_TRUE(st->run());
      }
      ASSERT_TRUE(c->exec(fill(layout.edge_rows)));
      if (layout.fts_table_exists) {
        ASSERT_TRUE(
            c->exec("CREATE VIRTUAL TABLE plix_nodes_fts USING fts5(node_id UNINDEXED, agent_id UNINDEXED, "
                    "project_id UNINDEXED, body, tokenize = 'unicode61 remove_diacritics 1')"));
      }
    }
    auto store = open_store(path);
    ASSERT_TRUE(store);
    auto& c = store->connection();
    EXPECT_EQ(column_list(c, "plix_graph_nodes"), (std::vector<std::string>{"id", "node_type", "payload", "timestamp",
                                                                            "project_id", "mission_id", "feature_id"}));
    EXPECT_EQ(column_list(c, "plix_graph_edges"),
              (std::vector<std::string>{"from_id", "to_id", "label", "weight", "metadata"}));
    EXPECT_EQ(column_list(c, "plix_trajectories").size(), 13U);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_foreign_key_list('plix_graph_edges')"), 2);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_edges"), 1);  // dangling rows dropped
    EXPECT_EQ(text_of(c, "SELECT weight FROM plix_graph_edges"), "1.0");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='plix_graph_edges__old'"), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_plix_edges_%'"), 2);
    // The backfill indexes the node with an agent, with the payload's trimmed project.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_nodes_fts"), 1);
    EXPECT_EQ(text_of(c, "SELECT node_id || '/' || agent_id || '/' || project_id FROM plix_nodes_fts"),
              n1 + "/a1/proj");
    auto hits = store->search_all_nodes_fts_for_agent("a1", "first", std::nullopt, 10);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1U);
    const auto before = dump(c);
    store.reset();
    auto again = open_store(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(dump(again->connection()), before);
  }
}

TEST(GraphSchema, NodeTableWithFourColumnsGainsTheRestInOrder) {
  kestovan::test::TempDir dir;
  const auto path = dir / "plix_memory.db";
  ASSERT_TRUE(raw(path)->exec(
      "CREATE TABLE plix_graph_nodes (id TEXT PRIMARY KEY, node_type TEXT NOT NULL, payload TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL)"));
  auto store = open_store(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(
      column_list(store->connection(), "plix_graph_nodes"),
      (std::vector<std::string>{"id", "node_type", "payload", "timestamp", "project_id", "mission_id", "feature_id"}));
  EXPECT_EQ(scalar(store->connection(),
                   "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_nodes_mission_feature'"),
            1);
}

TEST(GraphSchema, DeletingANodeTakesItsEdgesTrajectoryRowsAndSearchRows) {
  kestovan::test::TempDir dir;
  auto store = open_store(dir / "plix_memory.db");
  ASSERT_TRUE(store);
  auto ep = episode_node("a1", 100);
  auto other = failure_node("a1", "disk full");
  ASSERT_TRUE(store->write_node(ep));
  ASSERT_TRUE(store->write_node(other));
  ASSERT_TRUE(store->insert_graph_edge_checked(other.id, ep.id, "caused"));
  ASSERT_TRUE(store->insert_graph_edge_checked(ep.id, other.id, "saw"));
  TrajectoryInput in;
  in.agent_id = "a1";
  in.episode_id = ep.id;
  in.session_id = "s";
  ASSERT_TRUE(persist_trajectory_for_episode(*store, in));
  auto& c = store->connection();
  ASSERT_TRUE(c.exec("DELETE FROM plix_graph_nodes WHERE id = '" + ep.id.to_string() + "'"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_edges"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_trajectories"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_nodes_fts WHERE node_id = '" + ep.id.to_string() + "'"), 0);
  ASSERT_TRUE(c.exec("DELETE FROM plix_graph_nodes WHERE id = '" + other.id.to_string() + "'"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_failures_fts"), 0);
}

}  // namespace
}  // namespace plix::memory
