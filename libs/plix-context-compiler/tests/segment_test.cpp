#include "plix/context_compiler/segment.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "plix/context_compiler/failure_recall.hpp"
#include "plix/context_compiler/trajectory_recap.hpp"

namespace plix::context_compiler {
namespace {

using kestovan::base::Uuid;

Segment older(std::string content) {
  Segment s;
  s.content = std::move(content);
  s.kind = SegmentKind::OlderTurn;
  return s;
}

TEST(AnchoredSummary, PromptTextSkipsBlankSectionsAndTrimsBodies) {
  auto s = AnchoredSummary::empty();
  ASSERT_EQ(s.sections.size(), 5u);
  EXPECT_EQ(s.sections[2].id, "files_touched");
  EXPECT_EQ(s.sections[2].title, "Files touched");
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.to_prompt_text(), "");

  s.sections[4].body = "  all green \n";
  EXPECT_EQ(s.to_prompt_text(), "## Current state\nall green");
  s.sections[0].body = " \n \n";
  s.sections[1].body = "use sqlite";
  EXPECT_EQ(s.to_prompt_text(), "## Decisions\nuse sqlite\n\n## Current state\nall green");
}

TEST(HeuristicAnchorSummarizer, RendersSegmentsIntoCurrentState) {
  HeuristicAnchorSummarizer summarizer;
  const auto r = summarizer.summarize({older("a"), Segment::tool_result("shell", "b", 3)}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sections[4].body, "[older_turn] a\n\n[tool_result] b");
  EXPECT_EQ(r->revision, 1u);
  EXPECT_EQ(r->token_estimate, r->to_prompt_text().size() / 4 + 1);

  // Without a current-state section only the estimate and revision change.
  AnchoredSummary prev;
  prev.sections = {{"intent", "Intent", "ship it"}};
  prev.version = 7;
  prev.revision = 4;
  const auto kept = summarizer.summarize({older("x")}, &prev);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sections, prev.sections);
  EXPECT_EQ(kept->version, 7u);
  EXPECT_EQ(kept->revision, 5u);
  EXPECT_EQ(kept->token_estimate, std::string("## Intent\nship it").size() / 4 + 1);

  EXPECT_EQ((SummarizerError{SummarizerError::Kind::Transport, "reset"}).message(), "summarizer transport: reset");
  EXPECT_EQ((SummarizerError{SummarizerError::Kind::Timeout, ""}).message(), "summarizer timed out");
}

TEST(PlaceholderEmbedder, UnitVectorsOfSixteenComponents) {
  PlaceholderEmbedder e;
  for (const std::string& text : std::vector<std::string>{"", "hello", "héllo wörld", std::string(1000, 'z')}) {
    const auto v = e.embed(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 16u);
    double sum = 0;
    for (float x : *v) sum += static_cast<double>(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5) << text;
    EXPECT_EQ(*v, *e.embed(text));
  }
  EXPECT_NE(*e.embed("a"), *e.embed("b"));
  const auto batch = e.embed_batch({"a", "b"});
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[1], *e.embed("b"));
}

class ScriptedFailureStore : public FailureRecallStore {
 public:
  std::expected<std::vector<std::optional<FailureRecallHit>>, std::string> result;
  mutable int calls = 0;
  mutable std::string last_agent, last_query;
  mutable std::size_t last_limit = 0;

  std::expected<std::vector<std::optional<FailureRecallHit>>, std::string> search_failures_fts_for_agent(
      std::string_view agent_id, std::string_view query, std::size_t limit) const override {
    ++calls;
    last_agent = agent_id;
    last_query = query;
    last_limit = limit;
    return result;
  }
  std::string format_failure_prevention_block(std::string_view title,
                                              const std::vector<FailureRecallHit>& hits) const override {
    if (hits.empty()) return {};
    std::string out = "### " + std::string(title) + "\n";
    for (const auto& h : hits) out += "- " + h.message + "\n";
    return out;
  }
};

