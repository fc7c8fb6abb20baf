// Streamed turns: the same turn as the non-streaming loop, read by a client from a real bounded
// event channel. Checks the turn's own events and their order per exit, the ticker of a running
// batch, a client that goes away or stops reading, the planner hand-over, and that both loops
// leave the same session and result for the same script.

#include "kestovan/runtime/agent_loop/streaming_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "agent_loop/loop_core.hpp"
#include "agent_loop/turn_fixture.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/turn_stream_events.hpp"
#include "kestovan/runtime/audit/compression_project_ema.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using namespace turn_fixture;

// One event as a line: "text:..", "complete", "phase:name|detail", "result:id|name|preview|err".
std::string describe_event(const llm::StreamEvent& e) {
  if (const auto* t = std::get_if<llm::TextDelta>(&e)) return "text:" + t->text;
  if (std::holds_alternative<llm::ContentComplete>(e)) return "complete";
  if (const auto* p = std::get_if<llm::PhaseChange>(&e)) return "phase:" + p->phase + "|" + p->detail.value_or("");
  if (const auto* r = std::get_if<llm::ToolExecutionResult>(&e))
    return "result:" + r->id + "|" + r->name + "|" + r->result + "|" + (r->is_error ? "1" : "0");
  if (std::holds_alternative<llm::TurnMetadata>(e)) return "receipt";
  if (std::holds_alternative<llm::PlixRuntimeTelemetry>(e)) return "plix";
  return "driver";
}

std::vector<std::string> drain_events(llm::StreamReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_receive()) out.push_back(describe_event(*e));
  return out;
}

class StreamingLoopTest : public AgentLoopTest {
 protected:
  AgentLoopReturn run_streaming(AgentLoopInputs in, std::size_t capacity = kStreamEventChannelCapacity) {
    auto [tx, rx] = llm::make_stream_channel(capacity);
    auto r = test::run(run_agent_loop_streaming(std::move(in), std::move(tx)));
    events = drain_events(rx);
    return r;
  }
  std::vector<std::string> events;
};

TEST_F(StreamingLoopTest, ToolTurnEventOrderAndPhases) {
  driver->script = {tool_reply({{"c1", "file_read", json{{"path", "a.txt"}}}, {"c2", "file_write", json::object()}}),
                    text_reply("All done.")};
  auto r = run_streaming(inputs("read a.txt"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response, "All done.");
  // The driver's replay of each reply, the results of the round in call order, then the second
  // iteration's step event before its model call. The completion exit sends nothing of its own.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "complete", "result:c1|file_read|result of c1|0", "result:c2|file_write|result of c2|0",
                        "phase:iteration|Step 2 \u2014 thinking\u2026", "text:All done.", "complete"}));
  ASSERT_EQ(phases.size(), 5u);
  EXPECT_EQ(phases[0].kind, LoopPhase::Kind::Streaming);
  EXPECT_EQ(phases[1], (LoopPhase{LoopPhase::Kind::ToolUse, "file_read"}));
  EXPECT_EQ(phases[3].kind, LoopPhase::Kind::Thinking);
  EXPECT_EQ(phases[4].kind, LoopPhase::Kind::Done);
}

// The exits whose reply the model never streamed send it as one text delta; the others send
// nothing of their own.
TEST_F(StreamingLoopTest, ExitTextDeltas) {
  const auto write = tool_reply({{"c", "file_write", json{{"x", 1}}}});
  struct Case {
    std::string name;
    std::vector<llm::LlmResult> script;
    std::uint32_t max_iterations;
    AgentLoopOutcome outcome;
    bool reply_as_delta;
  };
  const std::vector<Case> cases = {
      {"completion", {text_reply("fine")}, 10, AgentLoopOutcome::Completed, false},
      {"max iterations", {write}, 1, AgentLoopOutcome::MaxIterations, true},
      {"no iteration at all", {text_reply("unused")}, 0, AgentLoopOutcome::MaxIterations, true},
      {"all blocked", {write}, 30, AgentLoopOutcome::BlockedByLoopGuard, true},
      {"max continuations", {max_tokens_reply("part")}, 10, AgentLoopOutcome::MaxContinuations, false},
      {"silent", {text_reply("NO_REPLY")}, 10, AgentLoopOutcome::Silent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    driver->script = {c.script.begin(), c.script.end()};
    driver->requests.clear();
    limits.max_iterations = c.max_iterations;
    auto r = run_streaming(inputs());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, c.outcome);
    const bool last_is_reply = !events.empty() && events.back() == "text:" + r->response;
    const bool driver_streamed_it = c.outcome == AgentLoopOutcome::Completed;
    EXPECT_EQ(last_is_reply && !driver_streamed_it, c.reply_as_delta) << (events.empty() ? "" : events.back());
    if (c.max_iterations == 0) {
      EXPECT_EQ(events, (std::vector<std::string>{"text:" + r->response}));
    }
  }
}

