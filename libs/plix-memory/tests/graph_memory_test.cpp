#include "plix/memory/graph_memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace plix::memory {
namespace {

using namespace fixtures;
using contracts::ProcedureArtifact;
using contracts::ProcedureLifecycle;

ProcedureArtifact artifact(const std::string& id, ProcedureLifecycle lifecycle, float fitness,
                           std::vector<std::string> required_tools = {}) {
  ProcedureArtifact a;
  a.id = id;
  a.title = "Deploy service";
  a.intent = "ship the build";
  a.summary = "Runs the pipeline";
  a.required_tools = std::move(required_tools);
  a.lifecycle = lifecycle;
  a.fitness = fitness;
  contracts::ProcedureStep step;
  step.step_id = "1";
  step.title = "run";
  step.kind = contracts::ProcedureStepKind{contracts::ProcedureStepKindAlternatives::ToolCall{"shell", {}}};
  contracts::ProcedureStep note;
  note.step_id = "2";
  note.title = "note";
  note.kind = contracts::ProcedureStepKind{contracts::ProcedureStepKindAlternatives::Instruction{"check logs"}};
  a.steps = {step, note};
  return a;
}

class GraphMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = GraphMemory::open((dir / "plix_memory.db").string());
    ASSERT_TRUE(g) << g.error();
    memory.emplace(std::move(*g));
  }
  const GraphMemory& mem() { return *memory; }
  std::vector<std::string> ids(const std::vector<ProcedureArtifact>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
  }
  kestovan::test::TempDir dir;
  std::optional<GraphMemory> memory;
};

TEST_F(GraphMemoryTest, ArtifactsAreStoredInProceduralNodesWithTheirMirrorFields) {
  auto id = mem().write_procedure_artifact_for_agent("a1", artifact("deploy", ProcedureLifecycle::Candidate, 2.5F));
  ASSERT_TRUE(id);
  auto node = mem().store().read_node(*id);
  ASSERT_TRUE(node && *node);
  const auto* p = (*node)->node_type.get_if<ProceduralNode>();
  ASSERT_TRUE(p);
  EXPECT_EQ((*node)->agent_id, "a1");
  EXPECT_EQ(p->label, "deploy");
  EXPECT_EQ(p->pattern_name, "deploy");
  EXPECT_EQ(p->tool_sequence, std::vector<std::string>{"shell"});
  EXPECT_EQ(p->trigger_conditions, std::vector<std::string>{"ship the build"});
  EXPECT_EQ(p->fitness, 1.0F);
  EXPECT_EQ(p->confidence, 1.0F);
  EXPECT_FALSE(p->prompt_eligible);
  // A candidate is neither recalled nor searched; upserted as validated it is both.
  EXPECT_TRUE(mem().recall_procedure_artifacts()->empty());
  EXPECT_TRUE(mem().search_procedure_artifacts_for_agent("a1", "deploy", {}, 10)->empty());
  auto again = mem().upsert_procedure_artifact_for_agent("a1", artifact("deploy", ProcedureLifecycle::Validated, 0.5F));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(ids(*mem().recall_procedure_artifacts()), std::vector<std::string>{"deploy"});
  EXPECT_EQ(ids(*mem().search_procedure_artifacts_for_agent("a1", "deploy", {}, 10)),
            std::vector<std::string>{"deploy"});
  // The artifact keeps the fitness it was given.
  EXPECT_EQ(mem().recall_procedure_artifacts()->front().fitness, 0.5F);
}

