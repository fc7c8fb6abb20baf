#include "plix/memory/graph_query.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "graph_fixtures.hpp"
#include "plix/memory/mission_query.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "support/temp_dir.hpp"

namespace plix::memory {
namespace {

using namespace fixtures;

class StoreQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(dir / "plix_memory.db");
    ASSERT_TRUE(store);
  }
  void write(const PlixMemoryNode& n) { ASSERT_TRUE(store->write_node(n)); }
  void edge(const PlixMemoryNode& from, const PlixMemoryNode& to, const char* label) {
    ASSERT_TRUE(store->insert_graph_edge_checked(from.id, to.id, label));
  }
  kestovan::test::TempDir dir;
  std::unique_ptr<SqliteGraphStore> store;
};

// ---- typed queries ----

TEST_F(StoreQueries, AgentFilterAndRetiredPatches) {
  auto persona = owned(PlixMemoryNode::new_persona("kind", 0.5F, {}), "a1");
  write(persona);
  auto& c = store->connection();
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET payload = json_remove(payload, '$.agent_id')"));
  EXPECT_EQ(GraphQuery(*store, "a1").persona_nodes()->size(), 0U);
  EXPECT_EQ(GraphQuery(*store, "").persona_nodes()->size(), 1U);

  const std::vector<std::pair<std::string, bool>> retired = {{"false", true},  {"0", true},       {"null", true},
                                                             {"absent", true}, {"'false'", true}, {"true", false},
                                                             {"1", false},     {"'true'", false}};
  std::set<std::string> active_expected;
  for (const auto& [value, active] : retired) {
    auto n = owned(PlixMemoryNode::new_pattern("p " + value, {}), "a1");
    write(n);
    const std::string id = n.id.to_string();
    if (value == "absent") {
      ASSERT_TRUE(c.exec(
          "UPDATE plix_graph_nodes SET payload = json_remove(payload, '$.node_type.retired') WHERE id='" + id + "'"));
    } else {
      const std::string v = value == "false" ? "json('false')" : value == "true" ? "json('true')" : value;
      ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET payload = json_set(payload, '$.node_type.retired', " + v +
                         ") WHERE id='" + id + "'"));
    }
    if (active) active_expected.insert(id);
  }
  // The raw forms above do not all read back as nodes; check the filter on the ids it keeps.
  auto st = c.prepare(
      "SELECT id FROM plix_graph_nodes WHERE node_type = 'procedural' AND COALESCE(json_extract(payload, "
      "'$.agent_id'), '') = 'a1' AND (json_extract(payload, '$.node_type.retired') IS NULL OR json_extract(payload, "
      "'$.node_type.retired') = 0 OR CAST(json_extract(payload, '$.node_type.retired') AS TEXT) = 'false')");
  std::set<std::string> got;
  while (*st->step()) got.insert(std::string(st->column_text_view(0)));
  EXPECT_EQ(got, active_expected);
}

TEST_F(StoreQueries, ActivePatchesReadTheNodesThatAreNotRetired) {
  auto active = owned(PlixMemoryNode::new_pattern("on", {}), "a1");
  auto retired = owned(PlixMemoryNode::new_pattern("off", {}), "a1");
  retired.node_type.get_if<ProceduralNode>()->retired = true;
  write(active);
  write(retired);
  auto r = GraphQuery(*store, "a1").active_patches();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1U);
  EXPECT_EQ(r->front().id, active.id);
}

