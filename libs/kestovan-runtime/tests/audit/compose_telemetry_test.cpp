#include "kestovan/runtime/audit/compose_telemetry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::audit::compose_telemetry {
namespace {

namespace cc = plix::context_compiler;
using types::ContentBlock;
using types::Message;
using types::MessageContent;
using types::Role;
using CB = types::ContentBlockAlternatives;

Message blocks_message(Role role, MessageContent::Blocks blocks) {
  Message m;
  m.role = role;
  m.content = MessageContent(std::move(blocks));
  return m;
}

ContentBlock text_block(std::string text) { return ContentBlock(CB::Text{std::move(text), std::nullopt}); }

std::vector<Segment> segments_of(const std::vector<Message>& history, std::string_view user) {
  std::vector<Segment> out;
  history_core_segments(history, user, out);
  return out;
}

// The compose switches, all off unless a test turns one on.
struct ComposeSwitches {
  test::EnvGuard apply{"PLIX_CONTEXT_COMPOSE_APPLY", std::nullopt};
  test::EnvGuard summarizer{"PLIX_CONTEXT_COMPOSE_SUMMARIZER", std::nullopt};
  test::EnvGuard embed{"PLIX_CONTEXT_COMPOSE_EMBED", std::nullopt};
  test::EnvGuard recall{"PLIX_COMPOSE_FAILURE_RECALL", std::nullopt};
  test::EnvGuard as_segments{"PLIX_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS", std::nullopt};
};

Segment memory_segment(std::string content, std::string name) {
  Segment s;
  s.content = std::move(content);
  s.name = std::move(name);
  s.role = cc::kRoleSystem;
  s.kind = cc::SegmentKind::MemoryBlock;
  return s;
}

TEST(ComposeHistorySegments, KindsWeightsAgesAndTheUserPrompt) {
  // user, assistant, user: the trailing user message stands for the current one.
  auto three = segments_of({Message::user("first"), Message::assistant("second"), Message::user("third")}, "now");
  ASSERT_EQ(three.size(), 3U);
  EXPECT_EQ(three[0].kind, cc::SegmentKind::RecentTurn);
  EXPECT_EQ(three[0].turn_age, 1U);
  EXPECT_EQ(three[0].role, cc::kRoleUser);
  EXPECT_EQ(three[1].turn_age, 0U);
  EXPECT_EQ(three[1].role, cc::kRoleAssistant);
  EXPECT_EQ(three[2].kind, cc::SegmentKind::UserPrompt);
  EXPECT_EQ(three[2].content, "now");
  EXPECT_FLOAT_EQ(three[2].importance, 2.0f);

  std::vector<Message> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i % 2 ? Message::assistant("a" + std::to_string(i)) : Message::user("u"));
  auto split = segments_of(ten, "");
  ASSERT_EQ(split.size(), 10U);  // ends with an assistant message: all ten considered, no prompt
  for (std::size_t j = 0; j < 10; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(split[j].kind, j < 6 ? cc::SegmentKind::OlderTurn : cc::SegmentKind::RecentTurn);
    EXPECT_FLOAT_EQ(split[j].importance, j < 6 ? 0.7f : 1.0f);
    EXPECT_EQ(split[j].turn_age, 9 - j);
  }

  // An empty message falls back to the trailing user message's text.
  auto fallback = segments_of({Message::assistant("x"), Message::user("typed")}, "");
  ASSERT_EQ(fallback.size(), 2U);
  EXPECT_EQ(fallback[1].kind, cc::SegmentKind::UserPrompt);
  EXPECT_EQ(fallback[1].content, "typed");
  EXPECT_TRUE(segments_of({}, "").empty());
}