TEST_F(GraphMemoryTest, UpsertFindsTheNewestNodeByLabelOrByItsArtifact) {
  auto older = mem().write_procedure_artifact_for_agent("a1", artifact("x", ProcedureLifecycle::Validated, 0.1F));
  auto newer = mem().write_procedure_artifact_for_agent("a1", artifact("x", ProcedureLifecycle::Validated, 0.2F));
  ASSERT_TRUE(older && newer);
  auto& c = mem().store().connection();
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 1 WHERE id = '" + older->to_string() + "'"));
  auto r = mem().upsert_procedure_artifact_for_agent("a1", artifact("x", ProcedureLifecycle::Promoted, 0.9F));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *newer);
  EXPECT_EQ((*mem().store().read_node(*older))->node_type.get_if<ProceduralNode>()->fitness, 0.1F);

  // A node whose label differs but whose artifact carries the id is found and relabelled.
  auto node = *mem().store().read_node(*older);
  node->node_type.get_if<ProceduralNode>()->label = "renamed";
  ASSERT_TRUE(mem().store().write_node(*node));
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 9999999999 WHERE id = '" + older->to_string() + "'"));
  auto relabelled = mem().upsert_procedure_artifact_for_agent("a1", artifact("x", ProcedureLifecycle::Promoted, 0.3F));
  EXPECT_EQ(*relabelled, *older);
  EXPECT_EQ((*mem().store().read_node(*older))->node_type.get_if<ProceduralNode>()->label, "x");
  // Another agent's artifact of the same id is never a target.
  auto theirs = mem().upsert_procedure_artifact_for_agent("a2", artifact("x", ProcedureLifecycle::Promoted, 0.3F));
  EXPECT_NE(*theirs, *older);
  EXPECT_NE(*theirs, *newer);
}

TEST_F(GraphMemoryTest, SearchScoresRankAndFilter) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> tools;
    std::vector<std::string> expected;
  };
  ASSERT_TRUE(mem().write_procedure_artifact_for_agent("a1", artifact("no-tools", ProcedureLifecycle::Validated, 0)));
  ASSERT_TRUE(
      mem().write_procedure_artifact_for_agent("a1", artifact("needs-git", ProcedureLifecycle::Validated, 0, {"git"})));
  ASSERT_TRUE(
      mem().write_procedure_artifact_for_agent("a1", artifact("deprecated", ProcedureLifecycle::Deprecated, 1, {})));
  auto best = artifact("best", ProcedureLifecycle::Promoted, 1, {"git"});
  ASSERT_TRUE(mem().write_procedure_artifact_for_agent("a1", best));
  const std::vector<Case> cases = {
      {"no tokens: tool score only", "a b c", {}, {"best", "no-tools"}},
      {"token inside a word", "pipe", {}, {"best", "no-tools", "needs-git"}},
      {"with tools", "deploy", {"git"}, {"best", "needs-git", "no-tools"}},
      {"accented letter splits the word", "d\xC3\xA9ploy", {"git"}, {"best", "needs-git", "no-tools"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mem().search_procedure_artifacts_for_agent("a1", c.query, c.tools, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), c.expected);
  }
  EXPECT_TRUE(mem().search_procedure_artifacts_for_agent("a1", "deploy", {}, 0)->empty());
  EXPECT_TRUE(mem().search_procedure_artifacts_for_agent("a2", "deploy", {}, 10)->empty());
}

TEST_F(GraphMemoryTest, EqualScoresComeNewestFirst) {
  auto older = mem().write_procedure_artifact_for_agent("a1", artifact("older", ProcedureLifecycle::Validated, 0.5F));
  auto newer = mem().write_procedure_artifact_for_agent("a1", artifact("newer", ProcedureLifecycle::Validated, 0.5F));
  ASSERT_TRUE(older && newer);
  auto& c = mem().store().connection();
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 10 WHERE id = '" + older->to_string() + "'"));
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 20 WHERE id = '" + newer->to_string() + "'"));
  EXPECT_EQ(ids(*mem().search_procedure_artifacts_for_agent("a1", "deploy", {}, 10)),
            (std::vector<std::string>{"newer", "older"}));
  // A maximum age of 0 keeps only what is stamped now or later.
  ASSERT_TRUE(c.exec("UPDATE plix_graph_nodes SET timestamp = 9999999999 WHERE id = '" + older->to_string() + "'"));
  auto recent = mem().recall_by_type(PlixNodeKind::Procedural, 0);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1U);
  EXPECT_EQ(recent->front().id, *older);
}