TEST_F(StoreQueries, FactsEpisodesTagsAndNeighbours) {
  auto f1 = fact_node("a1", "one");
  auto f2 = fact_node("a1", "two");
  f1.node_type.get_if<SemanticNode>()->tags = {"deploy"};
  f2.node_type.get_if<SemanticNode>()->tags = {"deploy"};
  write(f1);
  write(f2);
  auto& c = store->connection();
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 77 WHERE node_type = 'semantic'"));
  GraphQuery q(*store, "a1");
  auto facts = q.semantic_nodes();
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->size(), 2U);
  EXPECT_EQ(facts->front().timestamp, 77);
  EXPECT_FALSE(*q.latest_semantic_with_tag("Deploy"));
  auto latest = q.latest_semantic_with_tag("deploy");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, std::max(f1.id.to_string(), f2.id.to_string()) == f1.id.to_string() ? f1.id : f2.id);

  for (std::int64_t ts : {1, 3, 2}) write(episode_node("a1", ts));
  write(episode_node("a2", 9));
  EXPECT_EQ(q.recent_episodes(0)->size(), 0U);
  EXPECT_EQ(q.recent_episodes(-1)->size(), 3U);
  EXPECT_EQ(q.recent_episodes(2)->front().node_type.get_if<EpisodicNode>()->timestamp, 3);

  edge(f1, f2, "rel");
  auto n = q.neighbors(f1.id, "rel");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 1U);
  ASSERT_TRUE(
      c.exec("INSERT INTO plix_graph_nodes (id, node_type, payload, timestamp) VALUES ('bad', 'semantic', "
             "'{\"agent_id\":\"a1\"}', 1)"));
  EXPECT_FALSE(q.semantic_nodes());
}

TEST_F(StoreQueries, TaskScopedEpisodes) {
  auto ep = [&](const std::string& agent, const std::string& conversation, std::vector<std::string> tags,
                std::int64_t ts) {
    auto n = episode_node(agent, ts);
    auto* e = n.node_type.get_if<EpisodicNode>();
    e->conversation_id = conversation;
    e->tags = std::move(tags);
    write(n);
    return *e;
  };
  for (int i = 0; i < 7; ++i) ep("a1", "conv", {}, 100 + i);
  for (int i = 0; i < 3; ++i) ep("a1", "other", {"t"}, 10 + i);
  auto five = recall_task_scoped_episodes(*store, "a1", std::string_view("conv"), {"t"}, 5);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5U);
  EXPECT_EQ(five->front().timestamp, 106);
  EXPECT_EQ(five->back().timestamp, 102);
  EXPECT_EQ(recall_task_scoped_episodes(*store, "a1", std::string_view(""), {"t"}, 10)->size(), 3U);
  EXPECT_EQ(recall_task_scoped_episodes(*store, "a1", std::string_view("conv"), {}, 10)->size(), 7U);
  EXPECT_EQ(recall_task_scoped_episodes(*store, "a1", std::nullopt, {}, 10)->size(), 0U);
  // No agent: shared with every agent of the conversation.
  ep("", "conv", {}, 200);
  EXPECT_EQ(recall_task_scoped_episodes(*store, "zz", std::string_view("conv"), {}, 10)->size(), 1U);
}

TEST_F(StoreQueries, TaskScopedEpisodesSkipRepeatedTurns) {
  auto conv1 = episode_node("a1", 50);
  conv1.node_type.get_if<EpisodicNode>()->conversation_id = "c";
  auto conv2 = episode_node("a1", 51);
  conv2.node_type.get_if<EpisodicNode>()->conversation_id = "c";
  write(conv1);
  write(conv2);
  for (int i = 0; i < 3; ++i) {
    auto t = episode_node("a1", 10 + i);
    t.node_type.get_if<EpisodicNode>()->tags = {"tag"};
    if (i == 0) t.node_type.get_if<EpisodicNode>()->turn_id = conv1.node_type.get_if<EpisodicNode>()->turn_id;
    write(t);
  }
  EXPECT_EQ(recall_task_scoped_episodes(*store, "a1", std::string_view("c"), {"tag"}, 10)->size(), 4U);
}

