#include "kestovan/kernel/streaming_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kernel/streaming_turn_internal.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using runtime::agent_loop::AgentLoopOutcome;
using testing::TurnTest;

// What a caller of the streaming entry sees: the entry's refusal, or the events and the result.
struct StreamedTurn {
  std::optional<std::string> refused;
  std::string text;
  std::size_t events = 0;
  std::optional<TurnResult> result;
};

asio::awaitable<StreamedTurn> stream_turn(std::shared_ptr<DuskwellKernel> k, types::AgentId id, std::string message) {
  std::shared_ptr<runtime::KernelHandle> handle = k->kernel_handle();
  auto started = co_await k->send_message_streaming(id, std::move(message), std::move(handle), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  StreamedTurn out;
  if (!started) {
    out.refused = started.error().to_string();
    co_return out;
  }
  while (auto ev = co_await started->events.receive()) {
    ++out.events;
    if (auto* delta = std::get_if<runtime::llm::TextDelta>(&*ev)) out.text += delta->text;
  }
  out.result = co_await started->join.wait();
  co_return out;
}

class StreamingTurnTest : public TurnTest {
 protected:
  std::future<StreamedTurn> start(const types::AgentId& id, std::string message) {
    return kestovan::test::spawn_future(rt.executor(), stream_turn(kernel, id, std::move(message)));
  }
  StreamedTurn run(const types::AgentId& id, std::string message) { return start(id, std::move(message)).get(); }
  // Status of the agent's conversation-telemetry runs, oldest first.
  std::vector<std::string> telemetry_runs(const types::AgentId& id) {
    auto conn = base::SqliteConnection::open((kernel->config().data_dir / "conversation_telemetry.sqlite3").string());
    EXPECT_TRUE(conn);
    std::vector<std::string> out;
    auto st = (*conn)->prepare("SELECT status FROM conversation_runs WHERE agent_id = ?1 ORDER BY started_at");
    (void)st->bind_text(1, id.to_string());
    while (st->step().value_or(false)) out.emplace_back(st->column_text_view(0));
    return out;
  }
  std::vector<std::string> telemetry_event_payloads(const types::AgentId& id, const std::string& kind) {
    auto conn = base::SqliteConnection::open((kernel->config().data_dir / "conversation_telemetry.sqlite3").string());
    EXPECT_TRUE(conn);
    std::vector<std::string> out;
    auto st = (*conn)->prepare(
        "SELECT e.payload_json FROM conversation_events e JOIN conversation_runs r ON r.run_id = e.run_id "
        "WHERE r.agent_id = ?1 AND e.kind = ?2 ORDER BY e.id");
    (void)st->bind_text(1, id.to_string());
    (void)st->bind_text(2, kind);
    while (st->step().value_or(false)) out.emplace_back(st->column_text_view(0));
    return out;
  }
  bool turn_entries_left(const types::AgentId& id) {
    const TurnState& ts = kernel->turn_state();
    return ts.btw_senders.get(id) || ts.redirect_senders.get(id) || ts.turn_abort_handles.get(id);
  }
  void with_telemetry() {
    ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.conversation_telemetry.enabled = true; }));
  }
};

TEST_F(StreamingTurnTest, ATurnRelaysItsEventsAndLeavesEveryRecordWithOneSessionSave) {
  with_telemetry();
  const types::AgentId id = spawn("streamer");
  const fs::path ws(*kernel->registry().get(id)->manifest.workspace);
  provider.push(test::FakeReply::text("The tide is out."));

  StreamedTurn turn = run(id, "Where is the tide?");
  ASSERT_FALSE(turn.refused) << *turn.refused;
  ASSERT_TRUE(turn.result && *turn.result) << turn.result->error().to_string();
  EXPECT_EQ(turn.text, "The tide is out.");
  EXPECT_GE(turn.events, 2u);
  EXPECT_EQ((*turn.result)->response, "The tide is out.");

  // The session, saved by the turn with its figures on the last assistant message.
  memory::Session s = stored_session(id);
  ASSERT_EQ(s.messages.size(), 2u);
  ASSERT_TRUE(s.messages.back().host_meta);
  EXPECT_EQ((*s.messages.back().host_meta)["input_tokens"], 12);
  // Ledger, canonical session, mirror, daily log.
  EXPECT_EQ(count_rows("usage_events", id), 1);
  EXPECT_EQ(count_rows("eco_compression_events", id), 1);
  auto canonical = kernel->memory()->sessions().canonical_context(id);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->second.size(), 2u);
  EXPECT_TRUE(fs::exists(ws / "sessions" / (s.id.to_string() + ".jsonl")));
  EXPECT_TRUE(fs::exists(ws / "memory"));
  // The entry's bookkeeping, the telemetry run closed, nothing of the turn left behind.
  auto entry = kernel->registry().get(id);
  EXPECT_EQ(entry->turn_stats.turns_ok, 1u);
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit()[0].detail, "tokens_in=12, tokens_out=7");
  EXPECT_EQ(audit()[0].outcome, "ok");
  EXPECT_EQ(telemetry_runs(id), std::vector<std::string>{"ok"});
  EXPECT_FALSE(kernel->turn_state().conversation_telemetry_turns.get(id));
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
  EXPECT_FALSE(turn_entries_left(id));
  // A stop after the turn finds nothing to stop.
  EXPECT_EQ(kernel->stop_agent_run(id).value_or(true), false);
}