TEST(FailureRecall, BuildsMemoryBlockFromHits) {
  ScriptedFailureStore store;
  FailureRecallHit hit;
  hit.message = "exit status 1";
  store.result = std::vector<std::optional<FailureRecallHit>>{std::nullopt, hit};

  const auto seg = failure_recall::memory_block_for_user_query(store, " agent-1 ", "  why did it fail  ", 5);
  ASSERT_TRUE(seg);
  EXPECT_EQ(store.last_agent, " agent-1 ");  // passed untrimmed
  EXPECT_EQ(store.last_query, "why did it fail");
  EXPECT_EQ(store.last_limit, 5u);
  EXPECT_EQ(seg->content, "### Failure recall (compose)\n- exit status 1\n");
  EXPECT_EQ(seg->name, "failure_recall_fts");
  EXPECT_EQ(seg->kind, SegmentKind::MemoryBlock);
  EXPECT_EQ(seg->role, kRoleSystem);
  EXPECT_FLOAT_EQ(seg->importance, 1.0f);
  EXPECT_EQ(seg->turn_age, 0u);

  // Query cut to 240 characters (multi-byte ones stay whole), limit clamped into 1..20.
  std::string long_query;
  for (int i = 0; i < 300; ++i) long_query += "é";
  failure_recall::memory_block_for_user_query(store, "a", long_query, 0);
  EXPECT_EQ(store.last_query.size(), 480u);
  EXPECT_EQ(store.last_limit, 1u);
  failure_recall::memory_block_for_user_query(store, "a", "q", 50);
  EXPECT_EQ(store.last_limit, 20u);
}

TEST(FailureRecall, AbsentWhenBlankFailingOrEmpty) {
  ScriptedFailureStore store;
  store.result = std::vector<std::optional<FailureRecallHit>>{FailureRecallHit{}};
  EXPECT_FALSE(failure_recall::memory_block_for_user_query(store, "agent", " \n ", 5));
  EXPECT_FALSE(failure_recall::memory_block_for_user_query(store, "  ", "query", 5));
  EXPECT_EQ(store.calls, 0);

  store.result = std::unexpected(std::string("fts index missing"));
  EXPECT_FALSE(failure_recall::memory_block_for_user_query(store, "agent", "query", 5));
  store.result = std::vector<std::optional<FailureRecallHit>>{std::nullopt, std::nullopt};
  EXPECT_FALSE(failure_recall::memory_block_for_user_query(store, "agent", "query", 5));
  EXPECT_EQ(store.calls, 2);
}

TEST(TrajectoryRecap, LinesAndShortIds) {
  const auto id = *Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(trajectory_recap::short_id(id), "123e4567");

  TrajectoryDetailRecord five;
  five.id = id;
  five.episode_id = *Uuid::parse("abcdef01-0000-4000-8000-000000000000");
  five.outcome = TrajectoryOutcome::PartialSuccess;
  for (auto op : {"read", "plan", "edit", "test", "ship"}) five.steps.push_back({.operation = op});
  five.duration_ms = 1200;
  five.fitness_delta = 0.5f;

  TrajectoryDetailRecord empty = five;
  empty.steps.clear();
  empty.outcome = TrajectoryOutcome::Aborted;
  empty.fitness_delta.reset();

  auto lines = trajectory_recap::recap_lines({five, empty, five}, 2, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "traj=123e4567 ep=abcdef01 outcome=PartialSuccess steps=5 ms=1200 fitnessΔ=0.500 ops: read → plan → edit → …");
  EXPECT_EQ(lines[1], "traj=123e4567 ep=abcdef01 outcome=Aborted steps=0 ms=1200 fitnessΔ=n/a ops: no_steps");

  lines = trajectory_recap::recap_lines({five}, 5, 0);
  EXPECT_TRUE(lines[0].ends_with("ops: …"));
  lines = trajectory_recap::recap_lines({five}, 5, 5);
  EXPECT_TRUE(lines[0].ends_with("ops: read → plan → edit → test → ship"));
}

}  // namespace
}  // namespace plix::context_compiler