// The selection as it was made from every episode decoded, for comparison.
std::vector<EpisodicNode> task_scoped_from_whole_history(SqliteGraphStore& store, std::string_view agent,
                                                         std::string_view conversation,
                                                         const std::vector<std::string>& tags, std::size_t limit) {
  auto nodes = store.find_by_type("episode");
  EXPECT_TRUE(nodes);
  std::vector<const EpisodicNode*> conv, tagged;
  for (const auto& n : *nodes) {
    const auto* e = n.node_type.get_if<EpisodicNode>();
    if (!(n.agent_id.empty() || n.agent_id == agent)) continue;
    if (!conversation.empty() && e->conversation_id == conversation) {
      conv.push_back(e);
    } else if (std::any_of(e->tags.begin(), e->tags.end(), [&](const std::string& t) {
                 return std::find(tags.begin(), tags.end(), t) != tags.end();
               })) {
      tagged.push_back(e);
    }
  }
  auto newest = [](const EpisodicNode* a, const EpisodicNode* b) { return a->timestamp > b->timestamp; };
  std::stable_sort(conv.begin(), conv.end(), newest);
  std::stable_sort(tagged.begin(), tagged.end(), newest);
  std::vector<const EpisodicNode*> picked = conv;
  for (const auto* e : tagged)
    if (picked.size() < limit &&
        std::none_of(picked.begin(), picked.end(), [&](const EpisodicNode* p) { return p->turn_id == e->turn_id; }))
      picked.push_back(e);
  if (picked.size() > limit) picked.resize(limit);
  std::vector<EpisodicNode> out;
  for (const auto* e : picked) out.push_back(*e);
  return out;
}

// Only the episodes that can match are read; the picks are the same as from the whole history,
// in the same order, over ties of one second, repeated turns, other agents and odd tags.
TEST_F(StoreQueries, TaskScopedEpisodesPickAsFromTheWholeHistory) {
  std::vector<kestovan::base::Uuid> turns;
  for (int i = 0; i < 400; ++i) {
    auto n = episode_node(i % 19 == 3 ? "other" : (i % 23 == 5 ? "" : "a1"), 1000 - i / 4);
    auto* e = n.node_type.get_if<EpisodicNode>();
    if (i % 9 == 1) e->conversation_id = "conv";
    if (i % 31 == 7) e->conversation_id = "conv-2";
    if (i % 5 == 0) e->tags = {"t"};
    if (i % 7 == 2) e->tags = {"u", "it's \"quoted\""};
    if (i % 29 == 4 && !turns.empty()) e->turn_id = turns[static_cast<std::size_t>(i) / 3];  // a repeated turn
    turns.push_back(e->turn_id);
    write(n);
  }
  struct Case {
    const char* conversation;
    std::vector<std::string> tags;
    std::size_t limit;
  };
  const Case cases[] = {
      {"conv", {"t"}, 16},  {"conv", {"t"}, 80},       {"conv", {}, 500},
      {"", {"t", "u"}, 16}, {"", {"it's \"quoted\""}, 300}, {"conv-2", {"nothing"}, 16},
      {"missing", {}, 8},   {"", {}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.conversation) + " " + std::to_string(c.limit));
    auto got = recall_task_scoped_episodes(*store, "a1", std::string_view(c.conversation), c.tags, c.limit);
    ASSERT_TRUE(got) << got.error();
    const auto want = task_scoped_from_whole_history(*store, "a1", c.conversation, c.tags, c.limit);
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].turn_id, want[i].turn_id) << i;
      EXPECT_EQ((*got)[i].timestamp, want[i].timestamp) << i;
    }
  }
}

// ---- mission queries ----

