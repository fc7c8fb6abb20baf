// The prompt memory selection over a fixture graph in a real plix_memory.db, its ranking, the
// policy that gates it and the session-goal and mission blocks.

#include "kestovan/runtime/graph/prompt_memory_selection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "kestovan/runtime/graph/graph_turn_memory.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::graph {
namespace {

using plix::memory::EpisodicNode;
using plix::memory::PlixMemoryNode;
using plix::memory::ProceduralNode;
using plix::memory::SemanticNode;

constexpr std::string_view kAgentId = "5b3f1c2a-9d4e-4f60-8a71-0c2d3e4f5a6b";

struct SelectionFixture {
  test::TempDir dir;
  std::int64_t now = system_unix_seconds();
  std::shared_ptr<GraphMemoryWriter> writer = [this] {
    auto w =
        GraphMemoryWriter::open_with_notify(kAgentId, nullptr, {.home = dir.path(), .clock = [this] { return now; }});
    EXPECT_TRUE(w) << w.error();
    return *w;
  }();
  plix::memory::SqliteGraphStore& store() { return writer->graph()->memory.store(); }

  PlixMemoryNode put(PlixMemoryNode node) {
    node.agent_id = std::string(kAgentId);
    auto r = store().write_node(node);
    EXPECT_TRUE(r) << r.error();
    return node;
  }
  PlixMemoryNode episode(std::int64_t age, std::string conversation, std::vector<std::string> tools,
                         bool flagged = false) {
    auto n = PlixMemoryNode::new_episode(base::Uuid::v4(), now - age, std::move(tools), std::nullopt, std::nullopt);
    auto& ep = *n.node_type.get_if<EpisodicNode>();
    ep.conversation_id = std::move(conversation);
    ep.flagged = flagged;
    return put(std::move(n));
  }
  PlixMemoryNode fact(std::string text, float confidence, std::vector<std::string> contradictions = {}) {
    auto n = PlixMemoryNode::new_fact(std::move(text), base::Uuid::v4(), confidence);
    n.node_type.get_if<SemanticNode>()->contradiction_ids = std::move(contradictions);
    return put(std::move(n));
  }
  PlixMemoryNode pattern(std::string name, std::vector<std::string> tools, bool eligible, float fitness,
                         bool retired = false) {
    auto n = PlixMemoryNode::new_procedural_tools(std::move(name), std::move(tools), fitness);
    auto& p = *n.node_type.get_if<ProceduralNode>();
    p.prompt_eligible = eligible;
    p.retired = retired;
    return put(std::move(n));
  }
  SemanticNode stored_fact(const base::Uuid& id) {
    auto n = store().read_node(id);
    EXPECT_TRUE(n && *n);
    return *(*n)->node_type.get_if<SemanticNode>();
  }
  PromptMemoryContext select(const MemoryContextPolicy& policy = {}, std::string user = "how do I build it?") {
    return test::run(build_prompt_memory_context(*writer, policy, user, std::nullopt, true));
  }
};

std::uint64_t injected_lines() { return memory_context_counters().injected_lines_total.load(); }

TEST(PromptMemorySelection, FillsTheSectionsWithReferencesDebugEntriesAndCounters) {
  SelectionFixture f;
  const auto older = f.episode(600, "conv-1", {"file_read"});
  const auto newer = f.episode(60, "conv-1", {"shell", "file_write"}, true);
  f.episode(30, "", {"unrelated"});  // not of the current task: no conversation, no shared tag
  const auto tea = f.fact("User likes tea", 0.9F, {"aaaaaaaa-1", "bbbbbbbb-2", "cccccccc-3", "dddddddd-4"});
  f.fact("  user LIKES tea ", 0.95F);  // an older copy by case and blanks: the newer one wins
  f.fact("weak guess", 0.5F);          // under the floor
  const auto make = f.fact("Project builds with make", 0.7F);
  f.pattern("read-edit", {"file_read", "file_edit"}, false, 0.5F);
  f.pattern("deploy", {"shell"}, true, 0.8F);
  f.pattern("old", {"x"}, true, 0.9F, true);

  // An edge into a fact is kept when the write-back rewrites the fact.
  ASSERT_TRUE(f.store().insert_graph_edge_checked(newer.id, tea.id, "mentions"));

  const std::uint64_t lines_before = injected_lines();
  const PromptMemoryContext ctx = f.select();

  // The episode of the current conversation, 1 minute old and flagged, and the 10 minute old
  // one: 1/2 - 0.4 + 0.3 = 0.4 against 1/11 + 0.3.
  ASSERT_EQ(ctx.recent_attempts.size(), 2u);
  EXPECT_EQ(ctx.recent_attempts[0], "ep:" + short_id(newer.id) + " tools=shell,file_write [conv:conv-1]");
  EXPECT_EQ(ctx.recent_attempts[1], "ep:" + short_id(older.id) + " tools=file_read [conv:conv-1]");

  ASSERT_EQ(ctx.known_facts.size(), 2u);
  EXPECT_EQ(ctx.known_facts[0], "User likes tea [conf=0.90 recur=0 refs=0 src=n/a]");
  EXPECT_EQ(ctx.known_facts[1], "Project builds with make [conf=0.70 recur=0 refs=0 src=n/a]");
  EXPECT_EQ(ctx.skipped_low_quality, 1u);
  ASSERT_EQ(ctx.known_conflicts.size(), 1u);
  EXPECT_EQ(ctx.known_conflicts[0],
            "fact 'User likes tea' has 4 conflicting evidence node(s) [contradictions=aaaaaaaa, bbbbbbbb, cccccccc]");
  ASSERT_EQ(ctx.suggested_pattern_candidates.size(), 1u);
  EXPECT_EQ(ctx.suggested_pattern_candidates[0], "read-edit -> file_read -> file_edit [candidate obs=1 fitness=0.50]");
  ASSERT_EQ(ctx.suggested_procedure.size(), 1u);
  EXPECT_EQ(ctx.suggested_procedure[0], "deploy -> shell [score=0.66 success=0.50 fitness=0.80]");
  EXPECT_TRUE(ctx.selected_procedure_ids.empty());
  EXPECT_TRUE(ctx.failure_recall.empty());
  EXPECT_TRUE(ctx.trajectory_recap.empty());
  EXPECT_TRUE(ctx.suggested_next.empty());

  // One reference per admitted node line, in admission order.
  std::vector<std::string> blocks;
  for (const auto& r : ctx.injected_refs) blocks.push_back(r.block + "/" + r.kind);
  EXPECT_EQ(blocks,
            (std::vector<std::string>{"RecentAttempts/episodic", "RecentAttempts/episodic", "KnownFacts/semantic",
                                      "KnownFacts/semantic", "KnownConflicts/semantic",
                                      "SuggestedPatternCandidates/procedural", "SuggestedProcedure/procedural"}));
  EXPECT_EQ(ctx.injected_refs[2].node_id, tea.id);
  EXPECT_EQ(ctx.injected_refs[3].node_id, make.id);

  ASSERT_EQ(ctx.selection_debug.size(), 7u);
  EXPECT_EQ(ctx.selection_debug[0]["block"], "RecentAttempts");
  EXPECT_EQ(ctx.selection_debug[2]["block"], "KnownFacts");
  EXPECT_EQ(ctx.selection_debug[2]["fact"], "User likes tea");
  EXPECT_EQ(ctx.selection_debug[4]["contradiction_ids"].size(), 4u);
  EXPECT_EQ(latest_selection_debug(100), ctx.selection_debug);
  EXPECT_EQ(latest_selection_debug(0).size(), 1u);

  EXPECT_EQ(ctx.provenance_lines, 7u);
  EXPECT_EQ(injected_lines() - lines_before, 7u);

  // The block in its fixed order.
  const std::string block = ctx.to_prompt_block();
  EXPECT_TRUE(block.starts_with("\n\n## RecentAttempts\n- ep:")) << block;
  EXPECT_LT(block.find("## KnownFacts"), block.find("## KnownConflicts"));
  EXPECT_LT(block.find("## SuggestedPatternCandidates"), block.find("## SuggestedProcedure"));

  // The facts shown were counted, and the edge into one of them survived the rewrite.
  EXPECT_EQ(f.stored_fact(tea.id).reference_count, 1u);
  EXPECT_EQ(f.stored_fact(tea.id).last_referenced_at, static_cast<std::uint64_t>(f.now));
  auto into = f.store().walk_edges_to(tea.id, "mentions");
  ASSERT_TRUE(into);
  EXPECT_EQ(into->size(), 1u);
  const auto again = f.select();
  EXPECT_EQ(f.stored_fact(tea.id).reference_count, 2u);
  EXPECT_EQ(again.known_facts[0], "User likes tea [conf=0.90 recur=0 refs=1 src=n/a]");
}

TEST(PromptMemorySelection, RefusedReadsGiveAnEmptyRecordAndKeepTheSnapshot) {
  SelectionFixture f;
  f.episode(60, "c", {"a"});
  f.fact("kept fact", 0.9F);
  const auto first = f.select();
  ASSERT_FALSE(first.is_empty());
  const std::uint64_t lines_before = injected_lines();
  for (const char* variant : {"control"}) {
    MemoryContextPolicy policy;
    policy.ab_variant = variant;
    const auto ctx = f.select(policy);
    EXPECT_TRUE(ctx.is_empty());
    EXPECT_TRUE(ctx.selection_debug.empty());
  }
  MemoryContextPolicy temp;
  temp.temporary_mode = true;
  EXPECT_TRUE(f.select(temp).is_empty());
  EXPECT_EQ(injected_lines(), lines_before);
  EXPECT_EQ(latest_selection_debug(100), first.selection_debug);
}

TEST(PromptMemorySelection, SectionSwitchesBudgetsAndTheSuggestedNextLine) {
  SelectionFixture f;
  f.episode(60, "c", {"a"});
  f.fact("a fact of note", 0.9F);
  f.pattern("p", {"t1", "t2"}, false, 0.5F);
  test::EnvGuard next("PLIX_MEMORY_INCLUDE_SUGGESTED_NEXT", "yes");
  MemoryContextPolicy policy;
  policy.include_provenance = false;
  policy.include_episodic_hints = false;
  policy.max_semantic_chars = 5;  // the one fact line is longer: dropped, one hit
  const auto ctx = f.select(policy);
  EXPECT_TRUE(ctx.recent_attempts.empty());
  EXPECT_TRUE(ctx.known_facts.empty());
  EXPECT_EQ(ctx.truncation_hits, 1u);
  ASSERT_EQ(ctx.suggested_pattern_candidates.size(), 1u);
  EXPECT_EQ(ctx.suggested_pattern_candidates[0], "p -> t1 -> t2");
  EXPECT_EQ(ctx.suggested_next,
            std::vector<std::string>{"Next: practice or promote this tool sequence: p -> t1 -> t2"});
  // The fact's debug entry stays, but it has no reference: its line was not admitted.
  for (const auto& r : ctx.injected_refs) EXPECT_NE(r.block, "KnownFacts");
  EXPECT_EQ(ctx.selection_debug[0]["block"], "KnownFacts");
}

TEST(PromptMemoryRanking, ScoresFollowTheirFormulas) {
  struct FactCase {
    const char* name;
    float confidence;
    std::uint32_t refs, recur;
    std::int64_t age, ttl;
    float expected;
  };
  for (const FactCase& c : {
           FactCase{"all at their caps", 1.0F, 20, 10, 0, 7'776'000, 1.0F},
           FactCase{"beyond the caps weigh as the caps", 1.0F, 99, 99, 0, 7'776'000, 1.0F},
           FactCase{"plain fact", 0.8F, 0, 0, 0, 7'776'000, 0.51F},
           FactCase{"one hour old", 0.8F, 0, 0, 3600, 7'776'000, 0.36F + 0.075F},
           FactCase{"stale", 0.8F, 0, 0, 100, 50, 0.36F + 0.15F / (100.0F / 3600.0F + 1.0F) - 0.25F},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(fact_ranking_score(c.confidence, c.refs, c.recur, c.age, c.ttl), c.expected, 1e-5);
  }
  const std::int64_t now = 1'800'000'000;
  EXPECT_NEAR(procedure_base_score(0.5F, 0.9F, 0, now), 0.42F, 1e-6);
  EXPECT_NEAR(procedure_base_score(std::nullopt, 2.0F, now - 3600, now), 0.9F, 1e-6);
  EXPECT_NEAR(procedure_base_score(std::numeric_limits<float>::quiet_NaN(), 0.5F, 0, now), 0.02F, 1e-6);
}

TEST(PromptMemoryRanking, RecapLimitsParseDigitsWithAnOptionalPlus) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{"+7", 7}, Case{"-1", 5}, Case{"x", 5}, Case{"", 5}, Case{"99", 20}, Case{nullptr, 5}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(recap_env_number(c.value, 5, 20), c.expected);
  }
}

