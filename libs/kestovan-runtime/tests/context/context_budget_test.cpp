#include "kestovan/runtime/context/context_budget.hpp"

#include <gtest/gtest.h>

#include "kestovan/runtime/context/compactor.hpp"
#include "kestovan/runtime/context/context_overflow.hpp"

namespace ctx = kestovan::runtime::context;
using kestovan::types::ContentBlock;
using kestovan::types::Message;
using kestovan::types::MessageContent;
using kestovan::types::Role;

namespace {

Message result_msg(const std::string& id, std::string content) {
  Message m = Message::user("");
  m.content = MessageContent(MessageContent::Blocks{ContentBlock::ToolResult{id, "t", std::move(content), false}});
  return m;
}
Message call_msg(const std::string& id) {
  Message m = Message::assistant("");
  m.content =
      MessageContent(MessageContent::Blocks{ContentBlock::ToolUse{id, "t", nlohmann::json::object(), std::nullopt}});
  return m;
}
const std::string& result_text(const Message& m) {
  return (*m.content.blocks())[0].get_if<ContentBlock::ToolResult>()->content;
}

TEST(ContextBudget, SingleResultBudgetAndCuts) {
  ctx::ContextBudget b;
  EXPECT_EQ(b.single_result_budget(), 120000u);
  EXPECT_EQ(b.guard_headroom(), 300000u);
  std::string exact(120000, 'a');
  EXPECT_EQ(ctx::truncate_tool_result_dynamic(exact, b), exact);
  std::string over(120001, 'a');
  EXPECT_EQ(ctx::truncate_tool_result_dynamic(over, b),
            std::string(119900, 'a') +
                "\n\n[TRUNCATED: result was 120001 chars, showing first 119900 (budget: 30% of 200K context window)]");
  over[120000 - 150] = '\n';
  auto cut = ctx::truncate_tool_result_dynamic(over, b);
  EXPECT_TRUE(
      cut.starts_with(std::string(119850, 'a') + "\n\n[TRUNCATED: result was 120001 chars, showing first 119850"));
  ctx::ContextBudget small{1500, 2.0, 4.0};
  EXPECT_NE(ctx::truncate_tool_result_dynamic(std::string(2000, 'x'), small).find("of 1K context"), std::string::npos);
}

TEST(ContextBudget, TruncateTo) {
  EXPECT_EQ(ctx::truncate_to("short", 2000), "short");
  std::string t(3000, 'z');
  EXPECT_EQ(ctx::truncate_to(t, 2000),
            std::string(1920, 'z') + "\n\n[COMPACTED: 3000 \xE2\x86\x92 1920 chars by context guard]");
  t[1850] = '\n';
  EXPECT_TRUE(ctx::truncate_to(t, 2000).starts_with(std::string(1850, 'z') + "\n\n[COMPACTED: 3000 \xE2\x86\x92 1850"));
}

TEST(ContextBudget, GuardCutsOldestFirstUntilItFits) {
  ctx::ContextBudget b{10000, 2.0, 4.0};  // headroom 15000, per-result cap 10000
  std::vector<Message> msgs = {result_msg("a", std::string(12000, 'a')), result_msg("b", std::string(5000, 'b')),
                               result_msg("c", std::string(5000, 'c'))};
  std::size_t n = ctx::apply_context_guard(msgs, b);
  // First pass cuts "a" to the cap; the total (about 20000) is still over, so "a" goes to 2000,
  // which is enough: the newer results stay as they are.
  EXPECT_EQ(n, 2u);
  EXPECT_LE(result_text(msgs[0]).size(), 2000u);
  EXPECT_EQ(result_text(msgs[1]).size(), 5000u);
  EXPECT_EQ(result_text(msgs[2]).size(), 5000u);

  std::vector<Message> fits = {result_msg("a", std::string(15000, 'a'))};
  EXPECT_EQ(ctx::apply_context_guard(fits, b), 0u);
}

TEST(ContextOverflow, Thresholds) {
  // 200000 tokens at 70 % / 90 %: an estimate of exactly 140000 changes nothing.
  std::vector<Message> msgs = {Message::user(std::string(140000 * 4 - 16, 'x'))};
  EXPECT_EQ(ctx::recover_from_overflow(msgs, std::nullopt, nullptr, 200000, 7000, 9000).kind,
            ctx::RecoveryStage::Kind::None);
}

TEST(ContextOverflow, StagesEscalate) {
  using Kind = ctx::RecoveryStage::Kind;
  // 30 messages of 1000 tokens each; a 40000-token window has soft 28000 and hard 36000.
  std::vector<Message> msgs;
  for (int i = 0; i < 30; ++i)
    msgs.push_back(i % 2 ? Message::assistant(std::string(3984, 'a')) : Message::user(std::string(3984, 'u')));
  auto moderate = msgs;
  auto r = ctx::recover_from_overflow(moderate, std::nullopt, nullptr, 40000, 7000, 9000);
  EXPECT_EQ(r, (ctx::RecoveryStage{Kind::ModerateTrim, 20}));
  EXPECT_EQ(moderate.size(), 10u);

  // Above the hard threshold: straight to stage 2, the note goes in front of the last 4.
  auto aggressive = msgs;
  r = ctx::recover_from_overflow(aggressive, std::nullopt, nullptr, 20000, 7000, 9000);
  EXPECT_EQ(r, (ctx::RecoveryStage{Kind::AggressiveCompaction, 26}));
  ASSERT_EQ(aggressive.size(), 5u);
  EXPECT_EQ(aggressive[0].content.text_content(),
            "[System: 26 earlier messages were removed due to context overflow. The conversation continues from "
            "here. Use /compact for smarter summarization.]");

  // Few messages with a huge tool result: stage 3 cuts it.
  std::vector<Message> tools = {call_msg("a"), result_msg("a", std::string(80000, 'r'))};
  r = ctx::recover_from_overflow(tools, std::nullopt, nullptr, 20000, 7000, 9000);
  EXPECT_EQ(r, (ctx::RecoveryStage{Kind::ToolResultTruncation, 1}));
  EXPECT_EQ(result_text(tools[1]),
            std::string(1920, 'r') + "\n\n[OVERFLOW RECOVERY: truncated from 80000 to 1920 chars]");

  // Nothing to remove or cut: exhausted, list unchanged.
  std::vector<Message> stuck = {Message::user(std::string(100000, 'x'))};
  auto before = stuck;
  EXPECT_EQ(ctx::recover_from_overflow(stuck, std::nullopt, nullptr, 1000, 7000, 9000).kind, Kind::Exhausted);
  EXPECT_EQ(stuck, before);
}

TEST(ContextOverflow, DrainBoundaryKeepsCallWithResult) {
  std::vector<Message> msgs = {Message::user("q"), call_msg("a"), result_msg("a", "out"), Message::assistant("done")};
  EXPECT_EQ(ctx::safe_drain_boundary(msgs, 2), 1u);
  EXPECT_EQ(ctx::safe_drain_boundary(msgs, 3), 3u);
  EXPECT_EQ(ctx::safe_drain_boundary(msgs, 0), 0u);
  EXPECT_EQ(ctx::safe_drain_boundary(msgs, 4), 4u);
}

TEST(ContextOverflow, EstimateCountsToolsAndPrompt) {
  std::vector<Message> msgs = {Message::user("abcd")};                                          // 4 + 16
  std::vector<kestovan::types::ToolDefinition> tools = {{"t", "d", nlohmann::json{{"a", 1}}}};  // 1 + 1 + 7
  EXPECT_EQ(ctx::estimate_token_count(msgs, std::string("1234567"), &tools), (20u + 7u + 9u) / 4);
}

}  // namespace