TEST_F(GraphMemoryTest, ReuseOutcomesMoveFitnessAndCounts) {
  struct Case {
    float fitness;
    std::uint32_t observations;
    contracts::TrajectoryOutcome outcome;
    float expected_fitness;
    std::uint32_t expected_observations;
  };
  const std::vector<Case> cases = {
      {0.98F, 1, contracts::TrajectoryOutcome::Success, 1.0F, 2},
      {0.05F, 0, contracts::TrajectoryOutcome::Aborted, 0.0F, 1},
      {0.5F, 4294967295U, contracts::TrajectoryOutcome::Failure, 0.42F, 4294967295U},
      {0.5F, 0, contracts::TrajectoryOutcome::PartialSuccess, 0.51F, 1},
  };
  auto stored = [&](const std::string& id) {
    const auto all = mem().recall_procedure_artifacts();
    for (const auto& got : *all)
      if (got.id == id) return got;
    ADD_FAILURE() << id << " not recalled";
    return ProcedureArtifact{};
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    SCOPED_TRACE(id);
    auto a = artifact(id, ProcedureLifecycle::Validated, c.fitness);
    a.observation_count = c.observations;
    a.source_failure_ids = {"f1"};
    ASSERT_TRUE(mem().write_procedure_artifact_for_agent("a1", a));
    // The failure already listed is not listed twice.
    ASSERT_TRUE(mem().record_procedure_reuse_outcome_for_agent(
        "a1", {.procedure_id = id, .failure_id = "f1", .outcome = c.outcome}));
    const auto got = stored(id);
    EXPECT_NEAR(got.fitness, c.expected_fitness, 1e-6);
    EXPECT_EQ(got.observation_count, c.expected_observations);
    EXPECT_EQ(got.source_failure_ids, std::vector<std::string>{"f1"});
  }
  ASSERT_TRUE(mem().record_procedure_reuse_outcome_for_agent("a1", {.procedure_id = "p0", .failure_id = "f2"}));
  EXPECT_EQ(stored("p0").source_failure_ids, (std::vector<std::string>{"f1", "f2"}));
  auto missing = mem().record_procedure_reuse_outcome_for_agent("a1", {.procedure_id = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "procedure artifact not found: nope");
  // Fitness 0 with a required tool scores 0 in the lookup, so it cannot be found.
  ASSERT_TRUE(
      mem().write_procedure_artifact_for_agent("a1", artifact("zero", ProcedureLifecycle::Validated, 0, {"git"})));
  EXPECT_EQ(mem().record_procedure_reuse_outcome_for_agent("a1", {.procedure_id = "zero"}).error(),
            "procedure artifact not found: zero");
}

TEST_F(GraphMemoryTest, NonFiniteFitnessCountsAsZero) {
  auto a = artifact("nan", ProcedureLifecycle::Validated, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(mem().write_procedure_artifact_for_agent("a1", a));
  auto got = mem().recall_procedure_artifacts();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1U);
  EXPECT_EQ(got->front().fitness, 0.0F);
  ASSERT_TRUE(mem().record_procedure_reuse_outcome_for_agent("a1", {.procedure_id = "nan"}));
  EXPECT_NEAR(mem().recall_procedure_artifacts()->front().fitness, 0.04F, 1e-6);
}

TEST_F(GraphMemoryTest, EpisodesRecallAndToolSequenceLookup) {
  auto ep = mem().write_episode({"read_file"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(ep);
  auto node = *mem().store().read_node(*ep);
  ASSERT_TRUE(node);
  EXPECT_NE(node->node_type.get_if<EpisodicNode>()->turn_id, *ep);
  EXPECT_EQ(mem().recall_by_type(PlixNodeKind::Episode, 60)->size(), 1U);
  EXPECT_EQ(mem().recall_by_type(PlixNodeKind::Semantic, 60)->size(), 0U);

  auto tools = owned(PlixMemoryNode::new_procedural_tools("rw", {"read_file", "write_file "}, 0.5F), "a1");
  auto other = owned(PlixMemoryNode::new_procedural_tools("rw", {"Read_file", "write_file"}, 0.5F), "a1");
  ASSERT_TRUE(mem().store().write_node(tools));
  ASSERT_TRUE(mem().store().write_node(other));
  auto found = mem().find_procedural_by_tool_sequence("a1", {" read_file ", "write_file"});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, tools.id);
  EXPECT_FALSE(*mem().find_procedural_by_tool_sequence("a1", {"read_file"}));
  EXPECT_FALSE(*mem().find_procedural_by_tool_sequence("a1", {}));
  EXPECT_FALSE(*mem().find_procedural_by_tool_sequence("a2", {"read_file", "write_file"}));
  ASSERT_TRUE(mem().store().connection().exec(
      "UPDATE plix_graph_nodes SET timestamp = timestamp - 157680100 WHERE id = '" + tools.id.to_string() + "'"));
  EXPECT_FALSE(*mem().find_procedural_by_tool_sequence("a1", {"read_file", "write_file"}));
}

// ---- session goals ----

TEST(SessionGoalProgressRules, PercentagesAndStoredRecords) {
  struct Case {
    std::uint32_t t, a;
    std::uint8_t effort, outcome, progress;
  };
  for (const auto& c : std::vector<Case>{{0, 1, 10, 8, 10},
                                         {3, 2, 38, 32, 38},
                                         {10, 4, 95, 85, 95},
                                         {20, 0, 95, 92, 95},
                                         {3, 1, 28, 23, 28},
                                         {4294967295U, 4294967295U, 95, 92, 95}}) {
    auto p = with_derived_percentages({c.t, c.a, 0, 0, 0});
    EXPECT_EQ(p.effort_pct, c.effort) << c.t << "/" << c.a;
    EXPECT_EQ(p.outcome_pct, c.outcome) << c.t << "/" << c.a;
    EXPECT_EQ(p.progress_pct, c.progress) << c.t << "/" << c.a;
  }
  auto plugin = [](const char* record) {
    return std::optional<nlohmann::json>(
        nlohmann::json::parse(std::string(R"({"session_goal_progress_v1":)") + record + R"(,"other":1})"));
  };
  EXPECT_EQ(progress_from_plugin(plugin(R"({"tool_calls_total":3,"assistant_turns":1})")),
            (SessionGoalProgress{3, 1, 0, 0, 0}));
  EXPECT_EQ(progress_from_plugin(plugin(R"({"tool_calls_total":3})")), SessionGoalProgress{});
  EXPECT_EQ(progress_from_plugin(plugin(R"({"tool_calls_total":3,"assistant_turns":1,"effort_pct":300})")),
            SessionGoalProgress{});
  EXPECT_EQ(progress_from_plugin(plugin(R"({"tool_calls_total":"3","assistant_turns":1})")), SessionGoalProgress{});
  EXPECT_EQ(progress_from_plugin(plugin(R"({"tool_calls_total":3,"assistant_turns":1,"x":true,"progress_pct":9})")),
            (SessionGoalProgress{3, 1, 9, 0, 0}));
  EXPECT_EQ(progress_from_plugin(std::nullopt), SessionGoalProgress{});
  EXPECT_EQ(session_goal_node_id("a1"), session_goal_node_id("a1"));
  EXPECT_NE(session_goal_node_id("a1"), session_goal_node_id("a2"));
  EXPECT_EQ(session_goal_node_id("a1").version(), 5);
  EXPECT_NE(session_goal_node_id("a1"), runtime_state_node_id("a1"));
  // The id remembered for the last agent gives way when the agent changes, and comes back right.
  const auto goal_namespace = *base::Uuid::parse("3a712c9f-5518-4e2b-b60d-91447c085e19");
  for (std::string_view agent : {"a1", "a2", "a1", "", "a1"})
    EXPECT_EQ(session_goal_node_id(agent), base::Uuid::v5(goal_namespace, agent)) << agent;
}

TEST_F(GraphMemoryTest, SessionGoalLifecycle) {
  EXPECT_FALSE(*mem().fetch_session_goal("a1"));
  EXPECT_FALSE(*mem().accumulate_session_goal_tools("a1", 3));
  EXPECT_FALSE(*mem().finalize_session_goal_assistant_turn("a1"));
  EXPECT_TRUE(mem().touch_session_goal_latch("a1"));
  EXPECT_FALSE(*mem().store().read_node(session_goal_node_id("a1")));  // counting created nothing

  auto id = mem().upsert_session_goal("a1", "  Build\n\n  the API \r\nnow ");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, session_goal_node_id("a1"));
  EXPECT_EQ(**mem().fetch_session_goal("a1"), "Build the API now");
  ASSERT_TRUE(mem().finalize_session_goal_assistant_turn("a1"));
  auto p = mem().accumulate_session_goal_tools("a1", 3);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, (SessionGoalProgress{3, 1, 28, 28, 23}));
  EXPECT_EQ(**mem().accumulate_session_goal_tools("a1", 0), (SessionGoalProgress{3, 1, 28, 28, 23}));

  // A foreign plugin member survives replace, touch and count; replacing keeps the counters.
  auto node = **mem().store().read_node(*id);
  (*node.plugin_data)["keep_me"] = "yes";
  ASSERT_TRUE(mem().store().write_node(node));
  ASSERT_TRUE(mem().upsert_session_goal("a1", "New goal"));
  ASSERT_TRUE(mem().touch_session_goal_latch("a1"));
  ASSERT_TRUE(mem().accumulate_session_goal_tools("a1", 2));
  node = **mem().store().read_node(*id);
  EXPECT_EQ(node.plugin_data->at("keep_me"), "yes");
  EXPECT_EQ(node.plugin_data->at("session_goal_progress_v1").at("tool_calls_total"), 5);
  EXPECT_EQ(node.node_type.get_if<SemanticNode>()->fact, "New goal");
  EXPECT_EQ(node.node_type.get_if<SemanticNode>()->tags, std::vector<std::string>{"session_goal"});
  EXPECT_EQ(node.importance_score, 0.7F);
  // Counting a goal the caller has just read counts as the other way does, and keeps the rest.
  auto counted = mem().finalize_read_session_goal_assistant_turn("a1");
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ(**counted, (SessionGoalProgress{5, 2, 50, 50, 42}));
  EXPECT_EQ((**mem().store().read_node(*id)).plugin_data->at("keep_me"), "yes");

  // A blank goal is no goal: counting and touching leave it as it is.
  node = **mem().store().read_node(*id);
  node.node_type.get_if<SemanticNode>()->fact = "   ";
  ASSERT_TRUE(mem().store().write_node(node));
  const auto before = dump(mem().store().connection());
  EXPECT_FALSE(*mem().fetch_session_goal("a1"));
  EXPECT_FALSE(*mem().accumulate_session_goal_tools("a1", 1));
  EXPECT_FALSE(*mem().finalize_read_session_goal_assistant_turn("a1"));
  EXPECT_TRUE(mem().touch_session_goal_latch("a1"));
  EXPECT_EQ(dump(mem().store().connection()), before);
}