TEST(MemoryContextPolicyTest, SourcesApplyInOrderAndTheControlFileHasACap) {
  test::TempDir home;
  const auto controls_dir = home.path() / "agents" / std::string(kAgentId) / ".graph-memory";
  std::filesystem::create_directories(controls_dir);
  auto write_controls = [&](const std::string& text) { std::ofstream(controls_dir / "controls.json") << text; };
  auto padded = [](const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); };
  struct Case {
    const char* name;
    std::map<std::string, nlohmann::json> metadata;
    std::optional<std::string> env_enabled;
    std::optional<std::string> controls;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, std::nullopt, true},
      {"metadata word", {{"memory_enabled", "Off"}}, std::nullopt, std::nullopt, false},
      {"metadata number ignored", {{"memory_enabled", 0}}, std::nullopt, std::nullopt, true},
      {"unknown env word keeps the manifest", {{"memory_enabled", false}}, "perhaps", std::nullopt, false},
      {"env over the manifest", {{"memory_enabled", false}}, "  YES ", std::nullopt, true},
      {"control file over the environment", {}, "1", R"({"memory_enabled": false})", false},
      {"control key without its prefix has no effect", {}, std::nullopt, R"({"enabled": false})", true},
      {"string values in the control file are ignored", {}, std::nullopt, R"({"memory_enabled": "false"})", true},
      {"a file of exactly the cap is read", {}, std::nullopt, padded(R"({"memory_enabled": false})", 262144), false},
      {"one byte over the cap is ignored", {}, std::nullopt, padded(R"({"memory_enabled": false})", 262145), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(controls_dir / "controls.json");
    if (c.controls) write_controls(*c.controls);
    test::EnvGuard env("PLIX_MEMORY_ENABLED", c.env_enabled);
    const auto p = MemoryContextPolicy::from_manifest_for_agent(c.metadata, kAgentId, home.path());
    EXPECT_EQ(p.enabled, c.enabled);
    // Without an agent id the control file is not looked at.
    const auto no_id = MemoryContextPolicy::from_manifest_for_agent(c.metadata, std::nullopt, home.path());
    if (!c.controls) {
      EXPECT_EQ(no_id.enabled, c.enabled);
    }
  }
}

