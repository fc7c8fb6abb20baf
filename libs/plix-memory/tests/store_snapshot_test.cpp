#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_fixtures.hpp"
#include "plix/memory/store.hpp"
#include "support/temp_dir.hpp"

namespace plix::memory {
namespace {

using namespace fixtures;

class GraphSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(dir / "plix_memory.db");
    ASSERT_TRUE(store);
  }
  kb::SqliteConnection& conn() { return store->connection(); }
  kestovan::test::TempDir dir;
  std::unique_ptr<SqliteGraphStore> store;
};

TEST_F(GraphSnapshot, ExportTakesTheAgentsNodesAndTheEdgesAmongThem) {
  auto empty = store->export_graph("nobody");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nodes.empty());
  EXPECT_TRUE(empty->edges.empty());

  auto a = fact_node("a1", "a");
  auto b = fact_node("a1", "b");
  auto foreign = fact_node("a2", "c");
  for (const auto& n : {a, b, foreign}) ASSERT_TRUE(store->write_node(n));
  ASSERT_TRUE(persist_edge(conn(), a.id, b.id, "rel", 0.5F, std::string("{\"k\":1}")));
  ASSERT_TRUE(persist_edge(conn(), b.id, a.id, "back", 1.0F, std::string("")));
  ASSERT_TRUE(persist_edge(conn(), a.id, foreign.id, "cross", 1.0F, std::nullopt));
  auto snap = store->export_graph("a1");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->nodes.size(), 2U);
  ASSERT_EQ(snap->edges.size(), 2U);
  auto json = snapshot_to_json(*snap);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->at("schema_version"), "1.0");
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "edges", "exported_at", "nodes", "schema_version"}));
  for (const auto& e : json->at("edges")) {
    if (e.at("edge_type") == "back") {
      EXPECT_TRUE(e.at("metadata").is_null());
    } else {
      EXPECT_EQ(e.at("metadata").at("k"), 1);
    }
  }
  auto report = store->validate_graph("a1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cross_agent_edge_count, 1U);
  EXPECT_EQ(report->edge_count, 3U);
  EXPECT_TRUE(report->is_valid);

  ASSERT_TRUE(persist_edge(conn(), b.id, a.id, "bad", 1.0F, std::string("{not json")));
  EXPECT_FALSE(store->export_graph("a1"));
}

TEST_F(GraphSnapshot, ExportThenImportIntoTheSameFileChangesNothing) {
  auto a = fact_node("a1", "a");
  auto f = failure_node("a1", "boom");
  ASSERT_TRUE(store->write_node(a));
  ASSERT_TRUE(store->write_node(f));
  ASSERT_TRUE(store->insert_graph_edge_checked(a.id, f.id, "saw"));
  auto snap = store->export_graph("a1");
  ASSERT_TRUE(snap);
  const auto before = dump(conn());
  ASSERT_TRUE(store->import_graph(*snap, false));
  EXPECT_EQ(dump(conn()), before);

  // A changed version of a stored node does not replace it.
  snap->nodes[0].importance_score = 0.9F;
  ASSERT_TRUE(store->import_graph(*snap, false));
  EXPECT_EQ(dump(conn()), before);
}

TEST_F(GraphSnapshot, ImportIntoAnotherFileAddsNodesEdgesAndSearchRows) {
  auto a = fact_node("a1", "searchable words");
  auto f = failure_node("a1", "quota");
  ASSERT_TRUE(store->write_node(a));
  ASSERT_TRUE(store->write_node(f));
  ASSERT_TRUE(store->insert_graph_edge_checked(a.id, f.id, "saw"));
  auto snap = store->export_graph("a1");
  ASSERT_TRUE(snap);
  auto other = open_store(dir / "other.db");
  ASSERT_TRUE(other->import_graph(*snap, false));
  EXPECT_EQ(scalar(other->connection(), "SELECT COUNT(*) FROM plix_graph_edges"), 1);
  EXPECT_EQ(other->search_all_nodes_fts_for_agent("a1", "searchable", std::nullopt, 5)->size(), 1U);
  EXPECT_EQ(other->search_failures_fts_for_agent("a1", "quota", 5)->size(), 1U);
}