// Counting and touching an agent with no goal write nothing, so they take no write lock: a
// writer holding the file does not hold them up or fail them. With a goal they count as before.
TEST_F(GraphMemoryTest, NoGoalToCountTakesNoWriteLock) {
  auto other = kb::SqliteConnection::open((dir / "plix_memory.db").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE"));
  const auto before = dump(mem().store().connection());
  auto counted = mem().accumulate_session_goal_tools("a1", 3);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_FALSE(*counted);
  auto finalized = mem().finalize_session_goal_assistant_turn("a1");
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_FALSE(*finalized);
  auto touched = mem().touch_session_goal_latch("a1");
  EXPECT_TRUE(touched) << touched.error();
  ASSERT_TRUE((*other)->exec("COMMIT"));
  EXPECT_EQ(dump(mem().store().connection()), before);

  ASSERT_TRUE(mem().upsert_session_goal("a1", "goal"));
  auto p = mem().accumulate_session_goal_tools("a1", 3);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->tool_calls_total, 3u);
}

TEST_F(GraphMemoryTest, SessionGoalTextIsCutAt480Characters) {
  const std::string exact(480, 'x');
  ASSERT_TRUE(mem().upsert_session_goal("a1", exact));
  EXPECT_EQ(**mem().fetch_session_goal("a1"), exact);
  ASSERT_TRUE(mem().upsert_session_goal("a1", exact + "y"));
  EXPECT_EQ(**mem().fetch_session_goal("a1"), exact + "\u2026");
}

TEST_F(GraphMemoryTest, SaturatedCountersStayPut) {
  ASSERT_TRUE(mem().upsert_session_goal("a1", "goal"));
  auto node = **mem().store().read_node(session_goal_node_id("a1"));
  (*node.plugin_data)["session_goal_progress_v1"] = session_goal_progress_to_json({4294967295U, 4294967295U, 0, 0, 0});
  ASSERT_TRUE(mem().store().write_node(node));
  auto p = mem().finalize_session_goal_assistant_turn("a1");
  EXPECT_EQ(**p, (SessionGoalProgress{4294967295U, 4294967295U, 95, 95, 92}));
}

}  // namespace
}  // namespace plix::memory