TEST(ComposeHistorySegments, BlocksAreWalkedInOrder) {
  auto walked = segments_of(
      {blocks_message(Role::User, {text_block("one"), text_block("two"), ContentBlock(CB::Image{"image/png", "AAAA"}),
                                   text_block("three"), text_block("   ")}),
       blocks_message(Role::Assistant,
                      {ContentBlock(CB::Thinking{"pondering"}), ContentBlock(CB::Thinking{"  "}),
                       ContentBlock(CB::ToolUse{"t1", "", nlohmann::json{{"path", "a b"}}, std::nullopt}),
                       ContentBlock(CB::ToolUse{"t2", "read_file", nlohmann::json::object(), std::nullopt})}),
       blocks_message(Role::User, {ContentBlock(CB::ToolResult{"t1", "", "result text", false}),
                                   ContentBlock(CB::ToolResult{"t2", "read_file", "file body", false})}),
       Message::assistant("done")},
      "go");
  struct Want {
    std::string content;
    cc::SegmentKind kind;
    std::uint8_t role;
    std::optional<std::string> name;
    std::uint32_t age;
  };
  const std::vector<Want> want = {
      {"one\n\ntwo", cc::SegmentKind::RecentTurn, cc::kRoleUser, std::nullopt, 3},
      {"[image attachment]", cc::SegmentKind::RecentTurn, cc::kRoleUser, std::nullopt, 3},
      {"three\n\n   ", cc::SegmentKind::RecentTurn, cc::kRoleUser, std::nullopt, 3},  // kept as accumulated
      {"pondering", cc::SegmentKind::RecentTurn, cc::kRoleAssistant, std::nullopt, 2},
      {R"({"path":"a b"})", cc::SegmentKind::ToolResult, cc::kRoleTool, "tool_use", 2},
      {"{}", cc::SegmentKind::ToolResult, cc::kRoleTool, "read_file", 2},
      {"result text", cc::SegmentKind::ToolResult, cc::kRoleTool, "tool", 1},
      {"file body", cc::SegmentKind::ToolResult, cc::kRoleTool, "read_file", 1},
      {"done", cc::SegmentKind::RecentTurn, cc::kRoleAssistant, std::nullopt, 0},
      {"go", cc::SegmentKind::UserPrompt, cc::kRoleUser, std::nullopt, 0},
  };
  ASSERT_EQ(walked.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walked[i].content, want[i].content);
    EXPECT_EQ(walked[i].kind, want[i].kind);
    EXPECT_EQ(walked[i].role, want[i].role);
    EXPECT_EQ(walked[i].name, want[i].name);
    EXPECT_EQ(walked[i].turn_age, want[i].age);
  }
  EXPECT_FLOAT_EQ(walked[4].importance, 0.8f);
}

// Where the layout puts the system prompt, failure recall and graph memory, read through the
// apply-mode swap: system-role segments come back joined in their composed order.
TEST(ComposeTelemetryLayouts, SystemPartsFollowTheLayout) {
  ComposeSwitches switches;
  test::EnvGuard apply("PLIX_CONTEXT_COMPOSE_APPLY", "on");
  struct Case {
    std::string name;
    bool as_segments;
    std::string system_prompt;
    std::optional<std::string> memory_free;
    std::optional<std::vector<Segment>> memory;
    std::vector<std::string> order;  // markers in the composed system prompt, in order
    std::vector<std::string> absent;
  };
  const Segment recall = memory_segment("recallmarker", "failure_recall_fts");
  const std::vector<Case> cases = {
      {"default layout: recall after the system prompt",
       false,
       "sysmarker withmemory",
       std::nullopt,
       std::nullopt,
       {"sysmarker", "recallmarker"},
       {}},
      {"default layout, empty prompt: recall first", false, "", std::nullopt, std::nullopt, {"recallmarker"}, {}},
      {"segments: memory-free prompt, recall, then memory",
       true,
       "sysmarker withmemory",
       "sysmarker",
       std::vector<Segment>{memory_segment("memorymarker", "KnownFacts")},
       {"sysmarker", "recallmarker", "memorymarker"},
       {"withmemory"}},
      {"segments asked, list empty: default layout",
       true,
       "sysmarker withmemory",
       "sysmarker",
       std::vector<Segment>{},
       {"sysmarker", "withmemory", "recallmarker"},
       {}},
      {"segments switch off: default layout",
       false,
       "sysmarker withmemory",
       "sysmarker",
       std::vector<Segment>{memory_segment("memorymarker", "KnownFacts")},
       {"sysmarker", "withmemory", "recallmarker"},
       {"memorymarker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard segs("PLIX_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS",
                        c.as_segments ? std::optional<std::string>("1") : std::nullopt);
    std::string system = c.system_prompt;
    std::vector<Message> messages = {Message::user("hello there")};
    process_compose_telemetry_for_turn("layout-agent", system, messages, "hello there", recall, c.memory,
                                       c.memory_free);
    std::size_t at = 0;
    for (const auto& marker : c.order) {
      const std::size_t found = system.find(marker, at);
      ASSERT_NE(found, std::string::npos) << marker << " in " << system;
      at = found;
    }
    for (const auto& marker : c.absent) EXPECT_EQ(system.find(marker), std::string::npos) << marker;
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].role, Role::User);
    EXPECT_TRUE(take_compose_turn("layout-agent"));
  }
}

