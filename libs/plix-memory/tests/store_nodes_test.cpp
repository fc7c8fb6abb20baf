#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixtures.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/memory/store.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "support/temp_dir.hpp"

namespace plix::memory {
namespace {

using namespace fixtures;

class GraphNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(dir / "plix_memory.db");
    ASSERT_TRUE(store);
  }
  std::string row(const PlixMemoryNode& n, const std::string& column) {
    return text_of(store->connection(),
                   "SELECT " + column + " FROM plix_graph_nodes WHERE id = '" + n.id.to_string() + "'");
  }
  std::string body(const PlixMemoryNode& n, const char* table = "plix_nodes_fts") {
    return text_of(store->connection(),
                   std::string("SELECT body FROM ") + table + " WHERE node_id = '" + n.id.to_string() + "'");
  }
  kestovan::test::TempDir dir;
  std::unique_ptr<SqliteGraphStore> store;
};

struct KindCase {
  std::string kind;
  PlixMemoryNode node;
  std::string timestamp;  // "now" for kinds stamped at write time
  std::string mission_id;
  std::string feature_id;
  std::string fts_body;  // "payload" when the body is the node's JSON
};

TEST_F(GraphNodes, EveryKindWritesItsRowColumnsAndSearchBody) {
  const auto ep = episode_node("a1", 1700000001);
  std::vector<KindCase> cases = {
      {"episode", ep, "1700000001", "<null>", "<null>", "payload"},
      {"semantic", fact_node("a1", "fact"), "now", "<null>", "<null>", "payload"},
      {"procedural", owned(PlixMemoryNode::new_pattern("p", {1, 2}), "a1"), "now", "<null>", "<null>", "payload"},
      {"persona", owned(PlixMemoryNode::new_persona("curious", 0.5F, {}), "a1"), "now", "<null>", "<null>", "payload"},
      {"runtime_state", runtime_state_node("a1", 1700000002), "1700000002", "<null>", "<null>", "payload"},
      {"trajectory", trajectory_node("a1", ep.id, 1700000003), "1700000003", "<null>", "<null>", "payload"},
      {"failure", failure_node("a1", "boom"), "1700000100", "<null>", "<null>", "payload"},
      {"mission", mission_node("a1", mission_record("m-1", contracts::MissionState::OrchestratorTurn)), "1700000000",
       "m-1", "<null>", R"(m-1 Ship the thing OrchestratorTurn ["m1", "m2"])"},
      {"feature", feature_node("a1", "f-1", contracts::FeatureStatus::InProgress), "now", "<null>", "f-1",
       R"(f-1 Build the parser InProgress rust ["src/a.rs", "src/b \"q\".rs"] ["f0"])"},
      {"assertion", assertion_node("a1", "as-1"), "now", "<null>", "<null>",
       R"(as-1 Parser accepts input Passed [ShellCommand { cmd: "cargo test", expected_exit_code: 0 }])"},
      {"handoff", handoff_node("a1", "f-1"), "now", "<null>", "<null>",
       R"(f-1 worker Parser done the lexer error recovery ["flaky tokenizer"])"},
      {"extension", extension_node("a1"), "now", "<null>", "<null>", "payload"},
  };
  ASSERT_EQ(cases.size(), 12U);
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.node.project_id = "  p1  ";
    const auto before = kb::Timestamp::now().unix_seconds();
    ASSERT_TRUE(store->write_node(c.node));
    const auto after = kb::Timestamp::now().unix_seconds();
    EXPECT_EQ(row(c.node, "node_type"), c.kind);
    if (c.timestamp == "now") {
      const auto ts = std::stoll(row(c.node, "timestamp"));
      EXPECT_GE(ts, before);
      EXPECT_LE(ts, after);
    } else {
      EXPECT_EQ(row(c.node, "timestamp"), c.timestamp);
    }
    EXPECT_EQ(row(c.node, "project_id"), "p1");
    EXPECT_EQ(row(c.node, "mission_id"), c.mission_id);
    EXPECT_EQ(row(c.node, "feature_id"), c.feature_id);
    EXPECT_EQ(body(c.node), c.fts_body == "payload" ? row(c.node, "payload") : c.fts_body);
    EXPECT_EQ(
        text_of(store->connection(), "SELECT agent_id || '/' || project_id FROM plix_nodes_fts WHERE node_id = '" +
                                         c.node.id.to_string() + "'"),
        "a1/p1");
    auto back = store->read_node(c.node.id);
    ASSERT_TRUE(back && *back);
    auto expected = c.node;
    expected.project_id = "p1";
    EXPECT_EQ(**back, expected);
  }
  EXPECT_EQ(body(cases[6].node, "plix_failures_fts"), "tool_runner:error shell mcp exec boom");
  EXPECT_EQ(scalar(store->connection(), "SELECT COUNT(*) FROM plix_failures_fts"), 1);
}