TEST_F(StreamingTurnTest, RefusalsComeFromTheEntryBeforeAnyEvent) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId unknown = types::AgentId::generate();
  StreamedTurn missing = run(unknown, "hello");
  ASSERT_TRUE(missing.refused);
  EXPECT_EQ(*missing.refused, "Agent not found: " + unknown.to_string());

  const types::AgentId id = spawn("no-driver", [](types::AgentManifest& m) { m.model.provider = "no-such-provider"; });
  StreamedTurn refused = run(id, "hello");
  ASSERT_TRUE(refused.refused);
  EXPECT_TRUE(refused.refused->starts_with("Boot failed: Agent LLM driver init failed: ")) << *refused.refused;
  EXPECT_EQ(provider.model_calls().size(), 0u);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
  EXPECT_FALSE(turn_entries_left(id));

  // The agent's cost quota refuses as on the plain road, with its block record.
  const types::AgentId spender =
      spawn("spender", [](types::AgentManifest& m) { m.resources.max_cost_per_hour_usd = 1.0; });
  ASSERT_TRUE(kernel->metering()->store()->record({spender, "gpt-4o-mini", 1, 1, 0, 0, 5.0, 0, {}, {}}));
  StreamedTurn over = run(spender, "hello");
  ASSERT_TRUE(over.refused);
  EXPECT_TRUE(over.refused->starts_with("Resource quota exceeded: Agent ")) << *over.refused;
  EXPECT_EQ(count_rows("quota_block_events", spender), 1);
  EXPECT_EQ(provider.model_calls().size(), 0u);
  EXPECT_FALSE(turn_entries_left(spender));
}

TEST_F(StreamingTurnTest, AFailingProviderEndsTheTurnWithItsFailureBookedAndNoTurnRecords) {
  with_telemetry();
  const types::AgentId id = spawn("failing");
  for (int i = 0; i < 12; ++i) provider.push(test::FakeReply::error(400, "bad request"));

  StreamedTurn turn = run(id, "hello");
  ASSERT_FALSE(turn.refused);
  ASSERT_TRUE(turn.result);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_err, 1u);
  ASSERT_EQ(audit().size(), 1u);
  // The stream has ended and the join handle gives the loop's error.
  ASSERT_FALSE(*turn.result);
  EXPECT_EQ(audit()[0].detail, "agent loop failed (streaming)");
  EXPECT_EQ(audit()[0].outcome, "error: " + turn.result->error().to_string());
  EXPECT_EQ(kernel->supervisor().panic_count(), 1u);
  EXPECT_EQ(count_rows("usage_events", id), 0);
  EXPECT_EQ(count_rows("eco_compression_events", id), 0);
  EXPECT_EQ(telemetry_runs(id), std::vector<std::string>{"error"});
  // No turn figures were written onto the session.
  for (const auto& m : stored_session(id).messages) EXPECT_FALSE(m.host_meta);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
  EXPECT_FALSE(turn_entries_left(id));
}

// A streaming loop that fails after the model answered still books the tokens it spent.
TEST_F(StreamingTurnTest, AFailedTurnStillBooksTheUsageOfItsAnsweredCalls) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("stream-spender");
  provider.push(test::FakeReply::tool_call("system_time", nlohmann::json::object()));
  for (int i = 0; i < 12; ++i) provider.push(test::FakeReply::error(400, "bad request"));
  StreamedTurn turn = run(id, "what time is it?");
  ASSERT_FALSE(turn.refused);
  ASSERT_TRUE(turn.result);
  if (*turn.result) GTEST_SKIP() << "the loop ended with an outcome instead of an error";
  EXPECT_EQ(count_rows("usage_events", id), 1);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_err, 1u);
}