TEST(ComposeTelemetryRecord, EstimatesAreKeptPerAgentUntilTaken) {
  ComposeSwitches switches;
  std::string system = "You are a careful assistant.";
  std::vector<Message> messages = {Message::user("earlier"), Message::assistant("reply"), Message::user("now")};
  process_compose_telemetry_for_turn("agent-a", system, messages, "now", std::nullopt, std::nullopt, std::nullopt);
  auto first = take_compose_turn("agent-a");
  ASSERT_TRUE(first);
  EXPECT_GT(first->original_tokens, 0U);
  EXPECT_LE(first->composed_tokens, first->original_tokens);
  EXPECT_EQ(first->tier, "heuristic");
  EXPECT_FALSE(take_compose_turn("agent-a"));  // consumed

  // Two turns without a take leave only the second; the switches name the tier.
  record_compose_turn("agent-a", 100, 90, "first");
  test::EnvGuard summarize("PLIX_CONTEXT_COMPOSE_SUMMARIZER", " TRUE ");
  test::EnvGuard embed("PLIX_CONTEXT_COMPOSE_EMBED", "yes");
  process_compose_telemetry_for_turn("agent-a", system, messages, "now", std::nullopt, std::nullopt, std::nullopt);
  record_compose_turn("agent-b", 7, 5, "other");
  auto second = take_compose_turn("agent-a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tier, "heuristic_summarization_embedding");
  EXPECT_EQ(take_compose_turn("agent-b"), (ComposeTurn{7, 5, "other"}));
  // Without apply mode nothing was swapped.
  EXPECT_EQ(system, "You are a careful assistant.");
  EXPECT_EQ(messages.size(), 3U);
}

TEST(ComposeTelemetryApply, ThePromptIsSwappedOnlyForAPlainHistoryWithMessages) {
  ComposeSwitches switches;
  struct Case {
    std::string name;
    bool apply;
    std::string system;
    std::vector<Message> messages;
    std::string user;
    bool swapped;
    std::string line;  // logged at debug, empty: none of the keep lines
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"plain, apply on",
       true,
       "Be brief.",
       {Message::user("hi"), Message::assistant("hello"), Message::user("go")},
       "go",
       true,
       "",
       true},
      {"plain, apply off", false, "Be brief.", {Message::user("hi"), Message::user("go")}, "go", false, "", true},
      {"tool result, apply on",
       true,
       "Be brief.",
       {blocks_message(Role::User, {ContentBlock(CB::ToolResult{"t", "x", "out", false})}), Message::user("go")},
       "go",
       false,
       "compose M2: skipping prompt swap (non-text `MessageContent` in history)",
       true},
      {"tool result, apply off",
       false,
       "Be brief.",
       {blocks_message(Role::User, {ContentBlock(CB::ToolResult{"t", "x", "out", false})}), Message::user("go")},
       "go",
       false,
       "compose M2: skipping prompt swap (non-text `MessageContent` in history)",
       true},
      {"only the system prompt",
       true,
       "Be brief.",
       {},
       "",
       false,
       "compose M2: no messages in composed output, keeping host prompt",
       true},
      {"nothing at all", true, "", {}, "", false, "compose_telemetry: no segments to score", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard apply("PLIX_CONTEXT_COMPOSE_APPLY", c.apply ? std::optional<std::string>("1") : std::nullopt);
    test::LogCapture logs("runtime");
    std::string system = c.system;
    std::vector<Message> messages = c.messages;
    process_compose_telemetry_for_turn("apply-agent", system, messages, c.user, std::nullopt, std::nullopt,
                                       std::nullopt);
    if (c.swapped) {
      // The composed prompt: the system prompt kept, each turn a plain message of its role.
      EXPECT_EQ(system, "Be brief.");
      ASSERT_EQ(messages.size(), 3U);
      EXPECT_EQ(messages[0].role, Role::User);
      EXPECT_EQ(messages[1].role, Role::Assistant);
      EXPECT_EQ(messages[2].role, Role::User);
      EXPECT_EQ(*messages[2].content.text(), "go");
    } else {
      EXPECT_EQ(system, c.system);
      EXPECT_EQ(messages, c.messages);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.has("debug " + c.line)) << logs.text();
    }
    EXPECT_EQ(take_compose_turn("apply-agent").has_value(), c.recorded);
  }
}