TEST_F(StoreQueries, MissionSubgraphAndActiveMissions) {
  using contracts::MissionState;
  auto theirs = mission_node("other", mission_record("m1", MissionState::Running, "theirs"));
  auto shared = mission_node("", mission_record("m1", MissionState::Running, "shared"));
  write(theirs);
  write(shared);
  auto g = mission_subgraph(*store, "a1", "m1");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->mission_node_id, shared.id);
  EXPECT_EQ(mission_subgraph(*store, "a1", "M1").error(), "mission not found: M1");

  auto f1 = feature_node("a1", "f1");
  auto f2 = feature_node("a1", "f2");
  auto as = assertion_node("a1", "as1");
  auto h = handoff_node("a1", "f1");
  for (const auto& n : {f1, f2, as, h}) write(n);
  edge(shared, f1, "HAS_FEATURE");
  edge(shared, f2, "HAS_FEATURE");
  edge(shared, as, "HAS_FEATURE");  // wrong kind: not a feature, but handoffs are looked for from it
  edge(shared, as, "HAS_ASSERTION");
  edge(f1, h, "HANDED_OFF_BY");
  edge(f2, h, "HANDED_OFF_BY");
  g = mission_subgraph(*store, "a1", "m1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->features.size(), 2U);
  EXPECT_EQ(g->assertions.size(), 1U);
  EXPECT_EQ(g->handoffs.size(), 1U);
  EXPECT_TRUE(g->edges.empty());

  // Progress: episodes since a time linked to the mission's features.
  auto old_ep = episode_node("a1", 10);
  auto new_ep = episode_node("a1", 1000);
  write(old_ep);
  write(new_ep);
  edge(old_ep, f1, "PROGRESS_FOR");
  edge(new_ep, f1, "PROGRESS_FOR");
  edge(new_ep, f2, "PROGRESS_FOR");
  edge(new_ep, as, "PROGRESS_FOR");
  EXPECT_EQ(*count_progress_events_since(*store, "a1", "m1", 500), 2U);
  EXPECT_EQ(*count_progress_events_since(*store, "a1", "m1", 0), 3U);
  write(mission_node("a1", mission_record("bare", MissionState::Running)));
  EXPECT_EQ(*count_progress_events_since(*store, "a1", "bare", 0), 0U);

  const std::string long_objective(161, 'o');
  write(mission_node("a1", mission_record("mission-10", MissionState::Paused, "line one\r\n\n  line two  ")));
  write(mission_node("a1", mission_record("mission-2", MissionState::AwaitingInput, long_objective)));
  write(mission_node("a1", mission_record("done", MissionState::Completed)));
  write(mission_node("a1", mission_record("gone", MissionState::Cancelled)));
  auto active = find_active_missions(*store, "a1");
  ASSERT_TRUE(active);
  std::vector<std::string> ids;
  for (const auto& s : *active) ids.push_back(s.mission_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bare", "m1", "mission-10", "mission-2"}));
  EXPECT_EQ((*active)[2].objective_preview, "line one line two");
  EXPECT_EQ((*active)[3].objective_preview, std::string(160, 'o') + "\u2026");
  EXPECT_EQ((*active)[3].milestone_count, 2U);
  EXPECT_EQ(
      mission_summary_to_json((*active)[2]).dump(),
      R"({"mission_id":"mission-10","state":"paused","objective_preview":"line one line two","milestone_count":2})");
  auto with_progress = (*active)[2];
  with_progress.progress = MissionProgressSummary{1, 2, 3, 4, 50};
  EXPECT_EQ(
      mission_summary_to_json(with_progress)["progress"].dump(),
      R"({"outcome_pct":50,"features_completed":1,"features_total":2,"assertions_passed":3,"assertions_total":4})");
  // A shared mission is listed for every agent.
  EXPECT_EQ(find_active_missions(*store, "zz")->size(), 1U);
}

// ---- trajectories ----

TEST(TrajectorySwitch, EnvironmentValues) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true},    {"1", true},      {"yes", true}, {"enabled", true},
      {" Off ", false},     {"NO", false}, {"False", false}, {"0", false}};
  for (const auto& [value, on] : cases) {
    kestovan::test::EnvGuard env("PLIX_TRAJECTORY_ENABLED", value);
    EXPECT_EQ(trajectory_env_enabled(), on) << value.value_or("<unset>");
  }
}