TEST_F(GraphNodes, ProjectAndAgentEdgeCases) {
  auto blank_project = fact_node("a1", "x");
  blank_project.project_id = " \t ";
  auto no_agent = failure_node("  ", "quiet failure");
  ASSERT_TRUE(store->write_node(blank_project));
  ASSERT_TRUE(store->write_node(no_agent));
  EXPECT_EQ(row(blank_project, "project_id"), "<null>");
  EXPECT_EQ(body(no_agent), "<null>");  // no agent: no all-nodes row
  EXPECT_EQ(body(no_agent, "plix_failures_fts"), "tool_runner:error shell mcp exec quiet failure");
}

TEST_F(GraphNodes, LongBodiesAreCutOnACharacterBoundary) {
  // More characters than the cap, and more bytes than the cap in fewer characters.
  for (int chars : {400010, 200100}) {
    std::string fact;
    for (int i = 0; i < chars; ++i) fact += "\xC3\xA9";  // é, two bytes each
    auto n = fact_node("a1", fact);
    ASSERT_TRUE(store->write_node(n));
    const auto b = body(n);
    const auto payload = row(n, "payload");
    EXPECT_EQ(kb::utf8::char_count(b), std::min(kb::utf8::char_count(payload), kFtsBodyMaxChars)) << chars;
    EXPECT_TRUE(kb::utf8::is_valid(b));
    EXPECT_EQ(b, std::string(kb::utf8::take_chars(payload, kFtsBodyMaxChars))) << chars;
  }
}

TEST_F(GraphNodes, ARewriteKeepsEveryEdgeAndTrajectoryRowPointingAtTheNode) {
  auto ep = episode_node("a1", 100);
  auto fact = fact_node("a1", "depends on the episode");
  ASSERT_TRUE(store->write_node(ep));
  fact.edges = {PlixEdge{ep.id, "about"}};
  ASSERT_TRUE(store->write_node(fact));
  TrajectoryInput in;
  in.agent_id = "a1";
  in.episode_id = ep.id;
  in.session_id = "s";
  ASSERT_TRUE(persist_trajectory_for_episode(*store, in));
  auto mission = mission_node("a1", mission_record("m", contracts::MissionState::Running));
  auto feature = feature_node("a1", "f");
  ASSERT_TRUE(store->write_node(mission));
  ASSERT_TRUE(store->write_node(feature));
  ASSERT_TRUE(store->insert_graph_edge_checked(mission.id, feature.id, "HAS_FEATURE"));

  ep.node_type.get_if<EpisodicNode>()->tool_calls = {"write_file"};
  ASSERT_TRUE(store->write_node(ep));
  feature.node_type.get_if<FeaturePayload>()->feature.status = contracts::FeatureStatus::Completed;
  ASSERT_TRUE(store->write_node(feature));

  auto& c = store->connection();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_edges"), 3);  // about, trajectory_of, HAS_FEATURE
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_trajectories"), 1);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_nodes_fts WHERE node_id = '" + ep.id.to_string() + "'"), 1);
  EXPECT_NE(row(ep, "payload").find("write_file"), std::string::npos);
  auto features = store->walk_edges(mission.id, "HAS_FEATURE");
  ASSERT_TRUE(features);
  ASSERT_EQ(features->size(), 1U);
  EXPECT_EQ(features->front().node_type.get_if<FeaturePayload>()->feature.status, contracts::FeatureStatus::Completed);
}

