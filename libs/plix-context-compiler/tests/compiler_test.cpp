#include "plix/context_compiler/compiler.hpp"

#include <gtest/gtest.h>

#include "plix/compression/compression.hpp"

namespace plix::context_compiler {
namespace {

Segment seg(SegmentKind kind, std::string content, std::uint32_t age = 0, float importance = 1.0f) {
  Segment s;
  s.kind = kind;
  s.content = std::move(content);
  s.turn_age = age;
  s.importance = importance;
  return s;
}

std::vector<SegmentKind> kinds(const std::vector<Segment>& segments) {
  std::vector<SegmentKind> out;
  for (const auto& s : segments) out.push_back(s.kind);
  return out;
}

// A compiler whose whole budget is flexible.
ContextCompiler flexible_only(std::uint64_t budget) {
  ContextCompiler c;
  c.budget_tokens = budget;
  c.system_prompt_share = c.tool_definitions_share = c.user_prompt_share = 0.0f;
  return c;
}

TEST(ContextCompiler, ReservationsLeaveFlexibleBudget) {
  EXPECT_EQ(ContextCompiler{}.flexible_budget(), 22500u);
  ContextCompiler tiny;
  tiny.budget_tokens = 10;
  tiny.system_prompt_share = 0.9f;
  tiny.tool_definitions_share = 0.9f;
  EXPECT_EQ(tiny.flexible_budget(), 0u);
  EXPECT_FLOAT_EQ(ContextCompilerMetrics{}.saved_percent, 0.0f);
}

TEST(ContextCompiler, PinnedSegmentsComeBackVerbatimInOrder) {
  ContextCompiler c = flexible_only(1);  // nothing flexible fits
  std::vector<Segment> in = {
      seg(SegmentKind::SystemPrompt, std::string(5000, 's')), seg(SegmentKind::ToolDefinitions, std::string(4000, 't')),
      seg(SegmentKind::RecentTurn, "five turns back", 5), seg(SegmentKind::UserPrompt, "question")};
  const auto out = c.compose("question", in);
  EXPECT_EQ(out.segments, in);
  ASSERT_EQ(out.metrics.segment_records.size(), 4u);
  for (const auto& r : out.metrics.segment_records) {
    EXPECT_EQ(r.input_tokens, r.kept_tokens);
    EXPECT_FALSE(r.dropped);
  }
  EXPECT_EQ(out.metrics.saved_tokens, 0u);
  EXPECT_EQ(out.metrics.tier, "heuristic");
  EXPECT_FALSE(out.metrics.summarizer_invoked);

  // Age 6 is no longer pinned and competes (and loses) for the flexible budget.
  const auto aged = c.compose("q", {seg(SegmentKind::RecentTurn, std::string(100, 'r'), 6)});
  EXPECT_TRUE(aged.segments.empty());
  EXPECT_TRUE(aged.metrics.segment_records[0].dropped);
}

TEST(ContextCompiler, BudgetTestIsStrictAndSpendsEstimates) {
  ContextCompiler c = flexible_only(50);
  // 200 bytes: 200 / 4 = 50 is not below 50, so dropped.
  auto out = c.compose("q", {seg(SegmentKind::ToolResult, std::string(200, 'x'))});
  EXPECT_TRUE(out.segments.empty());
  EXPECT_EQ(out.metrics.segment_records[0], (SegmentRecord{"tool_result", 51, 0, true}));

  // 199 bytes fit and spend 50, so the next small one no longer does.
  out = c.compose("q", {seg(SegmentKind::ToolResult, std::string(199, 'x')), seg(SegmentKind::MemoryBlock, "m")});
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(out.metrics.segment_records[0], (SegmentRecord{"tool_result", 50, 50, false}));
  EXPECT_EQ(out.metrics.segment_records[1], (SegmentRecord{"memory_block", 1, 0, true}));
  EXPECT_EQ(out.metrics.input_tokens, 51u);
  EXPECT_EQ(out.metrics.kept_tokens, 50u);
  EXPECT_EQ(out.metrics.saved_tokens, 1u);
  EXPECT_FLOAT_EQ(out.metrics.saved_percent, 100.0f / 51.0f);
}

TEST(ContextCompiler, RelevanceDecidesWhoFitsButOutputKeepsInputOrder) {
  ContextCompiler c = flexible_only(100);  // room for two of the three turns
  const std::string filler(150, 'f');
  std::vector<Segment> in = {seg(SegmentKind::OlderTurn, "first " + filler, 3),
                             seg(SegmentKind::OlderTurn, "second " + filler, 3),
                             seg(SegmentKind::OlderTurn, "deploy pipeline notes " + filler, 4),
                             seg(SegmentKind::UserPrompt, "how is the deploy pipeline?")};
  const auto out = c.compose("how is the deploy pipeline?", in);
  // The matching turn outranks the two equal ones; of those the earlier one wins the race.
  ASSERT_EQ(out.segments.size(), 3u);
  EXPECT_TRUE(out.segments[0].content.starts_with("first"));
  EXPECT_TRUE(out.segments[1].content.starts_with("deploy"));
  EXPECT_EQ(out.segments[2].kind, SegmentKind::UserPrompt);
  // Decision order: pinned first, then by score.
  EXPECT_EQ(out.metrics.segment_records[0].kind, "user_prompt");
  EXPECT_FALSE(out.metrics.segment_records[1].dropped);
  EXPECT_FALSE(out.metrics.segment_records[2].dropped);
  EXPECT_TRUE(out.metrics.segment_records[3].dropped);
}

TEST(ContextCompiler, NonPinnedSegmentsAreCompressedByKind) {
  ContextCompiler c;
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "Plain narrative sentence " + std::to_string(i) + " about weather. ";
  const auto out = c.compose("q", {seg(SegmentKind::OlderTurn, long_text, 9), seg(SegmentKind::ToolResult, long_text)});
  ASSERT_EQ(out.segments.size(), 2u);
  EXPECT_EQ(out.segments[0].content,
            plix::compression::compress(long_text, plix::compression::EfficientMode::Balanced).text);
  EXPECT_EQ(out.segments[1].content,
            plix::compression::compress(long_text, plix::compression::EfficientMode::Aggressive).text);
  EXPECT_LT(out.metrics.kept_tokens, out.metrics.input_tokens);
}

TEST(ContextCompiler, DroppedOlderTurnsFoldIntoAnchoredSummary) {
  ContextCompiler c = flexible_only(5);
  c.summarizer = std::make_shared<HeuristicAnchorSummarizer>();
  std::vector<Segment> in = {seg(SegmentKind::SystemPrompt, "sys"), seg(SegmentKind::MemoryBlock, "mem"),
                             seg(SegmentKind::OlderTurn, std::string(100, 'o'), 8),
                             seg(SegmentKind::ToolResult, std::string(100, 't'), 8),
                             seg(SegmentKind::UserPrompt, "now")};
  const auto out = c.compose("now", in);
  EXPECT_EQ(out.metrics.tier, "heuristic_summarization");
  EXPECT_TRUE(out.metrics.summarizer_invoked);
  EXPECT_FALSE(out.summarizer_failed);
  // Only the older turn reaches the summary; the tool result is just dropped.
  EXPECT_EQ(out.anchored_summary.sections[4].body, "[older_turn] " + std::string(100, 'o'));
  EXPECT_EQ(out.anchored_summary.revision, 2u);  // one inside the summarizer, one by the compiler
  EXPECT_EQ(out.anchored_summary.token_estimate, out.anchored_summary.to_prompt_text().size() / 4 + 1);
  EXPECT_EQ(kinds(out.segments),
            (std::vector<SegmentKind>{SegmentKind::SystemPrompt, SegmentKind::MemoryBlock,
                                      SegmentKind::AnchoredSummaryRecall, SegmentKind::UserPrompt}));
  const auto& recall = out.segments[2];
  EXPECT_TRUE(recall.content.starts_with("## Current state\n"));
  EXPECT_FLOAT_EQ(recall.importance, 1.5f);
  EXPECT_EQ(recall.role, kRoleSystem);
  EXPECT_FALSE(recall.name);

  // Without a summarizer and without a given summary there is nothing to recall.
  c.summarizer.reset();
  EXPECT_EQ(c.compose("now", in).segments.size(), 3u);

  // A given summary is recalled at the end when every segment leads.
  AnchoredSummary given = AnchoredSummary::empty();
  given.sections[0].body = "finish the report";
  const auto recalled = c.compose("now", {seg(SegmentKind::SystemPrompt, "sys")}, &given);
  EXPECT_EQ(kinds(recalled.segments),
            (std::vector<SegmentKind>{SegmentKind::SystemPrompt, SegmentKind::AnchoredSummaryRecall}));
  EXPECT_EQ(recalled.segments[1].content, "## Intent\nfinish the report");
}

class FailingSummarizer : public Summarizer {
 public:
  std::expected<AnchoredSummary, SummarizerError> summarize(const std::vector<Segment>&,
                                                            const AnchoredSummary*) const override {
    return std::unexpected(SummarizerError{SummarizerError::Kind::Timeout, ""});
  }
};

TEST(ContextCompiler, FailingSummarizerKeepsTheGivenSummary) {
  ContextCompiler c = flexible_only(1);
  c.summarizer = std::make_shared<FailingSummarizer>();
  AnchoredSummary given = AnchoredSummary::empty();
  given.sections[1].body = "keep sqlite";
  given.revision = 3;
  const auto out = c.compose("q", {seg(SegmentKind::OlderTurn, std::string(40, 'o'), 7)}, &given);
  EXPECT_TRUE(out.metrics.summarizer_invoked);
  EXPECT_TRUE(out.summarizer_failed);
  EXPECT_EQ(out.anchored_summary, given);
}

// Embeds texts mentioning "alpha" along one axis and everything else along another.
class AxisEmbedder : public Embedder {
 public:
  bool fail_query = false;
  std::expected<Embedding, std::string> embed(std::string_view text) const override {
    if (text == "query" && fail_query) return std::unexpected(std::string("offline"));
    if (text == "query" || text.find("alpha") != std::string_view::npos) return Embedding{1.0f, 0.0f};
    if (text.find("broken") != std::string_view::npos) return std::unexpected(std::string("bad"));
    return Embedding{0.0f, 1.0f};
  }
};

TEST(ContextCompiler, EmbedderReranksNonPinnedSegments) {
  ContextCompiler c = flexible_only(30);
  auto embedder = std::make_shared<AxisEmbedder>();
  c.embedder = embedder;
  const std::string filler(80, 'f');
  // By score the recent turn (age 0, importance 2) leads; by similarity the alpha one does.
  std::vector<Segment> in = {seg(SegmentKind::OlderTurn, "other " + filler, 0, 2.0f),
                             seg(SegmentKind::OlderTurn, "alpha " + filler, 5, 1.0f),
                             seg(SegmentKind::OlderTurn, "broken " + filler, 0, 3.0f)};
  auto out = c.compose("query", in);
  EXPECT_EQ(out.metrics.tier, "heuristic_summarization_embedding");
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_TRUE(out.segments[0].content.starts_with("alpha"));

  // When the query cannot be embedded the score order stands.
  embedder->fail_query = true;
  out = c.compose("query", in);
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_TRUE(out.segments[0].content.starts_with("broken"));
}

TEST(HeuristicScorer, ScoreTable) {
  HeuristicScorer s;
  EXPECT_EQ(s.score(seg(SegmentKind::SystemPrompt, "x"), "q", nullptr), std::numeric_limits<float>::max());
  EXPECT_EQ(s.score(seg(SegmentKind::UserPrompt, "x"), "", nullptr), std::numeric_limits<float>::max());

  EXPECT_FLOAT_EQ(s.score(seg(SegmentKind::OlderTurn, "x", kNoTurnAge), "", nullptr), 1.0f);
  EXPECT_NEAR(s.score(seg(SegmentKind::OlderTurn, "x", 2), "", nullptr), 0.81f, 1e-6);

  auto stale = seg(SegmentKind::MemoryBlock, "x", 0, 2.0f);
  stale.freshness = ContextFreshness::Stale;
  EXPECT_FLOAT_EQ(s.score(stale, "", nullptr), 1.0f);
  stale.freshness = ContextFreshness::Unknown;
  EXPECT_FLOAT_EQ(s.score(stale, "", nullptr), 1.7f);

  const CognitiveVitals low{.trust = 0.4f}, mid{.trust = 0.5f};
  EXPECT_FLOAT_EQ(s.score(seg(SegmentKind::OlderTurn, "x"), "", &low), 0.85f);
  EXPECT_FLOAT_EQ(s.score(seg(SegmentKind::OlderTurn, "x"), "", &mid), 1.0f);
  EXPECT_EQ(s.score(seg(SegmentKind::UserPrompt, "x"), "", &low), std::numeric_limits<float>::max());

  // Terms: two of the query's four (3+ bytes, case-folded, hyphens kept) are in the content.
  EXPECT_FLOAT_EQ(
      s.score(seg(SegmentKind::OlderTurn, "The Build-Cache was cold"), "why is the build-cache so slow", nullptr),
      1.0f + 0.35f * 2.0f / 4.0f);
  // A query term the content repeats counts once.
  EXPECT_FLOAT_EQ(s.score(seg(SegmentKind::OlderTurn, "THE the The cache"), "the build", nullptr),
                  1.0f + 0.35f * 1.0f / 2.0f);
  // A query without terms of 3+ bytes scores by base alone, tool names included.
  auto tool = Segment::tool_result("ls", "listing", 0);
  EXPECT_FLOAT_EQ(s.score(tool, "ls -l", nullptr), 0.8f);
  auto with_name = Segment::tool_result("shell_exec", "output", 0);
  auto without_name = with_name;
  without_name.name.reset();
  EXPECT_FLOAT_EQ(s.score(with_name, "rerun SHELL_EXEC please", nullptr) -
                      s.score(without_name, "rerun SHELL_EXEC please", nullptr),
                  0.5f);
}

TEST(ContextTerms, RunsOfLettersDigitsUnderscoreHyphen) {
  EXPECT_EQ(context_terms("Ab abc ABC x_y-z 日本語 a1"), (std::vector<std::string>{"abc", "x_y-z", "日本語"}));
  // A broken byte ends a term like any other separator; a term's length is counted in bytes.
  EXPECT_EQ(context_terms("abc\xFF" "def ab\xC3\xA9 \xC3\xA9\xC3\xA9 Def"),
            (std::vector<std::string>{"abc", "def", "ab\xC3\xA9", "\xC3\xA9\xC3\xA9"}));
}

}  // namespace
}  // namespace plix::context_compiler
