#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph_fixtures.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/memory/store.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "store_sql.hpp"
#include "support/temp_dir.hpp"

namespace plix::memory {
namespace {

using namespace fixtures;

TEST(GraphSearchQuery, WordsBecomePrefixPhrasesJoinedWithAnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"\"\x01\" \"", ""},
      {"hello world", R"("hello"* AND "world"*)"},
      {"  hello   world  ", R"("hello"* AND "world"*)"},
      {"he\"llo", R"("hello"*)"},
      {"caf\xC3\xA9\xC2\x85x", R"("café"* AND "x"*)"},  // U+0085 is white space and a control
      {"a\xC2\x90"
       "b",
       R"("ab"*)"},  // U+0090 is a control
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fts5_prefix_match_query(in), out) << in;
}

class GraphSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(dir / "plix_memory.db");
    ASSERT_TRUE(store);
  }
  PlixMemoryNode add_fact(const std::string& agent, const std::string& text, std::optional<std::string> project = {}) {
    auto n = fact_node(agent, text);
    n.project_id = std::move(project);
    EXPECT_TRUE(store->write_node(n));
    return n;
  }
  static std::set<std::string> facts(const std::vector<PlixMemoryNode>& nodes) {
    std::set<std::string> out;
    for (const auto& n : nodes)
      if (const auto* s = n.node_type.get_if<SemanticNode>()) out.insert(s->fact);
    return out;
  }
  kestovan::test::TempDir dir;
  std::unique_ptr<SqliteGraphStore> store;
};

TEST_F(GraphSearch, AllNodesSearchCases) {
  add_fact("a1", "helloworld worldwide");
  add_fact("a1", "hello only");
  add_fact("a1", "caf\xC3\xA9 au lait");
  add_fact("a1", "project alpha note", "alpha");
  add_fact("a1", "project beta note", "beta");
  add_fact("a2", "hello from another agent");
  struct Case {
    std::string agent, query;
    std::optional<std::string> project;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a1", "hello world", std::nullopt, {"helloworld worldwide"}},
      {"a1", "hello", std::nullopt, {"helloworld worldwide", "hello only"}},
      {"a1", "CAFE", std::nullopt, {"caf\xC3\xA9 au lait"}},
      {"a1", "hel\"lo only", std::nullopt, {"hello only"}},
      {"a1", "note", std::string("alpha"), {"project alpha note"}},
      {"a1", "hello", std::string("alpha"), {"helloworld worldwide", "hello only"}},  // no project: every project
      {"a1", "note", std::string("   "), {"project alpha note", "project beta note"}},
      {"a1", "note", std::string(" beta "), {"project beta note"}},
      {" \t", "hello", std::nullopt, {}},
      {" a1", "hello", std::nullopt, {}},  // compared exactly
      {"a1", "\"\"", std::nullopt, {}},
      {"a1", "another", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " / " + c.query);
    std::optional<std::string_view> p;
    if (c.project) p = *c.project;
    auto r = store->search_all_nodes_fts_for_agent(c.agent, c.query, p, 50);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(facts(*r), c.expected);
  }
}

TEST_F(GraphSearch, ResultsAreNewestFirstAndLimitsAreBounded) {
  auto& c = store->connection();
  ASSERT_TRUE(c.exec("BEGIN"));
  for (int i = 0; i < 205; ++i) add_fact("a1", "common word " + std::to_string(i));
  ASSERT_TRUE(c.exec("COMMIT"));
  EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "common", std::nullopt, 0)->size(), 1U);
  EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "common", std::nullopt, 1000)->size(), 200U);
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 5 WHERE payload LIKE '%common word 7\"%'"));
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 9999999999 WHERE payload LIKE '%common word 3\"%'"));
  auto r = store->search_all_nodes_fts_for_agent("a1", "common", std::nullopt, 1000);
  EXPECT_EQ(r->front().node_type.get_if<SemanticNode>()->fact, "common word 3");
  // The oldest of the 205 is the one past the bound.
  EXPECT_EQ(facts(*r).count("common word 7"), 0U);
}