// The write of a node whose edge fails, alone, without a savepoint outside a transaction, and
// without one inside the caller's transaction that is then undone: nothing of it stays.
TEST_F(GraphNodes, AFailingEdgeLeavesNothingOfTheWrite) {
  auto target = fact_node("a1", "exists");
  ASSERT_TRUE(store->write_node(target));
  auto& c = store->connection();
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    auto n = fact_node("a1", "points nowhere");
    n.edges = {PlixEdge{target.id, "ok"}, PlixEdge{kb::Uuid::v4(), "dangling"}};
    std::expected<void, std::string> r;
    if (way == 0) r = store->write_node(n);
    if (way == 1) r = persist_node_in_scope(c, n);
    if (way == 2) {
      auto tx = kb::SqliteTransaction::begin_immediate(c);
      ASSERT_TRUE(tx);
      r = persist_node_in_scope(c, n);
      // The node row went in before the edge failed; the caller's undo takes it.
      EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_nodes WHERE id = '" + n.id.to_string() + "'"), 1);
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("FOREIGN KEY constraint failed"), std::string::npos) << r.error();
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_nodes WHERE id = '" + n.id.to_string() + "'"), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_edges"), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_nodes_fts WHERE node_id = '" + n.id.to_string() + "'"), 0);
    EXPECT_FALSE(c.in_transaction());
  }
}

// The newest-episodes window walks the time index: the same rows in the same order as the
// plain statement the planner sorts, with several episodes in one second, other kinds between
// them, rows older than the window and a limit that cuts inside a second.
TEST_F(GraphNodes, NewestEpisodesComeAsThePlainSortedStatementGivesThem) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store->write_node(episode_node("a1", 100 + (i * 7) % 13)));
    if (i % 3 == 0) {
      ASSERT_TRUE(store->write_node(fact_node("a1", "fact " + std::to_string(i))));
    }
  }
  auto& c = store->connection();
  const std::vector<std::pair<std::int64_t, std::int64_t>> windows = {{0, 100}, {105, 100}, {0, 17}, {110, 5}, {200, 10}};
  for (const auto& [since, limit] : windows) {
    auto plain = c.prepare(
        "SELECT payload FROM plix_graph_nodes WHERE node_type = 'episode' AND timestamp >= ?1 "
        "ORDER BY timestamp DESC LIMIT ?2");
    ASSERT_TRUE(plain);
    (void)plain->bind_int64(1, since);
    (void)plain->bind_int64(2, limit);
    std::vector<std::string> want;
    while (plain->step().value_or(false)) want.emplace_back(plain->column_text_view(0));
    auto heads = store->query_episode_heads_since(since, limit);
    auto nodes = store->query_episodes_since(since, limit);
    ASSERT_TRUE(heads && nodes);
    std::vector<std::string> got;
    for (const auto& h : *heads) got.push_back(*h.payload);
    EXPECT_EQ(got, want) << since << " " << limit;
    ASSERT_EQ(nodes->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(node_from_json(want[i])->id, (*nodes)[i].id) << i;

    // The newest one: of its second, the last written.
    auto last = c.prepare(
        "SELECT id FROM plix_graph_nodes WHERE node_type = 'episode' AND timestamp >= ?1 "
        "ORDER BY timestamp DESC, rowid DESC LIMIT 1");
    ASSERT_TRUE(last);
    (void)last->bind_int64(1, since);
    std::optional<std::string> want_newest;
    if (last->step().value_or(false)) want_newest = std::string(last->column_text_view(0));
    auto newest = store->newest_episode_id_since(since);
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest ? std::optional<std::string>((*newest)->to_string()) : std::nullopt, want_newest) << since;
  }
}