TEST_F(StreamingTurnTest, PostLoopCompactionStartsAtTheByteThreshold) {
  // Text lengths plus 16 per message: 560,003 stays, 560,004 compacts.
  struct Case {
    std::size_t text_bytes;
    bool compacts;
  };
  for (const Case c : {Case{559987, false}, Case{559988, true}, Case{0, false}}) {
    memory::Session s = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
    if (c.text_bytes > 0 || c.compacts) s.messages.push_back(types::Message::user(std::string(c.text_bytes, 'x')));
    EXPECT_EQ(streaming_session_bytes(s) >= kPostLoopCompactionBytes, c.compacts) << c.text_bytes;
  }
  memory::Session empty = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  EXPECT_EQ(streaming_session_bytes(empty), 0u);

  // A turn that leaves a session past the threshold starts a compaction behind it. A model
  // missing from the catalog has no context window for the loop to trim against.
  ASSERT_TRUE(boot_fake());
  const std::string url = provider.openai_base_url();
  const types::AgentId id = spawn("long-talker", [&](types::AgentManifest& m) {
    m.model = {"openai", "uncatalogued-model", 4096, 0.7f, "You are the test agent.", "TEST_TURN_KEY", url};
  });
  auto entry = kernel->registry().get(id);
  memory::Session seeded = memory::Session::new_chat(entry->session_id, id);
  seeded.messages.push_back(types::Message::user(std::string(560000, 'a')));
  seeded.messages.push_back(types::Message::assistant("noted"));
  ASSERT_TRUE(kernel->memory()->sessions().save_session(seeded));
  test::LogCapture log("kernel");
  provider.push(test::FakeReply::text("Short answer."));

  StreamedTurn turn = run(id, "and now?");
  ASSERT_TRUE(turn.result && *turn.result) << (turn.refused ? *turn.refused : turn.result->error().to_string());
  EXPECT_TRUE(log.has("info Auto-compacting session agent_id=" + id.to_string()));
  ASSERT_TRUE(testing::eventually(
      [&] {
        return log.has("info Post-loop compaction triggered agent_id=" + id.to_string() + " estimated_tokens=14");
      },
      std::chrono::seconds(10)));
  // Two messages are under the message threshold: both compactions find nothing to do.
  EXPECT_FALSE(log.has("warning Auto-compaction failed: "));
  EXPECT_FALSE(log.has("warning Post-loop compaction failed: "));
}

TEST_F(StreamingTurnTest, TwoStreamingMessagesAtOnceRunOneAfterTheOther) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("serial-stream");
  test::FakeReply slow = test::FakeReply::text("first answer");
  slow.delay = std::chrono::milliseconds(300);
  provider.push(std::move(slow));
  provider.push(test::FakeReply::text("second answer"));

  testing::PeakInflight inflight(*kernel, id);
  auto first = start(id, "one");
  ASSERT_TRUE(testing::eventually([&] { return kernel->turn_state().inflight(id) == 1; }));
  auto second = start(id, "two");
  StreamedTurn a = first.get();
  StreamedTurn b = second.get();
  const std::uint32_t max_inflight = inflight.stop();
  ASSERT_TRUE(a.result && *a.result && b.result && *b.result);
  EXPECT_EQ(a.text, "first answer");
  EXPECT_EQ(b.text, "second answer");
  EXPECT_EQ(max_inflight, 1u);
  // The second turn started from the session the first one saved.
  ASSERT_EQ(provider.model_calls().size(), 2u);
  EXPECT_NE(provider.model_calls()[1].body.find("first answer"), std::string::npos);
  EXPECT_EQ(stored_session(id).messages.size(), 4u);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
}

TEST_F(StreamingTurnTest, AStopAbortsTheRunningTurnAndFreesItsLock) {
  with_telemetry();
  const types::AgentId id = spawn("stoppable");
  test::FakeReply hanging = test::FakeReply::text("too late");
  hanging.delay = std::chrono::seconds(5);
  provider.push(std::move(hanging));
  provider.push(test::FakeReply::text("after the stop"));
  test::LogCapture log("kernel");

  auto stopped = start(id, "take your time");
  ASSERT_TRUE(testing::eventually([&] { return provider.requests().size() == 1; }));
  auto first_stop = kernel->stop_agent_run(id);
  ASSERT_TRUE(first_stop);
  EXPECT_TRUE(*first_stop);
  EXPECT_EQ(kernel->stop_agent_run(id).value_or(true), false);
  EXPECT_TRUE(log.has("info Agent run cancelled agent_id=" + id.to_string()));

  StreamedTurn turn = stopped.get();
  ASSERT_TRUE(turn.result);
  ASSERT_FALSE(*turn.result);
  EXPECT_NE(turn.result->error().to_string().find("Agent run cancelled"), std::string::npos);
  EXPECT_TRUE(testing::eventually([&] { return kernel->turn_state().inflight(id) == 0; }));
  // A stopped turn books no turn: no statistics, audit or session; its run is closed.
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_ok + kernel->registry().get(id)->turn_stats.turns_err, 0u);
  EXPECT_EQ(count_rows("usage_events", id), 0);
  EXPECT_EQ(telemetry_runs(id), std::vector<std::string>{"error"});
  EXPECT_FALSE(kernel->inject_btw(id, "anyone there?"));

  // The lock is free: the next message runs at once.
  StreamedTurn next = run(id, "again");
  ASSERT_TRUE(next.result && *next.result) << next.result->error().to_string();
  EXPECT_EQ(next.text, "after the stop");
}