TEST_F(GraphSnapshot, DanglingEdgesFailUnlessAllowedAndValidationReportsThem) {
  auto a = fact_node("a1", "a");
  AgentGraphSnapshot snap;
  snap.agent_id = "a1";
  snap.nodes = {a};
  snap.edges = {SnapshotEdge{a.id, kb::Uuid::v4(), "to_nowhere", 1.0, std::nullopt}};
  const auto before = dump(conn());
  auto r = store->import_graph(snap, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
  EXPECT_EQ(dump(conn()), before);
  EXPECT_EQ(scalar(conn(), "PRAGMA foreign_keys"), 1);

  ASSERT_TRUE(store->import_graph(snap, true));
  EXPECT_EQ(scalar(conn(), "PRAGMA foreign_keys"), 1);
  auto isolated = fact_node("a1", "alone");
  ASSERT_TRUE(store->write_node(isolated));
  // An edge between two missing nodes of nobody in particular is not the agent's.
  ASSERT_TRUE(conn().exec("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(persist_edge(conn(), kb::Uuid::v4(), kb::Uuid::v4(), "ghost", 1.0F, std::nullopt));
  ASSERT_TRUE(conn().exec("PRAGMA foreign_keys = ON"));
  auto report = store->validate_graph_checked("a1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->node_count, 2U);
  EXPECT_EQ(report->edge_count, 1U);
  ASSERT_EQ(report->dangling_edges.size(), 1U);
  EXPECT_EQ(report->dangling_edges[0].first, a.id.to_string());
  EXPECT_EQ(report->dangling_edge_details[0].label, "to_nowhere");
  EXPECT_EQ(report->isolated_node_ids, std::vector<std::string>{isolated.id.to_string()});
  EXPECT_FALSE(report->is_valid);
}

TEST_F(GraphSnapshot, RefusedImportsWriteNothing) {
  auto good = fact_node("a1", "fine");
  auto nan_fact = fact_node("a1", "broken");
  nan_fact.node_type.get_if<SemanticNode>()->confidence = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    AgentGraphSnapshot snap;
    bool allow_dangling;
    std::string error_part;
  };
  auto make = [&](std::vector<PlixMemoryNode> nodes, std::vector<SnapshotEdge> edges = {}) {
    AgentGraphSnapshot s;
    s.agent_id = "a1";
    s.nodes = std::move(nodes);
    s.edges = std::move(edges);
    return s;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"longer version", make({good}), false, "unsupported snapshot schema_version '1.0.0'; expected '1.0'"});
  cases.back().snap.schema_version = "1.0.0";
  cases.push_back({"empty version", make({good}), true, "unsupported snapshot schema_version ''; expected '1.0'"});
  cases.back().snap.schema_version = "";
  cases.push_back({"foreign agent", make({good, fact_node("intruder", "x")}), true, "belongs to agent 'intruder'"});
  cases.push_back({"non-finite node float", make({good, nan_fact}), true, "confidence is not a finite number"});
  cases.push_back({"non-finite edge weight",
                   make({good}, {SnapshotEdge{good.id, good.id, "self", std::numeric_limits<double>::infinity(), {}}}),
                   true, "not a finite number"});
  cases.push_back({"too many nodes", make({good, fact_node("a1", "2"), fact_node("a1", "3")}), true, "at most 2"});
  cases.push_back({"payload too large", make({fact_node("a1", std::string(5000, 'x'))}), true, "exceed 4096 bytes"});
  store->set_snapshot_limits(SnapshotLimits{2, 4096});
  const auto before = dump(conn());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store->import_graph(c.snap, c.allow_dangling);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(dump(conn()), before);
    EXPECT_EQ(scalar(conn(), "PRAGMA foreign_keys"), 1);
  }
  auto version = store->import_graph_checked(cases[0].snap, false);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, SnapshotImportError::Kind::Version);
  EXPECT_EQ(version.error().found, "1.0.0");
}

}  // namespace
}  // namespace plix::memory