// The episode heads remember each row's ids beside its payload: an episode rewritten in place
// (same row) with another turn or conversation is read with the new ids at the next query, and a
// row the memory has not seen (another database, same rowid) is not mistaken for the first.
TEST_F(GraphNodes, EpisodeHeadsFollowARowRewrittenInPlace) {
  auto ep = episode_node("a1", 100);
  auto& e = *ep.node_type.get_if<EpisodicNode>();
  for (const char* conversation : {"c1", "c2", "", "c1"}) {
    e.conversation_id = conversation;
    e.turn_id = kb::Uuid::v4();
    ASSERT_TRUE(store->write_node(ep));
    for (int again = 0; again < 2; ++again) {
      auto heads = store->query_episode_heads_since(0, 10);
      ASSERT_TRUE(heads);
      ASSERT_EQ(heads->size(), 1U);
      EXPECT_EQ(heads->front().conversation_id, conversation);
      EXPECT_EQ(heads->front().turn_id, e.turn_id.to_string());
      EXPECT_EQ(*heads->front().payload, row(ep, "payload"));
    }
  }
  // Rewritten through another connection to the same file, the row is read as it now stands.
  auto second = open_store(dir / "plix_memory.db");
  ASSERT_TRUE(second);
  e.conversation_id = "from another connection";
  ASSERT_TRUE(second->write_node(ep));
  auto fresh = store->query_episode_heads_since(0, 10);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1U);
  EXPECT_EQ(fresh->front().conversation_id, "from another connection");
  EXPECT_EQ(*fresh->front().payload, row(ep, "payload"));

  // Changed by plain SQL on the store's own connection, and by a write that is rolled back: the
  // heads show the row as it stands each time.
  auto heads_now = [&] {
    auto h = store->query_episode_heads_since(0, 10);
    EXPECT_TRUE(h);
    EXPECT_EQ(h ? h->size() : 0U, 1U);
    EXPECT_EQ(h && !h->empty() ? *h->front().payload : std::string(), row(ep, "payload"));
    return h && !h->empty() ? h->front().conversation_id : std::string("<none>");
  };
  ASSERT_TRUE(store->connection().exec("UPDATE plix_graph_nodes SET payload = json_set(payload, "
                                       "'$.node_type.conversation_id', 'by sql') WHERE id = '" +
                                       ep.id.to_string() + "'"));
  EXPECT_EQ(heads_now(), "by sql");
  ASSERT_TRUE(store->connection().exec("BEGIN"));
  e.conversation_id = "rolled back";
  ASSERT_TRUE(store->write_node(ep));
  EXPECT_EQ(heads_now(), "rolled back");
  ASSERT_TRUE(store->connection().exec("ROLLBACK"));
  EXPECT_EQ(heads_now(), "by sql");
  ASSERT_TRUE(store->connection().exec("BEGIN"));
  ASSERT_TRUE(store->write_node(ep));
  ASSERT_TRUE(store->connection().exec("ROLLBACK"));
  EXPECT_EQ(heads_now(), "by sql");

  // Inside a read snapshot the heads are the snapshot's own, whatever another connection
  // commits meanwhile; the next read after it sees the rewrite.
  {
    ReadSnapshot snapshot(*store);
    EXPECT_EQ(heads_now(), "by sql");
    e.conversation_id = "while reading";
    ASSERT_TRUE(second->write_node(ep));
    EXPECT_EQ(heads_now(), "by sql");
  }
  EXPECT_EQ(heads_now(), "while reading");

  kestovan::test::TempDir other_dir;
  auto other = open_store(other_dir / "other.db");
  ASSERT_TRUE(other);
  auto stranger = episode_node("a2", 100);
  stranger.node_type.get_if<EpisodicNode>()->conversation_id = "elsewhere";
  ASSERT_TRUE(other->write_node(stranger));
  auto heads = other->query_episode_heads_since(0, 10);
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 1U);
  EXPECT_EQ(heads->front().conversation_id, "elsewhere");
  EXPECT_EQ(heads->front().turn_id, stranger.node_type.get_if<EpisodicNode>()->turn_id.to_string());
}

// Reads remember decoded payloads by their text: a row rewritten between reads is read as it
// now stands, through every read path, and equals a fresh decoding of the stored text.
TEST_F(GraphNodes, RememberedDecodingsFollowEachRewrite) {
  auto fact = fact_node("a1", "the build uses presets");
  for (std::uint32_t round = 0; round < 4; ++round) {
    fact.node_type.get_if<SemanticNode>()->reference_count = round;
    ASSERT_TRUE(store->write_node(fact));
    for (int again = 0; again < 2; ++again) {
      auto one = store->read_node(fact.id);
      ASSERT_TRUE(one && *one);
      EXPECT_EQ((*one)->node_type.get_if<SemanticNode>()->reference_count, round);
      EXPECT_EQ(node_to_json(**one), node_to_json(*node_from_json(row(fact, "payload"))));
      auto all = store->query_nodes_by_type_since("semantic", 0, 10);
      ASSERT_TRUE(all);
      ASSERT_EQ(all->size(), 1U);
      EXPECT_EQ(all->front().node_type.get_if<SemanticNode>()->reference_count, round);
    }
  }
}

