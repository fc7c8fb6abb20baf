// Compaction and the session lifecycle of an agent, on a temp home against the fake provider.

#include <gtest/gtest.h>

#include <fstream>

#include "kestovan/base/file.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"
#include "kestovan/runtime/context/compactor.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using testing::TurnTest;
using types::ContentBlock;
using types::ContentBlockAlternatives;
using types::Message;
using types::Role;

std::vector<Message> chat(std::size_t n) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(Message{i % 2 ? Role::Assistant : Role::User, "message " + std::to_string(i), {}, {}, {}});
  return out;
}

class Sessions : public TurnTest {
 protected:
  void seed(const types::AgentId& id, std::vector<Message> messages) {
    auto s = stored_session(id);
    s.messages = std::move(messages);
    ASSERT_TRUE(kernel->memory()->sessions().save_session(s));
  }
  KernelResult<std::string> compact(const types::AgentId& id) {
    auto k = kernel;
    return kestovan::test::run_on(rt.executor(), k->compact_agent_session(id));
  }
};

TEST_F(Sessions, CompactionSummarisesAllButTheNewestMessages) {
  ASSERT_TRUE(boot_fake());
  const auto id = spawn("talker");
  seed(id, chat(30));
  EXPECT_EQ(compact(id).value(), "No compaction needed (30 messages, threshold 30)");
  EXPECT_TRUE(provider.model_calls().empty());

  seed(id, chat(31));
  provider.push(test::FakeReply::text("the summary"));
  EXPECT_EQ(compact(id).value(),
            "Compacted 21 messages into summary (11 chars), kept 10 recent messages. Post-audit: clean.");
  const auto s = stored_session(id);
  ASSERT_EQ(s.messages.size(), 10u);
  EXPECT_EQ(*s.messages.front().content.text(), "message 21");
  const auto canonical = kernel->memory()->sessions().load_canonical(id).value();
  EXPECT_EQ(canonical.compacted_summary, "the summary");
  EXPECT_EQ(canonical.messages.size(), 10u);

  const auto ghost = types::AgentId::generate();
  EXPECT_EQ(compact(ghost).error().to_string(), "Agent not found: " + ghost.to_string());
}

TEST_F(Sessions, AToolPairAcrossTheCutStaysTogetherAndFailedCallsFallBack) {
  ASSERT_TRUE(boot_fake());
  const auto id = spawn("tooler");
  auto messages = chat(31);
  messages[20] = Message{Role::Assistant,
                         types::MessageContent::Blocks{ContentBlock(
                             ContentBlockAlternatives::ToolUse{"t1", "file_read", nlohmann::json::object(), {}})},
                         {},
                         {},
                         {}};
  messages[21] = Message{
      Role::User,
      types::MessageContent::Blocks{ContentBlock(ContentBlockAlternatives::ToolResult{"t1", "file_read", "ok", false})},
      {},
      {},
      {}};
  seed(id, messages);
  for (int i = 0; i < 40; ++i) provider.push(test::FakeReply::error(400, "bad request"));
  auto report = compact(id);
  ASSERT_TRUE(report) << report.error().to_string();
  const std::string fallback =
      "[Session compacted: 20 messages removed. Recent 11 messages preserved. Summarization was unavailable.]";
  EXPECT_EQ(kernel->memory()->sessions().load_canonical(id)->compacted_summary, fallback);
  EXPECT_TRUE(report->starts_with(fmt::format("Compacted 20 messages into summary ({} chars)", fallback.size())))
      << *report;
  // The canonical session takes the kept messages as cut; the session the repaired ones
  // (the tool result and the user text after it merge).
  EXPECT_EQ(kernel->memory()->sessions().load_canonical(id)->messages.size(), 11u);
  EXPECT_TRUE(report->find(fmt::format("kept {} recent", stored_session(id).messages.size())) != std::string::npos);
}

TEST_F(Sessions, ATurnCompactsALongSessionBeforeItsModelCall) {
  ASSERT_TRUE(boot_fake());
  const auto id = spawn("long");
  auto k = kernel;
  // At 30 messages the turn goes straight to its model call.
  seed(id, chat(30));
  provider.push(test::FakeReply::text("short answer"));
  ASSERT_TRUE(kestovan::test::run_on(rt.executor(), k->send_message(id, "first")));
  ASSERT_EQ(provider.model_calls().size(), 1u);
  EXPECT_EQ(provider.body(0)["messages"].size(), 32u);  // the system prompt, 30 and the new one

  // At 31 the summary call comes first, and the turn's call carries the kept messages only.
  seed(id, chat(31));
  provider.push(test::FakeReply::text("the summary"));
  provider.push(test::FakeReply::text("long answer"));
  auto answered = kestovan::test::run_on(rt.executor(), k->send_message(id, "second"));
  ASSERT_TRUE(answered) << answered.error().to_string();
  ASSERT_EQ(provider.model_calls().size(), 3u);
  const auto turn_call = provider.body(2);
  EXPECT_LT(turn_call["messages"].size(), 31u);
  EXPECT_TRUE(turn_call["messages"].back()["content"].get<std::string>().ends_with("second"));
  EXPECT_EQ(kernel->memory()->sessions().load_canonical(id)->compacted_summary, "the summary");
  EXPECT_EQ(*stored_session(id).messages.back().content.text(), "long answer");
}