TEST_F(StreamingLoopTest, ReceiptComesFirstWhenTheTurnHasFigures) {
  manifest.metadata["efficient_mode"] = "balanced";
  driver->script = {text_reply("ok")};
  auto r = run_streaming(inputs("please could you kindly tell me the time"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "receipt");

  // Off, no snapshot, no receipt: nothing before the driver's events.
  manifest.metadata.erase("efficient_mode");
  SetUp();
  driver->script = {text_reply("ok")};
  ASSERT_TRUE(run_streaming(inputs("hello")));
  EXPECT_EQ(events, (std::vector<std::string>{"text:ok", "complete"}));
}

// After compression both loops fold the turn into the project's averages; only the plain loop
// keeps the prompt-cache observation.
TEST_F(StreamingLoopTest, CompressedTurnsReachTheProjectProfiles) {
  test::EnvGuard on("PLIX_COMPRESSION_PROJECT_EMA", "1"), adaptive("PLIX_ADAPTIVE_COMPRESSION", "1");
  manifest.metadata["efficient_mode"] = "balanced";
  manifest.metadata["project_id"] = "proj";
  manifest.metadata["adaptive_eco"] = json{{"effective_mode", "balanced"},
                                           {"recommended_mode", "balanced"},
                                           {"reason_codes", json::array()},
                                           {"provider", "p"},
                                           {"model", "m"},
                                           {"cache_capability", "unknown"},
                                           {"shadow_only", false},
                                           {"enforce", false},
                                           {"cache_effective_ttl_secs", 300}};
  namespace ema = audit::compression_project_ema;
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming);
    SetUp();
    driver->script = {text_reply("ok")};
    const std::string agent = session.agent_id.to_string();
    auto r = streaming ? run_streaming(inputs("please could you kindly tell me the time"))
                       : run(inputs("please could you kindly tell me the time"));
    ASSERT_TRUE(r) << r.error();
    auto file = ema::load_file(agent);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->projects.contains("proj")) << ema::profiles_path_for_agent(agent);
    const auto& entry = file->projects.at("proj");
    EXPECT_EQ(entry.observations, 1u);
    EXPECT_EQ(entry.last_applied_mode, "balanced");
    EXPECT_EQ(entry.cache.has_value(), !streaming);
    std::filesystem::remove(ema::profiles_path_for_agent(agent));
  }
}

TEST(TurnStreamEvents, BuildersGiveTheClientsTexts) {
  const std::string long_text = std::string(299, 'a') + "\u00e9\u00e9\u00e9";
  auto e = std::get<llm::ToolExecutionResult>(tool_result_event("i", "n", long_text, true));
  EXPECT_EQ(base::utf8::char_count(e.result), 300u);
  EXPECT_TRUE(e.result.ends_with("\u00e9"));
  const std::vector<std::string_view> none = {""};
  EXPECT_EQ(batch_label(none), "tools");
  const std::vector<std::string_view> two = {"file_read", "web_fetch"};
  EXPECT_EQ(describe_event(batch_tick_event(batch_label(two), false)),
            "phase:tool_use|file_read, web_fetch \u2014 still running\u2026");
  EXPECT_EQ(describe_event(batch_tick_event("x", true)), "phase:tool_use|x \u2014 awaiting your approval\u2026");
  EXPECT_EQ(describe_event(context_warning_event(true)),
            "phase:context_warning|Context overflow unrecoverable. Use /reset or /compact.");

  TurnReceipt receipt;
  receipt.savings_pct = 12;
  receipt.compressed_text = "short";
  const auto record = std::get<llm::TurnMetadata>(turn_receipt_event(receipt)).record;
  EXPECT_EQ(record, (json{{"compressed_text", "short"}, {"savings_pct", 12}}));
}