TEST_F(GraphSearch, FailureSearchKeepsToTheAgentsFailures) {
  ASSERT_TRUE(store->write_node(failure_node("a1", "disk quota exceeded")));
  ASSERT_TRUE(store->write_node(failure_node("a2", "disk quota exceeded")));
  add_fact("a1", "disk quota is a fact, not a failure");
  auto hits = store->search_failures_fts_for_agent("a1", "disk quota", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ(hits->front().agent_id, "a1");
  EXPECT_EQ(store->search_failures_fts_for_agent("a1", "mcp exec", 10)->size(), 1U);  // namespace and tool
  EXPECT_EQ(store->search_failures_fts_for_agent("a1", " ", 10)->size(), 0U);
  EXPECT_EQ(store->search_failures_fts_for_agent("  ", "disk", 10)->size(), 0U);
  // A corrupt payload is left out, never an error.
  auto bad = failure_node("a1", "disk again");
  ASSERT_TRUE(store->write_node(bad));
  ASSERT_TRUE(
      store->connection().exec("UPDATE plix_graph_nodes SET payload = json_set(payload, '$.id', 'nope') "
                               "WHERE id = '" +
                               bad.id.to_string() + "'"));
  EXPECT_EQ(store->search_failures_fts_for_agent("a1", "disk", 10)->size(), 1U);
}

TEST_F(GraphSearch, MissionRecordsAreFoundByTheirWords) {
  ASSERT_TRUE(store->write_node(
      mission_node("a1", mission_record("m-7", contracts::MissionState::Running, "Migrate the billing service"))));
  ASSERT_TRUE(store->write_node(assertion_node("a1", "as-9")));
  EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "billing running", std::nullopt, 10)->size(), 1U);
  EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "cargo shellcommand", std::nullopt, 10)->size(), 1U);
}

// A rewrite replaces the node's full-text row where it sits instead of searching the whole table
// for it; rows an older writer left at other rowids are still replaced, never doubled.
TEST_F(GraphSearch, RewritesKeepOneFullTextRowPerNode) {
  auto& conn = store->connection();
  auto fact = add_fact("a1", "orchid greenhouse");
  auto fail = failure_node("a1", "orchid pump failed");
  ASSERT_TRUE(store->write_node(fail));
  const auto rowid_of = [&](const PlixMemoryNode& n) {
    return scalar(conn, "SELECT rowid FROM plix_graph_nodes WHERE id = '" + n.id.to_string() + "'");
  };
  const auto fts_rows = [&](const std::string& table, const PlixMemoryNode& n) {
    return scalar(conn, "SELECT COUNT(*) FROM " + table + " WHERE node_id = '" + n.id.to_string() + "'");
  };
  EXPECT_EQ(scalar(conn, "SELECT rowid FROM plix_nodes_fts WHERE node_id = '" + fact.id.to_string() + "'"),
            rowid_of(fact));
  EXPECT_EQ(scalar(conn, "SELECT rowid FROM plix_failures_fts WHERE node_id = '" + fail.id.to_string() + "'"),
            rowid_of(fail));

  // Rows as an older writer left them, at rowids of their own.
  ASSERT_TRUE(conn.exec("UPDATE plix_nodes_fts SET rowid = rowid + 1000"));
  ASSERT_TRUE(conn.exec("UPDATE plix_failures_fts SET rowid = rowid + 1000"));
  // Another node's row parked on the fact's slot: it must stay, the fact's row goes elsewhere.
  auto other = add_fact("a1", "tulip bulbs");
  ASSERT_TRUE(conn.exec("UPDATE plix_nodes_fts SET rowid = " + std::to_string(rowid_of(fact)) + " WHERE node_id = '" +
                        other.id.to_string() + "'"));
  for (int round = 0; round < 3; ++round) {
    fact.node_type.get_if<SemanticNode>()->fact = "orchid greenhouse round " + std::to_string(round);
    ASSERT_TRUE(store->write_node(fact));
    ASSERT_TRUE(store->write_node(fail));
    EXPECT_EQ(fts_rows("plix_nodes_fts", fact), 1);
    EXPECT_EQ(fts_rows("plix_nodes_fts", other), 1);
    EXPECT_EQ(fts_rows("plix_nodes_fts", fail), 1);
    EXPECT_EQ(fts_rows("plix_failures_fts", fail), 1);
  }
  EXPECT_EQ(scalar(conn, "SELECT rowid FROM plix_failures_fts WHERE node_id = '" + fail.id.to_string() + "'"),
            rowid_of(fail));
  EXPECT_EQ(facts(*store->search_all_nodes_fts_for_agent("a1", "orchid round", std::nullopt, 10)),
            std::set<std::string>{"orchid greenhouse round 2"});
  EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "tulip", std::nullopt, 10)->size(), 1U);
  EXPECT_EQ(store->search_failures_fts_for_agent("a1", "pump", 10)->size(), 1U);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM plix_nodes_fts"), 3);
}