TEST_F(StoreQueries, RecordingAndListingTrajectories) {
  auto ep = episode_node("a1", 5);
  write(ep);
  TrajectoryInput in;
  in.agent_id = "a1";
  in.episode_id = ep.id;
  in.session_id = "sess";
  in.project_id = "  alpha  ";
  in.fitness_delta = 0.1F;
  contracts::TrajectoryStep step;
  step.step_id = "s1";
  step.operation = "read";
  step.adapter = "fs";
  in.steps = {step};
  auto rec = persist_trajectory_for_episode(*store, in);
  ASSERT_TRUE(rec) << rec.error();
  auto node = **store->read_node(rec->first);
  EXPECT_EQ(node.project_id, std::optional<std::string>("alpha"));
  EXPECT_EQ(node.node_type.get_if<TrajectoryPayload>()->trajectory.project_id, std::optional<std::string>("  alpha  "));
  auto& c = store->connection();
  EXPECT_EQ(text_of(c, "SELECT project_id FROM plix_trajectories"), "  alpha  ");
  EXPECT_EQ(text_of(c, "SELECT outcome_json FROM plix_trajectories"), "\"success\"");
  EXPECT_EQ(text_of(c, "SELECT fitness_delta FROM plix_trajectories"), "0.100000001490116");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_edges WHERE label = 'trajectory_of'"), 1);

  in.project_id = "   ";
  auto blank = persist_trajectory_for_episode(*store, in);
  ASSERT_TRUE(blank);
  EXPECT_FALSE((**store->read_node(blank->first)).project_id);

  // A missing episode writes nothing at all.
  in.episode_id = kb::Uuid::v4();
  const auto before = dump(c);
  auto missing = persist_trajectory_for_episode(*store, in);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "insert_graph_edge_checked: missing target node row " + in.episode_id.to_string());
  EXPECT_EQ(dump(c), before);

  auto list = store->list_trajectories_for_agent("a1", 10, std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2U);
  auto json = trajectory_record_to_json(list->back().project_id == "   " ? list->front() : list->back());
  EXPECT_EQ(json["fitness_delta"].get<double>(), 0.10000000149011612);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "duration_ms", "episode_id", "fitness_delta",
                                            "graph_trajectory_node_id", "id", "outcome", "project_id", "recorded_at",
                                            "session_id", "steps"}));
  TrajectoryDetailRecord bare;
  EXPECT_EQ(trajectory_record_to_json(bare).size(), 8U);
  EXPECT_EQ(store->list_trajectories_for_agent("a1", 0, std::nullopt)->size(), 1U);
}

TEST_F(StoreQueries, TrajectoryRowsDecodeByColumn) {
  auto ep = episode_node("a1", 5);
  write(ep);
  auto& c = store->connection();
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys = OFF"));
  auto insert = [&](const std::string& id, std::int64_t at, const std::string& node_id, const std::string& outcome,
                    std::int64_t duration, const std::string& frame) {
    auto st = c.prepare(
        "INSERT INTO plix_trajectories (id, episode_id, graph_trajectory_node_id, agent_id, session_id, recorded_at, "
        "outcome_json, duration_ms, steps_json, frame_vars_json) VALUES (?1, ?2, ?3, 'a9', 's', ?4, ?5, ?6, '[]', ?7)");
    (void)st->bind_text(1, id);
    (void)st->bind_text(2, ep.id.to_string());
    (void)st->bind_text(3, node_id);
    (void)st->bind_int64(4, at);
    (void)st->bind_text(5, outcome);
    (void)st->bind_int64(6, duration);
    (void)st->bind_text(7, frame);
    ASSERT_TRUE(st->run());
  };
  insert(kb::Uuid::v4().to_string(), 100, "", "\"failure\"", -5, "   ");
  insert(kb::Uuid::v4().to_string(), 200, "", "\"aborted\"", 3, "{unclosed");
  auto all = store->list_trajectories_for_agent("a9", 10, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2U);
  EXPECT_EQ(all->front().recorded_at, 200);
  EXPECT_FALSE(all->front().frame_vars);
  EXPECT_FALSE(all->back().frame_vars);
  EXPECT_FALSE(all->back().graph_trajectory_node_id);
  EXPECT_EQ(all->back().duration_ms, 0U);
  EXPECT_EQ(store->list_trajectories_for_agent("a9", 10, 200)->size(), 1U);  // inclusive bound

  insert(kb::Uuid::v4().to_string(), 300, "not-a-uuid", "\"success\"", 0, "");
  auto bad = store->list_trajectories_for_agent("a9", 10, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("index: 2, name: graph_trajectory_node_id"), std::string::npos) << bad.error();
  ASSERT_TRUE(c.exec("DELETE FROM plix_trajectories WHERE recorded_at = 300"));
  insert(kb::Uuid::v4().to_string(), 300, "", "success", 0, "");
  bad = store->list_trajectories_for_agent("a9", 10, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("index: 7, name: outcome_json"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace plix::memory