TEST(MemoryContextPolicyTest, ControlArmAndRolloutGatesCountEachRefusal) {
  auto& counters = memory_context_counters();
  struct Case {
    const char* name;
    std::map<std::string, nlohmann::json> metadata;
    bool reads, writes;
    std::uint64_t control, rollout_reads, rollout_writes;
  };
  const std::vector<Case> cases = {
      {"control arm", {{"memory_ab_variant", " Control "}}, false, true, 1, 0, 0},
      {"opt_in without opting in", {{"memory_rollout", "opt_in"}}, false, false, 0, 1, 1},
      {"opt_in, internal agent", {{"memory_rollout", "opt_in"}, {"memory_internal_agent", true}}, true, true, 0, 0, 0},
      {"internal only", {{"memory_rollout", "internal"}, {"memory_opt_in", true}}, false, false, 0, 1, 1},
      {"off refuses internal agents too",
       {{"memory_rollout", "off"}, {"memory_internal_agent", true}},
       false,
       false,
       0,
       1,
       1},
      {"opt-in with a hyphen is no mode", {{"memory_rollout", "opt-in"}}, true, true, 0, 0, 0},
      {"disabled moves no counter", {{"memory_enabled", false}}, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = MemoryContextPolicy::from_manifest_for_agent(c.metadata, std::nullopt);
    const auto control = counters.ab_control_turns_total.load();
    const auto rr = counters.rollout_suppressed_reads_total.load();
    const auto rw = counters.rollout_suppressed_writes_total.load();
    EXPECT_EQ(p.allow_reads(), c.reads);
    EXPECT_EQ(p.allow_writes(), c.writes);
    EXPECT_EQ(counters.ab_control_turns_total.load() - control, c.control);
    EXPECT_EQ(counters.rollout_suppressed_reads_total.load() - rr, c.rollout_reads);
    EXPECT_EQ(counters.rollout_suppressed_writes_total.load() - rw, c.rollout_writes);
  }
  const auto json = MemoryContextPolicy{}.to_json();
  EXPECT_EQ(json.size(), 29u);
  EXPECT_EQ(json["recall_window_secs"], 2592000);
}

TEST(MemoryContextMetrics, GatesFollowTheirEnvironmentBounds) {
  const auto base = memory_context_metrics();
  EXPECT_EQ(base.size(), 27u);
  struct Case {
    const char* floor;
    double expected;
  };
  for (const Case& c :
       {Case{"1.5", 0.95}, Case{"-0.1", 0.95}, Case{"word", 0.95}, Case{"1", 1.0}, Case{" 0.5", 0.95}}) {
    SCOPED_TRACE(c.floor);
    test::EnvGuard env("PLIX_MEMORY_PROVENANCE_COVERAGE_FLOOR", c.floor);
    EXPECT_EQ(memory_context_metrics()["provenance_coverage_floor"], c.expected);
  }
  test::EnvGuard min_lines("PLIX_MEMORY_PROVENANCE_MIN_LINES", "-3");
  EXPECT_EQ(memory_context_metrics()["provenance_coverage_min_lines"], 20);
}

TEST(MissionAndGoalBlocks, NineMissionsShowEightAndTheRest) {
  std::vector<plix::memory::MissionSummary> missions(9);
  for (std::size_t i = 0; i < missions.size(); ++i) {
    missions[i].mission_id = "m" + std::to_string(i);
    missions[i].state = plix::contracts::MissionState::Running;
    missions[i].milestone_count = i;
    missions[i].objective_preview = "goal " + std::to_string(i);
  }
  const std::string block = active_missions_block(missions);
  EXPECT_TRUE(block.starts_with("\n\n## ActiveMissions\n- `m0` state=Running milestones=0 — goal 0\n"));
  EXPECT_EQ(block.find("`m8`"), std::string::npos);
  EXPECT_TRUE(
      block.ends_with("\n- … and 1 more active missions\nUse mission_dispatch / mission_handoff_record / "
                      "mission_assertion_check when advancing work."));
  EXPECT_TRUE(session_goal_block("Ship it", true).starts_with("\n\n## SessionGoal\n- Ship it\n- _(Post-tool"));
  EXPECT_TRUE(session_goal_block("Ship it", false).starts_with("\n\n## SessionGoal\n- Ship it\nTrack progress"));
}

TEST(MissionAndGoalBlocks, ContinuityFollowsActivityAndTheCooldown) {
  const std::int64_t now = 1'000'000'000;
  using Ctx = agent_loop::SessionGoalTurnContext;
  struct Case {
    const char* name;
    std::optional<Ctx> ctx;
    std::uint64_t cooldown;
    bool expected;
  };
  for (const Case& c : {
           Case{"no context", std::nullopt, 900, false},
           Case{"recent tool activity", Ctx{std::nullopt, std::nullopt, true}, 0, true},
           Case{"cooldown 0 turns the time rule off", Ctx{now - 1, std::nullopt, false}, 0, false},
           Case{"within the cooldown", Ctx{now - 899'999, std::nullopt, false}, 900, true},
           Case{"exactly the cooldown ago", Ctx{now - 900'000, std::nullopt, false}, 900, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post_tool_continuity(c.ctx, now, c.cooldown), c.expected);
  }
}

TEST(MissionAndGoalBlocks, AnExistingGoalIsShownAndTouchedAfterToolWork) {
  SelectionFixture f;
  ASSERT_TRUE(f.writer->graph()->memory.upsert_session_goal(kAgentId, "Ship the release"));
  std::string prompt = "base";
  test::run(append_mission_and_session_goal_prompt(kAgentId, "thanks",
                                                   agent_loop::SessionGoalTurnContext{std::nullopt, std::nullopt, true},
                                                   prompt, *f.writer, false, true));
  EXPECT_TRUE(prompt.starts_with("base\n\n## SessionGoal\n- Ship the release\n- _(Post-tool continuity")) << prompt;
  std::string plain = "base";
  test::run(append_mission_and_session_goal_prompt(kAgentId, "thanks", std::nullopt, plain, *f.writer, true, false));
  EXPECT_TRUE(plain.starts_with("base\n\n## SessionGoal\n- Ship the release\nTrack progress")) << plain;
  EXPECT_EQ(plain.find("ActiveMissions"), std::string::npos);
}

TEST(SessionGoalProgress, BatchesAndFinishedTurnsCountIntoAnExistingGoalOnly) {
  test::TempDir dir;
  auto summaries = std::make_shared<std::vector<std::string>>();
  GraphMemoryWriteHook hook =
      std::make_shared<const std::function<void(std::string, std::string, std::optional<GraphMemoryWriteProvenance>)>>(
          [summaries](std::string, std::string kind, std::optional<GraphMemoryWriteProvenance> p) {
            summaries->push_back(kind + ":" + (p && p->summary ? *p->summary : "-"));
          });
  auto opened = GraphMemoryWriter::open_with_notify(kAgentId, hook, {.home = dir.path()});
  ASSERT_TRUE(opened) << opened.error();
  GraphMemoryWriter& w = **opened;
  // Without a goal nothing is counted and no notice goes out.
  test::run(accumulate_session_goal_tool_batch(w, 3));
  test::run(record_session_goal_turn_progress(w, kAgentId, "do it", 3));
  EXPECT_TRUE(summaries->empty());

  ASSERT_TRUE(w.graph()->memory.upsert_session_goal(kAgentId, "Ship the release"));
  test::run(accumulate_session_goal_tool_batch(w, 3));
  test::run(accumulate_session_goal_tool_batch(w, 0));
  test::run(record_session_goal_turn_progress(w, kAgentId, "thanks", 0));  // no tools: not finalised
  test::run(record_session_goal_turn_progress(w, kAgentId, "next", 2));
  EXPECT_EQ(*summaries, (std::vector<std::string>{"session_goal:Session goal progress: +3 tool(s)",
                                                  "session_goal:Session goal turn finalized"}));
  auto progress = w.graph()->memory.fetch_session_goal_progress(kAgentId);
  ASSERT_TRUE(progress && *progress);
  EXPECT_EQ((*progress)->tool_calls_total, 3u);
  EXPECT_EQ((*progress)->assistant_turns, 1u);

  // Detection switched off: nothing is counted at all.
  test::EnvGuard off("TESSIK_DISABLE_MISSION_INTENT_DETECTION", " Yes ");
  EXPECT_FALSE(mission_intent_detection_enabled());
  test::run(accumulate_session_goal_tool_batch(w, 5));
  test::run(record_session_goal_turn_progress(w, kAgentId, "next", 2));
  EXPECT_EQ(summaries->size(), 2u);
  auto after = w.graph()->memory.fetch_session_goal_progress(kAgentId);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, **progress);
}

// A history longer than every read window (the newest 100 episodes, the task's 16): same-second
// ties, two conversations, shared tags, another agent's rows and flagged episodes. The lines,
// their order and the debug entries were taken from the selection that decoded whole histories.
TEST(PromptMemorySelection, ALongHistorySelectsAsTheWholeHistoryDid) {
  SelectionFixture f;
  f.now = 1'800'000'000;
  const auto fixed = [](int kind, int i) {
    return *base::Uuid::parse(fmt::format("{:08d}-0000-4000-8000-{:012d}", i, kind));
  };
  for (int i = 0; i < 160; ++i) {
    auto n = PlixMemoryNode::new_episode(fixed(1, i), f.now - (i / 3) * 40,
                                         {"tool_" + std::to_string(i % 9), "tool_" + std::to_string(i % 4)},
                                         std::nullopt, std::nullopt);
    n.id = fixed(2, i);
    auto& ep = *n.node_type.get_if<EpisodicNode>();
    if (i % 37 == 2) ep.conversation_id = "conv-A";
    if (i % 11 == 5) ep.conversation_id = "conv-B";
    if (i % 4 == 0) ep.tags = {"t1"};
    if (i % 6 == 1) ep.tags = {"t2", "t1"};
    ep.flagged = i % 13 == 4;
    n.agent_id = i % 17 == 8 ? "another-agent" : std::string(kAgentId);
    ASSERT_TRUE(f.store().write_node(n));
  }
  struct Shown {
    std::string line;
    double score;
    std::int64_t timestamp;
    int episode;
  };
  MemoryContextPolicy wide;
  wide.max_episodic_lines = 12;
  wide.max_episodic_chars = 100000;
  const std::vector<std::pair<MemoryContextPolicy, std::vector<Shown>>> cases = {
      {MemoryContextPolicy{},
       {{"ep:00000002 tools=tool_2,tool_2 [conv:conv-A]", 1.2999999523162842, 1800000000, 2},
        {"ep:00000000 tools=tool_0,tool_0", 1.0, 1800000000, 0},
        {"ep:00000001 tools=tool_1,tool_1", 1.0, 1800000000, 1},
        {"ep:00000004 tools=tool_4,tool_0", 0.6000000238418579, 1799999960, 4}}},
      {wide,
       {{"ep:00000002 tools=tool_2,tool_2 [conv:conv-A]", 1.2999999523162842, 1800000000, 2},
        {"ep:00000000 tools=tool_0,tool_0", 1.0, 1800000000, 0},
        {"ep:00000001 tools=tool_1,tool_1", 1.0, 1800000000, 1},
        {"ep:00000004 tools=tool_4,tool_0", 0.6000000238418579, 1799999960, 4},
        {"ep:00000007 tools=tool_7,tool_3", 0.5, 1799999920, 7},
        {"ep:00000039 tools=tool_3,tool_3 [conv:conv-A]", 0.41111111640930176, 1799999480, 39},
        {"ep:00000012 tools=tool_3,tool_0", 0.3333333432674408, 1799999840, 12},
        {"ep:00000013 tools=tool_4,tool_1", 0.3333333432674408, 1799999840, 13},
        {"ep:00000016 tools=tool_7,tool_0 [conv:conv-B]", 0.25, 1799999800, 16},
        {"ep:00000019 tools=tool_1,tool_3", 0.20000000298023224, 1799999760, 19},
        {"ep:00000020 tools=tool_2,tool_0", 0.20000000298023224, 1799999760, 20},
        {"ep:00000024 tools=tool_6,tool_0", 0.1666666716337204, 1799999680, 24}}},
  };
  for (const auto& [policy, expected] : cases) {
    const auto ctx = f.select(policy);
    std::vector<const nlohmann::json*> debug;
    for (const auto& d : ctx.selection_debug)
      if (d["block"] == "RecentAttempts") debug.push_back(&d);
    ASSERT_EQ(ctx.recent_attempts.size(), expected.size());
    ASSERT_EQ(debug.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ctx.recent_attempts[i], expected[i].line);
      EXPECT_EQ((*debug[i])["selected_line"], expected[i].line);
      EXPECT_DOUBLE_EQ((*debug[i])["score"].get<double>(), expected[i].score);
      EXPECT_EQ((*debug[i])["timestamp"], expected[i].timestamp);
      EXPECT_EQ(ctx.injected_refs[i].node_id, fixed(2, expected[i].episode));
    }
  }
}

}  // namespace
}  // namespace kestovan::runtime::graph