TEST_F(Sessions, AUserCompactionWaitsForTheRunningTurnAndLosesNoMessage) {
  ASSERT_TRUE(boot_fake());
  const auto id = spawn("busy");
  seed(id, chat(30));  // the turn itself does not compact at 30; its exchange makes 32
  test::FakeReply slow = test::FakeReply::text("turn answer");
  slow.delay = std::chrono::milliseconds(300);
  provider.push(std::move(slow));
  provider.push(test::FakeReply::text("the summary"));
  auto k = kernel;
  auto turn = kestovan::test::spawn_future(rt.executor(), k->send_message(id, "late question"));
  ASSERT_TRUE(testing::eventually([&] { return kernel->turn_state().inflight(id) == 1; }));
  auto compaction = kestovan::test::spawn_future(rt.executor(), k->compact_agent_session(id));
  ASSERT_TRUE(turn.get());
  const auto report = compaction.get();
  ASSERT_TRUE(report);
  // It waited for the turn: it saw the turn's two messages on top of the 30.
  EXPECT_TRUE(report->starts_with("Compacted 22 messages")) << *report;
  // The turn's exchange was saved before the compaction read the session, so it is among
  // the kept messages instead of being overwritten by the compacted copy.
  const auto s = stored_session(id);
  ASSERT_FALSE(s.messages.empty());
  EXPECT_EQ(*s.messages.back().content.text(), "turn answer");
}

TEST_F(Sessions, TheLifecycleMovesTheCurrentSessionAndSavesIt) {
  ASSERT_TRUE(boot_fake());
  const auto id = spawn("keeper");
  const auto first = kernel->registry().get(id)->session_id;
  auto created = kernel->create_agent_session(id, "work").value();
  EXPECT_EQ(created["label"], "work");
  auto listed = kernel->list_agent_sessions(id).value();
  ASSERT_EQ(listed.size(), 2u);
  std::size_t active = 0;
  for (const auto& item : listed) active += item["active"].get<bool>() ? 1 : 0;
  EXPECT_EQ(active, 1u);
  EXPECT_EQ(kernel->registry().get(id)->session_id.to_string(), created["session_id"]);

  ASSERT_TRUE(kernel->switch_agent_session(id, first));
  const auto other = spawn("other");
  const auto foreign = kernel->registry().get(other)->session_id;
  EXPECT_EQ(kernel->switch_agent_session(id, foreign).error().to_string(),
            "Internal error: Session belongs to a different agent");
  EXPECT_EQ(kernel->switch_agent_session(id, types::SessionId::generate()).error().to_string(),
            "Internal error: Session not found");

  // The agent's row names its current session, so a reopened database points at it.
  kernel->shutdown();
  kernel.reset();
  ASSERT_TRUE(boot_fake());
  ASSERT_TRUE(kernel->registry().get(id));
  EXPECT_EQ(kernel->registry().get(id)->session_id, first);
  EXPECT_EQ(kernel->list_agent_sessions(id).value().size(), 2u);

  ASSERT_TRUE(kernel->clear_agent_history(id));
  EXPECT_EQ(kernel->list_agent_sessions(id).value().size(), 1u);
  EXPECT_NE(kernel->registry().get(id)->session_id, first);
  auto report = kernel->context_report(id).value();
  EXPECT_EQ(report.message_count, 0u);
}

TEST_F(Sessions, AResetSavesTheOpeningExchangesAndKeepsTheUsageWindow) {
  ASSERT_TRUE(boot_fake());
  const auto id = spawn("resetter");
  std::vector<Message> messages = chat(4);
  messages[0] = Message{Role::User, "Hello THERE, how are you today my friend!!", {}, {}, {}};
  messages[2] = Message{Role::User, std::string(199, 'x') + "\u00e9tail", {}, {}, {}};
  seed(id, messages);
  kernel->scheduler().record_usage(id, types::TokenUsage{50, 50});
  const auto old = kernel->registry().get(id)->session_id;
  ASSERT_TRUE(kernel->reset_session(id));
  EXPECT_NE(kernel->registry().get(id)->session_id, old);
  EXPECT_EQ(kernel->scheduler().used_tokens(id), 100u);

  const std::string date = product_telemetry_jsonl::utc_day_label();
  const std::string slug = "hello-there-how-are-you-today";
  const std::string expected = "Session on " + date + ": " + slug +
                               "\n\nKey exchanges:\n1. Hello THERE, how are you today my friend!!\n2. " +
                               std::string(199, 'x');
  auto stored = kernel->memory()->structured().get(id, "session_" + date + "_" + slug).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get<std::string>(), expected);
  const auto ws = *kernel->registry().get(id)->manifest.workspace;
  EXPECT_EQ(base::read_file(std::filesystem::path(ws) / "memory" / (date + "-" + slug + ".md")).value(), expected);
}

}  // namespace
}  // namespace kestovan::kernel