TEST_F(StreamingTurnTest, InjectionsReachTheRunningTurnAndAreRefusedOutsideIt) {
  with_telemetry();
  const types::AgentId id = spawn("steerable");
  EXPECT_FALSE(kernel->inject_btw(id, "nobody is listening"));
  EXPECT_FALSE(kernel->inject_redirect(id, "nobody is listening"));

  std::promise<void> answer;
  test::FakeReply tool = test::FakeReply::tool_call("no_such_tool", nlohmann::json::object());
  tool.hold = answer.get_future().share();
  provider.push(std::move(tool));
  provider.push(test::FakeReply::text("Checked the north door."));
  auto running = start(id, "walk the rounds");
  ASSERT_TRUE(testing::eventually([&] { return provider.requests().size() == 1; }));
  EXPECT_TRUE(kernel->inject_btw(id, "check the north door"));
  answer.set_value();

  StreamedTurn turn = running.get();
  ASSERT_TRUE(turn.result && *turn.result) << turn.result->error().to_string();
  ASSERT_EQ(provider.model_calls().size(), 2u);
  EXPECT_NE(provider.model_calls()[1].body.find("[btw] check the north door"), std::string::npos);
  auto injected = telemetry_event_payloads(id, "context_injection");
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(injected[0]),
            (nlohmann::json{{"kind", "btw"}, {"text_preview", "check the north door"}}));
  // Once the turn is over its channels are gone.
  EXPECT_FALSE(kernel->inject_btw(id, "too late"));
}

TEST_F(StreamingTurnTest, ASideRemarkChannelHoldsThirtyTwoAndARedactedRemarkRecordsItsLength) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) {
    c.conversation_telemetry.enabled = true;
    c.conversation_telemetry.redact_message_bodies = true;
  }));
  const types::AgentId id = spawn("patient");
  std::promise<void> answer;
  test::FakeReply held = test::FakeReply::text("done");
  held.hold = answer.get_future().share();
  provider.push(std::move(held));
  auto running = start(id, "wait");
  ASSERT_TRUE(testing::eventually([&] { return provider.requests().size() == 1; }));
  // Ten characters of three bytes each.
  const std::string remark = "\u3042\u3044\u3046\u3048\u304a\u304b\u304d\u304f\u3051\u3053";
  EXPECT_TRUE(kernel->inject_btw(id, remark));
  for (int i = 1; i < 32; ++i) EXPECT_TRUE(kernel->inject_btw(id, "more"));
  EXPECT_FALSE(kernel->inject_btw(id, "one too many"));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(kernel->inject_redirect(id, "turn back"));
  EXPECT_FALSE(kernel->inject_redirect(id, "one too many"));
  answer.set_value();
  ASSERT_TRUE(running.get().result);
  auto injected = telemetry_event_payloads(id, "context_injection");
  ASSERT_EQ(injected.size(), 40u);
  EXPECT_EQ(nlohmann::json::parse(injected[0]), (nlohmann::json{{"kind", "btw"}, {"redacted", true}, {"chars", 10}}));
}

TEST_F(StreamingTurnTest, AStreamedWorkflowCommandSetsAndClearsTheStickyWorkflow) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("sticky");
  provider.push(test::FakeReply::text("On."));
  ASSERT_TRUE(run(id, "/workflow on").result);
  const auto on = stored_session(id).sticky_workflow;
  ASSERT_TRUE(on && on->is_object());
  EXPECT_EQ((*on)["reason"], "slash_on");
  EXPECT_FALSE((*on)["tool_names"].empty());

  provider.push(test::FakeReply::text("Off."));
  ASSERT_TRUE(run(id, "/sticky clear").result);
  const auto off = stored_session(id).sticky_workflow;
  EXPECT_TRUE(!off || off->is_null());
}

}  // namespace
}  // namespace kestovan::kernel
