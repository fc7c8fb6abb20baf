#include "kestovan/runtime/context/compactor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "kestovan/memory/session.hpp"
#include "support/async.hpp"

namespace ctx = kestovan::runtime::context;
namespace rt = kestovan::runtime::llm;
using kestovan::types::ContentBlock;
using kestovan::types::Message;
using kestovan::types::MessageContent;

namespace {

// A driver that answers from a script and keeps every request it was sent.
class ScriptedDriver : public rt::LlmDriver {
 public:
  std::deque<rt::LlmResult> script;
  std::vector<rt::CompletionRequest> requests;

  boost::asio::awaitable<rt::LlmResult> complete(const rt::CompletionRequest& request) override {
    requests.push_back(request);
    if (script.empty()) co_return std::unexpected(rt::LlmError::http("script exhausted"));
    auto r = std::move(script.front());
    script.pop_front();
    co_return r;
  }
};

rt::LlmResult text(const std::string& t) {
  rt::CompletionResponse r;
  if (!t.empty()) r.content.push_back(ContentBlock::Text{t, std::nullopt});
  return r;
}

using kestovan::test::run;

kestovan::memory::Session session_of(std::size_t n) {
  kestovan::memory::Session s;
  for (std::size_t i = 0; i < n; ++i)
    s.messages.push_back(i % 2 ? Message::assistant("answer " + std::to_string(i))
                               : Message::user("question " + std::to_string(i)));
  return s;
}

std::string prompt_of(const rt::CompletionRequest& r) { return r.messages[0].content.text_content(); }

TEST(Compactor, ShortSessionNeedsNoModel) {
  auto d = std::make_shared<ScriptedDriver>();
  auto r = run(ctx::compact_session(d, "m", session_of(10), {}));
  EXPECT_EQ(r.summary, "");
  EXPECT_EQ(r.kept_messages.size(), 10u);
  EXPECT_EQ(r.compacted_count, 0u);
  EXPECT_FALSE(r.used_fallback);
  EXPECT_TRUE(d->requests.empty());
}

TEST(Compactor, SinglePassRequestShape) {
  auto d = std::make_shared<ScriptedDriver>();
  d->script.push_back(text("the summary"));
  auto s = session_of(31);
  s.messages[20].role = kestovan::types::Role::Assistant;
  s.messages[20].content =
      MessageContent(MessageContent::Blocks{ContentBlock::ToolUse{"c1", "shell_exec", {{"cmd", "ls"}}, std::nullopt}});
  s.messages[21].role = kestovan::types::Role::User;
  s.messages[21].content =
      MessageContent(MessageContent::Blocks{ContentBlock::ToolResult{"c1", "shell_exec", "a b", false}});
  auto r = run(ctx::compact_session(d, "claude-x", s, {}));
  EXPECT_EQ(r.summary, "the summary");
  EXPECT_EQ(r.compacted_count, 20u);
  EXPECT_EQ(r.kept_messages.size(), 11u);
  EXPECT_EQ(r.chunks_used, 1u);
  ASSERT_EQ(d->requests.size(), 1u);
  const auto& req = d->requests[0];
  EXPECT_EQ(req.model, "claude-x");
  EXPECT_EQ(req.max_tokens, 1024u);
  EXPECT_FLOAT_EQ(req.temperature, 0.3f);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_EQ(*req.system,
            "You are a conversation summarizer. Produce a concise summary that captures all key facts, decisions, and "
            "context from the conversation.");
  EXPECT_TRUE(prompt_of(req).starts_with(
      "Summarize the following conversation preserving key facts, decisions, user preferences, and important "
      "context. Be concise but thorough. Output only the summary, no preamble.\n\n---\nUser: question 0\n\n"));
  EXPECT_TRUE(prompt_of(req).ends_with("Assistant: answer 19\n\n---"));
}

TEST(Compactor, ThreeAttemptsThenChunksThenFallback) {
  // Single pass: three empty answers. Chunked: 20 messages in chunks of 8 (0.4 x 20), all failing.
  auto d = std::make_shared<ScriptedDriver>();
  for (int i = 0; i < 3; ++i) d->script.push_back(text(""));
  for (int i = 0; i < 9; ++i) d->script.push_back(std::unexpected(rt::LlmError::api(500, "boom")));
  auto r = run(ctx::compact_session(d, "m", session_of(30), {}));
  EXPECT_TRUE(r.used_fallback);
  EXPECT_EQ(r.chunks_used, 0u);
  EXPECT_EQ(r.summary,
            "[Session compacted: 20 messages removed. Recent 10 messages preserved. Summarization was unavailable.]");
  EXPECT_EQ(d->requests.size(), 12u);
}

TEST(Compactor, ChunksMergeWithPlaceholders) {
  auto d = std::make_shared<ScriptedDriver>();
  d->script.push_back(text("first part"));
  for (int i = 0; i < 3; ++i) d->script.push_back(std::unexpected(rt::LlmError::http("down")));
  d->script.push_back(text("merged"));
  std::vector<Message> eight(session_of(8).messages);
  auto r = run(ctx::summarize_in_chunks(d, "m", eight, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "merged");
  ASSERT_EQ(d->requests.size(), 5u);
  EXPECT_EQ(prompt_of(d->requests[4]),
            "Merge these 2 conversation summaries into one concise, coherent summary. Preserve all key facts, "
            "decisions, and context. Output only the merged summary.\n\n--- Part 1 ---\nfirst part\n\n--- Part 2 "
            "---\n[Chunk 2: 3 messages, summarization unavailable]");

  auto plain = std::make_shared<ScriptedDriver>();
  plain->script.push_back(text("a"));
  plain->script.push_back(text("b"));
  plain->script.push_back(text(""));
  EXPECT_EQ(*run(ctx::summarize_in_chunks(plain, "m", eight, {})), "a\n\nb");

  auto failing = std::make_shared<ScriptedDriver>();
  auto all_fail = run(ctx::summarize_in_chunks(failing, "m", eight, {}));
  ASSERT_FALSE(all_fail);
  EXPECT_EQ(all_fail.error(), "All 2 chunks failed to summarize: LLM summarization failed: " +
                                  rt::LlmError::http("script exhausted").to_string());
}

TEST(Compactor, ConversationTextCaps) {
  std::vector<Message> msgs;
  Message m = Message::user("");
  m.content = MessageContent(
      MessageContent::Blocks{ContentBlock::Thinking{"hidden"}, ContentBlock::Image{"image/png", "AAAA"},
                             ContentBlock::ToolResult{"x", "t", std::string(5000, 'r') + " end", true},
                             ContentBlock::ToolUse{"x", "big", {{"k", std::string(300, 'v')}}, std::nullopt}});
  msgs.push_back(m);
  msgs.push_back(Message::assistant(std::string(50000, 'w')));
  std::string t = ctx::build_conversation_text(msgs, {});
  EXPECT_TRUE(
      t.starts_with("[Image: image/png]\n\n[Tool result (ERROR): [base64 blob, 5000 chars removed] end]\n\n"
                    "[Used tool 'big' with params: {\"k\":\"" +
                    std::string(194, 'v') + "...]\n\n"));
  EXPECT_TRUE(t.ends_with("Assistant: " + std::string(20000, 'w') + "...[truncated from 50000 chars]\n\n"));
}

TEST(ContextReport, PressureLevelsAndBar) {
  auto report_for = [](std::uint64_t tokens, std::uint64_t window) {
    std::vector<Message> msgs = {Message::user(std::string(tokens * 4 - 16, 'x'))};
    return ctx::generate_context_report(msgs, std::nullopt, nullptr, window);
  };
  EXPECT_EQ(report_for(850, 1000).pressure, ctx::ContextPressure::High);
  EXPECT_EQ(report_for(851, 1000).pressure, ctx::ContextPressure::Critical);
  EXPECT_EQ(report_for(500, 1000).pressure, ctx::ContextPressure::Low);
  auto zero = report_for(10, 0);
  EXPECT_EQ(zero.context_window, 1u);
  EXPECT_EQ(zero.usage_percent, 100.0);
  EXPECT_EQ(zero.pressure, ctx::ContextPressure::Critical);
  auto full = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xE2\x96\x88";
    return s;
  };
  auto light = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xE2\x96\x91";
    return s;
  };
  EXPECT_NE(ctx::format_context_report(report_for(5, 100000)).find(light(20) + " 0.0%"), std::string::npos);
  EXPECT_NE(ctx::format_context_report(report_for(2000, 1000)).find(full(20) + " 100.0%"), std::string::npos);
  auto r = report_for(425, 1000);
  EXPECT_EQ(
      ctx::format_context_report(r),
      "**Context Usage:** " + full(9) + light(11) +
          " 42.5% (425 / 1000 tokens)\n\n**Breakdown:**"
          "\n- System prompt: ~0 tokens\n- Messages (1): ~425 tokens\n- Tool definitions: ~0 tokens\n\n**Pressure:** "
          "Low\n**Recommendation:** Context usage is healthy.");
}

}  // namespace