// Every row of a query, its cells joined with '|', one row a line.
std::string rows_of(kb::SqliteConnection& conn, const std::string& sql) {
  std::string out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    for (int c = 0; c < st->column_count(); ++c) out += std::string(st->column_text_view(c)) + "|";
    out += "\n";
  }
  return out;
}

PlixMemoryNode garden_episode(const std::string& words) {
  std::vector<std::string> tools;
  for (auto w : kestovan::base::utf8::split_whitespace(words)) tools.emplace_back(w);
  return owned(PlixMemoryNode::new_episode(kb::Uuid::v4(), 1700000000, tools, std::nullopt, std::nullopt), "a1");
}

// One turn's batch written with its full-text rows held back ends exactly as the same batch
// written at once: the same rows at the same rowids (fresh ones taken in the same order), so
// searches return the same nodes in the same order; a part that rolled back leaves no row.
TEST(GraphSearchHeldRows, ABatchHeldBackEndsAsTheSameBatchWrittenAtOnce) {
  auto orchid = garden_episode("orchid garden");
  auto tulip = garden_episode("tulip garden");
  auto lily = garden_episode("lily garden");
  lily.edges = {PlixEdge{orchid.id, "about"}};
  auto fern = garden_episode("fern garden");
  auto weed = garden_episode("weed garden");
  auto moss = garden_episode("moss garden");
  auto ivy = garden_episode("ivy garden");
  auto pump = failure_node("a1", "garden pump failed");
  struct Outcome {
    std::string nodes, nodes_fts, failures_fts;
    std::vector<std::string> garden;
  };
  const auto run = [&](const std::filesystem::path& path, bool hold, bool older_rows) {
    Outcome out;
    auto store = open_store(path);
    if (!store) return out;
    auto& c = store->connection();
    EXPECT_TRUE(store->write_node(orchid));
    EXPECT_TRUE(store->write_node(tulip));
    if (older_rows) {
      // Rows as an older writer left them, and the tulip's row parked on the orchid's slot.
      EXPECT_TRUE(c.exec("UPDATE plix_nodes_fts SET rowid = rowid + 1000"));
      EXPECT_TRUE(c.exec("UPDATE plix_nodes_fts SET rowid = (SELECT rowid FROM plix_graph_nodes WHERE id = '" +
                         orchid.id.to_string() + "') WHERE node_id = '" + tulip.id.to_string() + "'"));
    }

    auto tx = kb::SqliteTransaction::begin_immediate(c);
    EXPECT_TRUE(tx);
    std::optional<DeferredFullText> held;
    if (hold) held.emplace(c);
    auto rewritten = orchid;
    rewritten.node_type.get_if<EpisodicNode>()->tools_invoked = {"orchid", "rewritten", "garden"};
    // A new node first, then rewrites of older ones, whose rows sit below it.
    for (const auto* n : {&pump, &rewritten, &tulip}) EXPECT_TRUE(persist_node(c, *n));
    // A trajectory of an episode that is not there: its node was written, then its part undone.
    const std::size_t before = held ? held->held() : 0;
    TrajectoryInput in;
    in.agent_id = "a1";
    in.episode_id = kb::Uuid::v4();
    in.session_id = "zebra";
    EXPECT_FALSE(persist_trajectory_for_episode(*store, in));
    EXPECT_EQ(held ? held->held() : 0U, before);
    // A rewrite of a node that is there already, undone with its part.
    auto undone = tulip;
    undone.node_type.get_if<EpisodicNode>()->tools_invoked = {"tulip", "undone", "garden"};
    EXPECT_FALSE(detail::in_write_scope(c, [&]() -> std::expected<void, std::string> {
      if (auto r = persist_node(c, undone); !r) return r;
      return std::unexpected(std::string("undone by the test"));
    }));
    if (held) {
      DeferredFullText second(c);  // the first keeps the rows
      EXPECT_TRUE(persist_node(c, lily));
      EXPECT_EQ(second.held(), 0U);
    } else {
      EXPECT_TRUE(persist_node(c, lily));
    }
    EXPECT_TRUE(persist_node(c, fern));
    fern.node_type.get_if<EpisodicNode>()->tools_invoked = {"fern", "again", "garden"};
    EXPECT_TRUE(persist_node(c, fern));
    EXPECT_TRUE(persist_node(c, weed));
    EXPECT_TRUE(c.exec("DELETE FROM plix_graph_nodes WHERE id = '" + weed.id.to_string() + "'"));
    // A node written, removed and written again: its first held row names a rowid that the
    // next node took meanwhile, and the node's row is at another one.
    if (!older_rows) {
      EXPECT_TRUE(persist_node(c, moss));
      EXPECT_TRUE(c.exec("DELETE FROM plix_graph_nodes WHERE id = '" + moss.id.to_string() + "'"));
      EXPECT_TRUE(persist_node(c, ivy));
      EXPECT_TRUE(persist_node(c, moss));
    }
    if (held) {
      EXPECT_TRUE(store->search_all_nodes_fts_for_agent("a1", "lily", std::nullopt, 10)->empty());
      held->flush();
    }
    EXPECT_TRUE(tx && tx->commit());

    out.nodes = rows_of(c, "SELECT rowid, id FROM plix_graph_nodes ORDER BY rowid");
    out.nodes_fts = rows_of(c, "SELECT rowid, node_id, agent_id, body FROM plix_nodes_fts ORDER BY rowid");
    out.failures_fts = rows_of(c, "SELECT rowid, node_id, body FROM plix_failures_fts ORDER BY rowid");
    const auto garden = store->search_all_nodes_fts_for_agent("a1", "garden", std::nullopt, 50);
    EXPECT_TRUE(garden);
    if (garden)
      for (const auto& n : *garden) out.garden.push_back(n.id.to_string());
    EXPECT_TRUE(store->search_all_nodes_fts_for_agent("a1", "zebra", std::nullopt, 10)->empty());
    EXPECT_TRUE(store->search_all_nodes_fts_for_agent("a1", "weed", std::nullopt, 10)->empty());
    EXPECT_TRUE(store->search_all_nodes_fts_for_agent("a1", "undone", std::nullopt, 10)->empty());
    EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "fern again", std::nullopt, 10)->size(), 1U);
    EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "moss", std::nullopt, 10)->size(), older_rows ? 0U : 1U);
    EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "ivy", std::nullopt, 10)->size(), older_rows ? 0U : 1U);
    EXPECT_EQ(store->search_failures_fts_for_agent("a1", "pump", 10)->size(), 1U);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_nodes_fts WHERE node_id NOT IN (SELECT id FROM plix_graph_nodes)"),
              0);
    EXPECT_TRUE(c.exec("INSERT INTO plix_nodes_fts(plix_nodes_fts) VALUES('integrity-check')"));
    return out;
  };
  for (const bool older_rows : {true, false}) {
    SCOPED_TRACE(older_rows ? "rows left by an older writer" : "rows at their nodes' rowids");
    // Each node's payload names its id, so both files get the same nodes, written anew.
    fern.node_type.get_if<EpisodicNode>()->tools_invoked = {"fern", "garden"};
    kestovan::test::TempDir dir;
    const Outcome at_once = run(dir / "at_once.db", false, older_rows);
    fern.node_type.get_if<EpisodicNode>()->tools_invoked = {"fern", "garden"};
    const Outcome held_back = run(dir / "held_back.db", true, older_rows);
    EXPECT_EQ(held_back.nodes, at_once.nodes);
    EXPECT_EQ(held_back.nodes_fts, at_once.nodes_fts);
    EXPECT_EQ(held_back.failures_fts, at_once.failures_fts);
    EXPECT_EQ(held_back.garden, at_once.garden);
    // orchid, tulip, lily, fern, the pump's failure (its payload says garden too), moss and ivy
    EXPECT_EQ(at_once.garden.size(), older_rows ? 5U : 7U);
  }
}

}  // namespace
}  // namespace plix::memory