// Both loops leave the same stored session and the same result for the same script, and the
// model sees the same requests; only the phase of the first model call differs.
TEST_F(StreamingLoopTest, SameSessionAndResultAsTheNonStreamingLoop) {
  const std::vector<std::vector<llm::LlmResult>> scripts = {
      {tool_reply({{"c1", "file_read", json{{"path", "a"}}}, {"c2", "web_fetch", json::object()}}),
       text_reply("Done.")},
      {max_tokens_reply("half"), text_reply("rest")},
      {text_reply("", 10, 0), text_reply("Here.")},
      {tool_reply({{"c1", "file_write", json::object()}}), text_reply("NO_REPLY"), text_reply("Summary.")},
      {text_reply("I sent the message to the telegram channel"), text_reply("Sorry, I did not.")},
  };
  tools.barrier = 1;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    SetUp();
    driver = std::make_shared<TurnScriptDriver>();
    driver->script = {scripts[i].begin(), scripts[i].end()};
    phases.clear();
    auto plain = run(inputs("do it"));
    auto plain_session = reloaded();
    auto plain_requests = driver->requests;
    auto plain_phases = phases;

    SetUp();
    driver = std::make_shared<TurnScriptDriver>();
    driver->script = {scripts[i].begin(), scripts[i].end()};
    phases.clear();
    auto streamed = run_streaming(inputs("do it"));
    ASSERT_TRUE(plain && streamed);
    EXPECT_EQ(streamed->response, plain->response);
    EXPECT_EQ(streamed->outcome, plain->outcome);
    EXPECT_EQ(streamed->iterations, plain->iterations);
    EXPECT_EQ(streamed->total_usage, plain->total_usage);
    EXPECT_EQ(reloaded(), plain_session);
    ASSERT_EQ(driver->requests.size(), plain_requests.size());
    for (std::size_t k = 0; k < plain_requests.size(); ++k) {
      EXPECT_EQ(driver->requests[k].messages, plain_requests[k].messages);
      EXPECT_EQ(driver->requests[k].system, plain_requests[k].system);
    }
    ASSERT_EQ(phases.size(), plain_phases.size());
    EXPECT_EQ(phases[0].kind, LoopPhase::Kind::Streaming);
    EXPECT_EQ(plain_phases[0].kind, LoopPhase::Kind::Thinking);
    EXPECT_TRUE(std::equal(phases.begin() + 1, phases.end(), plain_phases.begin() + 1));
  }
}

TEST_F(StreamingLoopTest, ConversationalTurnGetsNoNoteInItsPrompt) {
  fakes::FakeGates gates;
  gates.conversation_only = true;
  driver->script = {text_reply("Hi.")};
  auto in = inputs("hi!");
  in.conversation_gates = &gates;
  ASSERT_TRUE(run_streaming(std::move(in)));
  ASSERT_EQ(driver->requests.size(), 1u);
  EXPECT_EQ(driver->requests[0].system.value_or("").find("conversational user message"), std::string::npos);
}

TEST_F(StreamingLoopTest, RealDriverStreamsThroughTheCallersChannelUntouched) {
  test::FakeProvider fake;
  fake.push(test::FakeReply::tool_call("file_read", json{{"path", "b.txt"}}, "call_9"));
  fake.push(test::FakeReply::text("Read it, all of it."));
  drivers::DriverConfig c;
  c.provider = "openai";
  c.api_key = "sk-test";
  c.base_url = fake.openai_base_url();
  auto in = inputs("read b.txt");
  in.driver = *drivers::create_driver(c);
  auto r = run_streaming(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response, "Read it, all of it.");
  // The driver's own deltas, joined, are the reply; the turn put its result between the calls.
  std::string streamed;
  std::size_t result_at = 0, first_text_at = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].starts_with("text:")) {
      if (streamed.empty()) first_text_at = i;
      streamed += events[i].substr(5);
    }
    if (events[i].starts_with("result:")) result_at = i;
  }
  EXPECT_EQ(streamed, "Read it, all of it.");
  EXPECT_EQ(events[result_at], "result:call_9|file_read|result of call_9|0");
  EXPECT_LT(result_at, first_text_at);
  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(text_of(msgs[3]), "Read it, all of it.");
}