// Apply mode changes what is done with the composed prompt, never the figures recorded for it.
TEST(ComposeTelemetryApply, TheFiguresAreTheSameWithAndWithoutApply) {
  ComposeSwitches switches;
  const std::string prompt(4000, 's');
  const std::vector<std::vector<Message>> histories = {
      {Message::user("hi"), Message::assistant(std::string(90000, 'a')), Message::user("go")},
      {},
  };
  for (const auto& history : histories) {
    std::optional<ComposeTurn> figures[2];
    for (const bool apply : {false, true}) {
      test::EnvGuard env("PLIX_CONTEXT_COMPOSE_APPLY", apply ? std::optional<std::string>("1") : std::nullopt);
      std::string system = prompt;
      std::vector<Message> messages = history;
      process_compose_telemetry_for_turn("figures-agent", system, messages, history.empty() ? "" : "go", std::nullopt,
                                         std::nullopt, std::nullopt);
      figures[apply] = take_compose_turn("figures-agent");
      if (!apply) {
        EXPECT_EQ(system, prompt);
      }
    }
    ASSERT_TRUE(figures[0]);
    EXPECT_EQ(figures[0], figures[1]);
    EXPECT_GE(figures[0]->original_tokens, prompt.size() / 4);
  }
}

// A learning stand-in: every failure node is a hit, rendered one line each.
class LineLearning final : public FailureRecallLearning {
 public:
  std::optional<FailureRecallHit> hit_from_node(const plix::memory::PlixMemoryNode& node) const override {
    const auto* failure = node.node_type.get_if<plix::memory::FailurePayload>();
    if (failure == nullptr) return std::nullopt;
    FailureRecallHit hit;
    hit.node_id = node.id;
    hit.source = failure->failure.source;
    hit.message = failure->failure.message;
    return hit;
  }
  std::string format_failure_prevention_block(std::string_view title,
                                              const std::vector<FailureRecallHit>& hits) const override {
    std::string out = "### " + std::string(title) + "\n";
    for (const auto& h : hits) out += "- " + h.message + "\n";
    return out;
  }
};

TEST(ComposeFailureRecall, ReadsTheWritersStoreOnlyWhenSwitchedOnAndAvailable) {
  ComposeSwitches switches;
  test::TempDir dir;
  const std::string agent = base::Uuid::v4().to_string();
  auto writer = graph::GraphMemoryWriter::open_with_notify(agent, nullptr, {.home = dir.path()});
  ASSERT_TRUE(writer) << writer.error();
  auto node = plix::memory::PlixMemoryNode::new_tool_execution_failure_with_source(
      "shell", "disk quota exceeded while copying", std::string("s1"), std::nullopt, std::nullopt);
  node.agent_id = agent;
  ASSERT_TRUE((*writer)->graph()->memory.store().write_node(node));
  const LineLearning learning;

  auto load = [&](graph::GraphMemoryWriter* w, const FailureRecallLearning* l) {
    return test::run(load_failure_recall_segment_for_compose(agent, "disk quota exceeded", w, l));
  };
  EXPECT_FALSE(load(writer->get(), &learning));  // switch off
  test::EnvGuard on("PLIX_COMPOSE_FAILURE_RECALL", "1");
  EXPECT_FALSE(load(nullptr, &learning));      // no writer: no lock taken, nothing
  EXPECT_FALSE(load(writer->get(), nullptr));  // no learning loops in this build
  auto segment = load(writer->get(), &learning);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->name, "failure_recall_fts");
  EXPECT_EQ(segment->kind, cc::SegmentKind::MemoryBlock);
  EXPECT_NE(segment->content.find("disk quota exceeded while copying"), std::string::npos);
  // The lock is free again afterwards.
  EXPECT_TRUE((*writer)->try_lock());
  EXPECT_FALSE(test::run(load_failure_recall_segment_for_compose(agent, "unrelated words", writer->get(), &learning)));
}

}  // namespace
}  // namespace kestovan::runtime::audit::compose_telemetry