TEST_F(GraphNodes, ReadsAndLookups) {
  EXPECT_FALSE(store->read_node(kb::Uuid::v4()).value());
  for (std::int64_t ts : {10, 30, 20}) ASSERT_TRUE(store->write_node(episode_node("a1", ts)));
  auto eps = store->query_episodes_since(15, 10);
  ASSERT_TRUE(eps);
  ASSERT_EQ(eps->size(), 2U);
  EXPECT_EQ(eps->front().node_type.get_if<EpisodicNode>()->timestamp, 30);
  EXPECT_EQ(store->query_episodes_since(0, 0)->size(), 0U);
  EXPECT_EQ(store->find_by_type("episode")->size(), 3U);

  // Two runtime-state writes leave one node stamped with the second state's time.
  ASSERT_TRUE(
      store->write_runtime_state(runtime_state_node("a1", 5).node_type.get_if<RuntimeStatePayload>()->runtime_state));
  auto second = runtime_state_node("a1", 9).node_type.get_if<RuntimeStatePayload>()->runtime_state;
  ASSERT_TRUE(store->write_runtime_state(second));
  EXPECT_EQ(scalar(store->connection(), "SELECT COUNT(*) FROM plix_graph_nodes WHERE node_type='runtime_state'"), 1);
  EXPECT_EQ(scalar(store->connection(), "SELECT timestamp FROM plix_graph_nodes WHERE node_type='runtime_state'"), 9);
  EXPECT_EQ(store->read_runtime_state("a1").value(), std::optional<RuntimeStateNode>(second));
  EXPECT_FALSE(store->read_runtime_state("nobody").value());

  const auto a = kb::Uuid::v4();
  const auto b = kb::Uuid::v4();
  auto r = store->insert_graph_edge_checked(a, b, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "insert_graph_edge_checked: missing source node row " + a.to_string());
  auto existing = fact_node("a1", "here");
  ASSERT_TRUE(store->write_node(existing));
  r = store->insert_graph_edge_checked(existing.id, b, "x");
  EXPECT_EQ(r.error(), "insert_graph_edge_checked: missing target node row " + b.to_string());
}

TEST_F(GraphNodes, WalksSkipMissingTargetsAndFailOnIdsThatAreNotUuids) {
  auto from = fact_node("a1", "from");
  auto to = fact_node("a1", "to");
  ASSERT_TRUE(store->write_node(from));
  ASSERT_TRUE(store->write_node(to));
  ASSERT_TRUE(store->insert_graph_edge_checked(from.id, to.id, "l"));
  auto& c = store->connection();
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(c.exec("INSERT INTO plix_graph_edges (from_id, to_id, label) VALUES ('" + from.id.to_string() + "', '" +
                     kb::Uuid::v4().to_string() + "', 'l')"));
  auto found = store->walk_edges(from.id, "l");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ(found->front().id, to.id);
  EXPECT_EQ(store->walk_edges_to(to.id, "l")->front().id, from.id);
  ASSERT_TRUE(c.exec("INSERT INTO plix_graph_edges (from_id, to_id, label) VALUES ('" + from.id.to_string() +
                     "', 'not-a-uuid', 'l')"));
  EXPECT_FALSE(store->walk_edges(from.id, "l"));
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys = ON"));
}

TEST_F(GraphNodes, ACorruptPayloadFailsTheWholeRead) {
  ASSERT_TRUE(store->write_node(episode_node("a1", 1)));
  ASSERT_TRUE(store->connection().exec(
      "INSERT INTO plix_graph_nodes (id, node_type, payload, timestamp) VALUES ('x', 'episode', '{', 2)"));
  EXPECT_FALSE(store->find_by_type("episode"));
  EXPECT_FALSE(store->query_episodes_since(0, 10));
}

}  // namespace
}  // namespace plix::memory