TEST_F(StreamingLoopTest, ClientGoneMidBatchCostsOneWarningPerResult) {
  driver->script = {tool_reply({{"c1", "file_read", json{{"path", "a"}}},
                                {"c2", "file_write", json::object()},
                                {"c3", "file_write", json{{"n", 2}}}}),
                    text_reply("Finished.")};
  auto [tx, rx] = llm::make_stream_channel(kStreamEventChannelCapacity);
  std::optional<llm::StreamReceiver> client(std::move(rx));
  tools.on_execute = [&](const types::ToolCall&) { client.reset(); };
  test::LogCapture logs("runtime");
  auto r = test::run(run_agent_loop_streaming(inputs(), std::move(tx)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response, "Finished.");
  EXPECT_EQ(text_of(reloaded().back()), "Finished.");
  std::size_t warnings = 0;
  for (const auto& l : logs.lines())
    if (l.starts_with("warning Stream consumer disconnected \u2014 continuing tool loop but will not stream further"))
      ++warnings;
  EXPECT_EQ(warnings, 3u);
}

TEST_F(StreamingLoopTest, ClientThatStopsReadingHoldsTheTurnAtItsNextSend) {
  driver->script = {tool_reply({{"c1", "file_read", json{{"path", "a"}}}}), text_reply("Done.")};
  auto [tx, rx] = llm::make_stream_channel(1);
  boost::asio::io_context ctx;
  std::optional<AgentLoopReturn> result;
  boost::asio::co_spawn(ctx, run_agent_loop_streaming(inputs(), std::move(tx)),
                        [&](std::exception_ptr, AgentLoopReturn r) { result = std::move(r); });
  // Session work finishes on the blocking pool, so the context is spun until the tool has run;
  // from there to the result's send everything happens on this thread.
  auto spin = [&] {
    ctx.restart();
    if (ctx.poll() == 0) std::this_thread::yield();
  };
  while (tools.events.size() < 2) spin();
  ctx.restart();
  while (ctx.poll() > 0) {
  }
  // The first reply's event fills the channel; the turn waits at the send of the tool's result,
  // before the next model call.
  EXPECT_FALSE(result);
  EXPECT_EQ(driver->requests.size(), 1u);
  std::vector<std::string> seen;
  while (!result) {
    for (auto e = rx.try_receive(); e; e = rx.try_receive()) seen.push_back(describe_event(*e));
    spin();
  }
  for (auto e = rx.try_receive(); e; e = rx.try_receive()) seen.push_back(describe_event(*e));
  // A pool thread may still hold the context's work count just after posting the last
  // result; run() returns once it lets go, so the context is not destroyed under it.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(*result);
  EXPECT_EQ(seen, (std::vector<std::string>{"complete", "result:c1|file_read|result of c1|0",
                                            "phase:iteration|Step 2 \u2014 thinking\u2026", "text:Done.", "complete"}));
}

// A tool that finishes only once the client has seen the batch's progress event.
class TickGatedTools : public ToolExecutor {
 public:
  explicit TickGatedTools(ScriptedTools& inner) : inner_(inner) {}
  std::optional<boost::asio::steady_timer> gate;
  std::chrono::milliseconds tool_execution_timeout(std::string_view t) const override {
    return inner_.tool_execution_timeout(t);
  }
  boost::asio::awaitable<types::ToolResult> execute(const types::ToolCall& call,
                                                    const ToolCallContext& context) override {
    if (call.name == "slow") {
      gate.emplace(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      co_await wait_cancellable(*gate);
      co_return types::ToolResult{call.id, "slow done", false};
    }
    auto r = co_await inner_.execute(call, context);
    co_return r;
  }

 private:
  ScriptedTools& inner_;
};

TEST_F(StreamingLoopTest, BatchTickerReportsARunningBatch) {
  core::set_batch_ticker_period(std::chrono::milliseconds(1));
  struct Case {
    std::string name;
    std::vector<types::ToolCall> calls;
    std::string detail;
  };
  // "slow" is read-only, so it shares a batch with file_read; "not_offered" is outside the
  // agent's tools, so its batch runs one by one, as it may wait for a grant.
  const std::vector<Case> cases = {
      {"parallel",
       {{"c1", "file_read", json{{"path", "a"}}}, {"c2", "slow", json::object()}},
       "phase:tool_use|file_read, slow \u2014 still running\u2026"},
      {"one by one",
       {{"c1", "slow", json::object()}, {"c2", "not_offered", json::object()}},
       "phase:tool_use|slow, not_offered \u2014 awaiting your approval\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    tools_defs.push_back({"slow", "slow", json::object()});
    driver->script = {tool_reply(c.calls), text_reply("ok")};
    TickGatedTools gated(tools);
    auto in = inputs();
    in.tools = &gated;
    auto [tx, rx] = llm::make_stream_channel(kStreamEventChannelCapacity);
    boost::asio::io_context ctx;
    std::optional<AgentLoopReturn> result;
    boost::asio::co_spawn(ctx, run_agent_loop_streaming(std::move(in), std::move(tx)),
                          [&](std::exception_ptr, AgentLoopReturn r) { result = std::move(r); });
    std::vector<std::string> seen;
    auto reader = [&]() -> boost::asio::awaitable<void> {
      while (auto e = co_await rx.receive()) {
        seen.push_back(describe_event(*e));
        if (seen.back() == c.detail && gated.gate) gated.gate->cancel();
      }
    };
    boost::asio::co_spawn(ctx, reader(), boost::asio::detached);
    ctx.run();
    gated.gate.reset();  // the timer must go before the context it was made on
    ASSERT_TRUE(result && *result);
    EXPECT_NE(std::find(seen.begin(), seen.end(), c.detail), seen.end());
  }
  core::set_batch_ticker_period(std::nullopt);
}

// Keeps the kinds of the turn's events, in order.
class CountingTelemetry : public LoopTelemetry {
 public:
  std::vector<std::string> kinds;
  void emit(std::string_view kind, nlohmann::json) override { kinds.emplace_back(kind); }
  void emit_turn_start(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view) override {
    kinds.emplace_back("turn_start");
  }
  void emit_iteration(std::uint32_t, std::uint32_t) override { kinds.emplace_back("loop_iteration"); }
  void emit_llm_completion(std::uint32_t, std::string_view, const llm::CompletionResponse&) override {
    kinds.emplace_back("llm_completion");
  }
  void emit_loop_guard(std::string_view, std::optional<std::string_view>, std::string_view, std::uint32_t) override {
    kinds.emplace_back("loop_guard");
  }
};

TEST_F(StreamingLoopTest, PlannerPathHandsTheWholeTurnOverAndStreamsItsReplyOnce) {
  test::EnvGuard url{"TESSIK_NATIVE_INFER_URL", "http://127.0.0.1:9"};
  test::EnvGuard mode{"TESSIK_PLANNER_MODE", std::nullopt};
  auto plan_turn = [this] {
    manifest.model.provider = "plixlang";
    manifest.model.model = "plixlang";
    manifest.metadata["planner_mode"] = "on";
  };
  plan_turn();
  fakes::FakeGraphOpener opener;
  opener.writer = std::make_shared<fakes::FakeGraphWriter>();

  driver->script = {text_reply("Planned answer.", 7, 4)};
  auto in = inputs("plan it");
  in.graph_memory = &opener;
  CountingTelemetry telemetry;
  in.telemetry = &telemetry;
  test::LogCapture logs("runtime");
  auto r = run_streaming(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response, "Planned answer.");
  // The run opens once, in the loop that took the turn over.
  EXPECT_EQ(telemetry.kinds,
            (std::vector<std::string>{"turn_start", "infer_snapshot", "loop_iteration", "llm_completion"}));
  // The delegated turn calls the model without streaming; the client gets the reply once.
  EXPECT_EQ(events, (std::vector<std::string>{"phase:planner|native planner path selected; streaming final result",
                                              "text:Planned answer.", "complete"}));
  EXPECT_NE(logs.text().find("Starting agent loop"), std::string::npos);
  EXPECT_EQ(text_of(reloaded().back()), "Planned answer.");

  // A failed delegated turn: its error, and nothing after the planner event.
  SetUp();
  plan_turn();
  driver->script = {std::unexpected(llm::LlmError::api(400, "bad request"))};
  auto failing = inputs("plan it");
  failing.graph_memory = &opener;
  auto f = run_streaming(std::move(failing));
  ASSERT_FALSE(f);
  EXPECT_EQ(events, (std::vector<std::string>{"phase:planner|native planner path selected; streaming final result"}));

  // A silent delegated turn: no text delta, the completion figures still come.
  SetUp();
  plan_turn();
  driver->script = {text_reply("NO_REPLY")};
  auto silent = inputs("plan it");
  silent.graph_memory = &opener;
  ASSERT_TRUE(run_streaming(std::move(silent)));
  EXPECT_EQ(events, (std::vector<std::string>{"phase:planner|native planner path selected; streaming final result",
                                              "complete"}));
}

// The engine turn before the iterations streams its summary once; a refused approval runs no
// engine turn and says so in the streamed turn's own words.
TEST_F(StreamingLoopTest, PlixEngineSummaryIsStreamedOnce) {
  test::EnvGuard off{"KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE", std::nullopt};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    SetUp();
    manifest.plix_runtime_engine = true;
    fakes::FakeGraphOpener opener;
    opener.writer = std::make_shared<fakes::FakeGraphWriter>();
    fakes::FakeEngine engine;
    PlixBridgeTelemetry summary;
    summary.turn_status = PlixBridgeTurnStatus::StepLimitExceeded;
    summary.steps_executed = 8;
    summary.warning_count = 2;
    engine.bridge->answer = TurnOutcome{summary};
    fakes::FakeGates gates;
    fakes::FakeRecorder recorder;
    const PlixPreludeServices services{engine, gates, recorder};
    auto kernel = std::make_shared<fakes::FakeKernel>();
    kernel->approval_required = true;
    kernel->approval_answer = !refused;
    driver->script = {text_reply("ok")};
    auto in = inputs("hi");
    in.graph_memory = &opener;
    in.plix_prelude = &services;
    in.kernel = kernel;
    test::LogCapture logs("runtime");
    auto r = run_streaming(std::move(in));
    ASSERT_TRUE(r) << r.error();
    if (refused) {
      EXPECT_EQ(events, (std::vector<std::string>{"text:ok", "complete"}));
      EXPECT_NE(logs.text().find("plix-runtime-engine: human approval denied \u2014 continuing with Duskwell loop "
                                 "(streaming) agent=tester"),
                std::string::npos);
    } else {
      EXPECT_EQ(events, (std::vector<std::string>{"plix", "text:ok", "complete"}));
    }
  }
  PlixBridgeTelemetry summary;
  summary.turn_status = PlixBridgeTurnStatus::StepLimitExceeded;
  summary.steps_executed = 8;
  const json object = plix_runtime_telemetry_object(summary);
  EXPECT_EQ(object.size(), 11u);
  EXPECT_EQ(object["turn_status"], "StepLimitExceeded { steps_executed: 8 }");
  EXPECT_EQ(object["steps_executed"], 8);
  EXPECT_TRUE(object.dump().starts_with("{\"has_extraction_report\":false,\"memory_context_active_patches\""));
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop

namespace kestovan::runtime::agent_loop {
namespace {

// Both loops hand every call of a round the round's own trajectory buffer, with the call's
// slot, and the turn's telemetry run.
TEST_F(StreamingLoopTest, EachRoundGivesItsCallsOneTrajectoryBuffer) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    SetUp();
    tools.contexts.clear();
    driver->script = {tool_reply({{"c1", "file_read", json{{"path", "a"}}}, {"c2", "web_fetch", json::object()}}),
                      tool_reply({{"c3", "file_write", json::object()}}), text_reply("ok")};
    CountingTelemetry telemetry;
    auto in = inputs();
    in.trajectory_recording = true;
    in.telemetry = &telemetry;
    auto r = streamed ? run_streaming(std::move(in)) : run(std::move(in));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(tools.contexts.size(), 3u);
    const auto& c = tools.contexts;
    EXPECT_TRUE(c[0].trajectory && c[0].trajectory == c[1].trajectory);
    EXPECT_NE(c[2].trajectory, c[0].trajectory);
    EXPECT_EQ(c[0].trajectory->size(), 2u);
    EXPECT_EQ(c[1].trajectory_index, 1u);
    EXPECT_EQ(c[2].trajectory_index, 0u);
    EXPECT_EQ(c[0].telemetry, &telemetry);
  }
  SetUp();
  tools.contexts.clear();
  driver->script = {tool_reply({{"c1", "file_read", json{{"path", "a"}}}}), text_reply("ok")};
  ASSERT_TRUE(run(inputs()));
  EXPECT_FALSE(tools.contexts.at(0).trajectory);  // the learning policy records none
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
