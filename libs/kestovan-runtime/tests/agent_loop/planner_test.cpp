// The planner glue: step dispatch under per-tool time limits, episode recording from several
// threads, and the request and answer conversions around a plan.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <thread>

#include "agent_loop/fakes.hpp"
#include "kestovan/runtime/agent_loop/planner_dispatch.hpp"
#include "kestovan/runtime/agent_loop/planner_request.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using json = nlohmann::json;
using types::ContentBlock;
using types::Message;

// A tool runner with a few scripted tools; "slow" waits far longer than any test.
class ScriptedRunner : public ToolCallRunner {
 public:
  std::vector<std::string> executed;
  bool slow_cancelled = false;

  std::chrono::milliseconds tool_execution_timeout(std::string_view tool) const override {
    return tool == "slow" ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300000);
  }
  boost::asio::awaitable<types::ToolResult> execute(std::string call_id, std::string tool, json input) override {
    executed.push_back(call_id + ":" + tool + ":" + input.dump());
    if (tool == "slow") {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
      boost::system::error_code ec;
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      slow_cancelled = ec == boost::asio::error::operation_aborted;
      co_return types::ToolResult{call_id, "late", false};
    }
    if (tool == "empty") co_return types::ToolResult{call_id, "", false};
    if (tool == "echo") co_return types::ToolResult{call_id, input.value("text", ""), false};
    co_return types::ToolResult{call_id, "Unknown tool: " + tool, true};
  }
};

class TimeoutScale {
 public:
  explicit TimeoutScale(double s) { set_plan_step_timeout_scale(s); }
  ~TimeoutScale() { set_plan_step_timeout_scale(std::nullopt); }
};

TEST(PlannerLoopDispatch, OutputsErrorsAndTimeouts) {
  ScriptedRunner runner;
  PlannerLoopDispatch dispatch(runner);
  EXPECT_EQ(test::run(dispatch.dispatch("s1", "empty", json::object())), json({{"output", ""}}));
  EXPECT_EQ(test::run(dispatch.dispatch("s2", "echo", {{"text", "hi"}})), json({{"output", "hi"}}));
  auto missing = test::run(dispatch.dispatch("s3", "no_such_tool", json::object()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (PlanStepError{PlanStepError::Kind::Deterministic, "Unknown tool: no_such_tool"}));
  EXPECT_EQ(missing.error().to_string(), "deterministic: Unknown tool: no_such_tool");
  EXPECT_EQ(runner.executed.front(), "s1:empty:{}");  // the step id is the call id

  TimeoutScale fast(0.001);  // the slow tool's 60 s become 60 ms
  auto started = std::chrono::steady_clock::now();
  auto timed_out = test::run(dispatch.dispatch("s4", "slow", json::object()));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, PlanStepError::Kind::Timeout);
  EXPECT_EQ(timed_out.error().to_string(), "timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(60));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(runner.slow_cancelled);  // the late call was dropped, not left running
}

TEST(PlannerEpisodeRecorder, DistinctSequenceNumbersAcrossThreads) {
  fakes::FakeGraphWriter writer;
  PlannerEpisodeRecorder recorder(writer);
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::expected<base::Uuid, std::string>>> pending;
  for (int i = 0; i < 40; ++i) {
    pending.push_back(kestovan::test::spawn_future(pool,
        recorder.record_step_completed("step" + std::to_string(i), "web_fetch", {{"url", "u"}}, {{"output", "x"}})));
  }
  for (auto& f : pending) ASSERT_TRUE(f.get());
  pool.join();

  auto episodes = writer.episodes();
  ASSERT_EQ(episodes.size(), 40u);
  std::set<std::uint64_t> seqs;
  const std::string plan = "plan:" + recorder.plan_id().to_string();
  for (const auto& e : episodes) {
    seqs.insert(e.trace["step_seq"].get<std::uint64_t>());
    EXPECT_EQ(e.tools, (std::vector<std::string>{"web_fetch", plan}));
    EXPECT_EQ(e.trace["plan_id"], recorder.plan_id().to_string());
  }
  EXPECT_EQ(seqs.size(), 40u);
  EXPECT_EQ(*seqs.begin(), 0u);
  EXPECT_EQ(*seqs.rbegin(), 39u);
  std::vector<std::string> keys;
  for (auto it = episodes[0].trace.begin(); it != episodes[0].trace.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "kind", "output", "plan_id", "step_id", "step_seq", "tool"}));
  EXPECT_EQ(episodes[0].trace["kind"], "planner_step_completed");
}

TEST(PlannerEpisodeRecorder, StoreErrorIsReturned) {
  fakes::FakeGraphWriter writer;
  writer.episode_error = "database is locked";
  PlannerEpisodeRecorder recorder(writer);
  auto r = test::run(recorder.record_step_completed("s", "t", json::object(), json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is locked");
}

// ---- request and answer conversions ------------------------------------------------------

Message blocks(types::Role role, std::vector<ContentBlock> b) {
  Message m;
  m.role = role;
  m.content = types::MessageContent(std::move(b));
  return m;
}

TEST(InferMessageBody, FlattensBlocks) {
  EXPECT_EQ(infer_message_body(Message::user("plain")), "plain");
  EXPECT_EQ(infer_message_body(blocks(types::Role::Assistant,
                                      {ContentBlock::Text{"Checking.", std::nullopt},
                                       ContentBlock::ToolUse{"c1", "file_read", {{"path", "a.txt"}}, std::nullopt},
                                       ContentBlock::Image{"image/png", "AAAA"},
                                       ContentBlock::ToolResult{"c1", "file_read", "contents", false},
                                       ContentBlock::Thinking{"hmm"}, ContentBlock::Text{"", std::nullopt}})),
            "Checking.\n[tool_use file_read] {\"path\":\"a.txt\"}\ncontents\nhmm\n");
  EXPECT_EQ(infer_message_body(blocks(types::Role::User, {ContentBlock::Image{"image/png", "AAAA"}})), "");
}

TEST(MessagesToInferChat, SkipsEmptyBodies) {
  std::vector<Message> msgs = {Message::user("hi"), blocks(types::Role::User, {ContentBlock::Image{"image/png", "A"}}),
                               Message::assistant("hello")};
  msgs.push_back(Message{types::Role::System, types::MessageContent("note"), std::nullopt, std::nullopt, {}});
  EXPECT_EQ(messages_to_infer_chat(msgs, std::string("sys")),
            (ChatPairs{{"system", "sys"}, {"user", "hi"}, {"assistant", "hello"}, {"system", "note"}}));
  EXPECT_EQ(messages_to_infer_chat(msgs, std::string()).front(), (std::pair<std::string, std::string>{"user", "hi"}));
}

TEST(PlannerToolDefinitions, BrowserToolsJoinOnlyWithABrowser) {
  std::vector<types::ToolDefinition> agent = {{"file_read", "", json::object()},
                                              {"Browser_Navigate", "", json::object()}};
  std::vector<types::ToolDefinition> builtin = {{"file_read", "", json::object()},
                                                {"browser_navigate", "", json::object()},
                                                {"browser_click", "", json::object()},
                                                {"Browser_back", "", json::object()}};
  auto without = planner_infer_tool_definitions_augmented(agent, false, builtin);
  EXPECT_EQ(without, agent);
  auto with = planner_infer_tool_definitions_augmented(agent, true, builtin);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[2].name, "browser_click");
}

DeterministicPlan plan_of(std::initializer_list<std::pair<const char*, const char*>> steps) {
  DeterministicPlan p;
  for (const auto& [id, tool] : steps) p.steps.push_back({id, tool, {{"q", id}}});
  return p;
}

TEST(SynthesizePlanSummary, LastOutputOrShortForm) {
  auto plan = plan_of({{"s1", "web_search"}, {"s2", "file_read"}, {"s3", "file_write"}});
  PlanExecutionResult r;
  r.completed_steps = {"s1", "s2", "s3"};
  r.skipped_steps = {"s4"};
  r.outputs = {{"s1", json{{"a", 1}}}, {"s3", json("done")}};
  EXPECT_EQ(synthesize_plan_summary(plan, r, {}), "Plan completed (3 steps, 1 skipped).\ndone");
  r.outputs["s3"] = json{{"k", json::array({1})}};
  EXPECT_EQ(synthesize_plan_summary(plan, r, {}), "Plan completed (3 steps, 1 skipped).\n{\n  \"k\": [\n    1\n  ]\n}");
  r.outputs["s3"] = nullptr;  // the last step with an output decides, even when it is null
  std::vector<std::string> follow_ups = {"check the report", "share it"};
  EXPECT_EQ(synthesize_plan_summary(plan, r, follow_ups),
            "Plan completed 3 step(s), 1 skipped.\n\nHost follow-ups (from inference `structured.follow_ups`):\n- "
            "check the report\n- share it\n");
  EXPECT_EQ(synthesize_plan_summary({}, {}, {}), "Plan completed 0 step(s).");
}

TEST(PlannerTraceBlocks, PairedBlocksForStepsWithOutputs) {
  auto plan = plan_of({{"s1", "web_fetch"}, {"s2", "file_read"}, {"s3", "browser_click"}});
  PlanExecutionResult r;
  r.outputs = {{"s1", json("page")}, {"s3", json{{"ok", true}}}};
  context::ContextBudget budget;
  auto b = build_planner_tool_trace_blocks(plan, r, budget);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->tool_uses.size(), 2u);
  EXPECT_EQ(b->tool_uses[0],
            ContentBlock(ContentBlock::ToolUse{"planner_s1", "web_fetch", {{"q", "s1"}}, std::nullopt}));
  EXPECT_EQ(b->tool_results[0], ContentBlock(ContentBlock::ToolResult{"planner_s1", "web_fetch", "\"page\"", false}));
  EXPECT_EQ(b->tool_results[1],
            ContentBlock(ContentBlock::ToolResult{"planner_s3", "browser_click", "{\n  \"ok\": true\n}", false}));
  EXPECT_FALSE(build_planner_tool_trace_blocks(plan, PlanExecutionResult{}, budget));

  // A huge output is cut to the budget.
  context::ContextBudget tiny{1000, 2.0, 4.0};
  r.outputs["s1"] = json(std::string(5000, 'x'));
  auto cut = build_planner_tool_trace_blocks(plan, r, tiny);
  EXPECT_LT(cut->tool_results[0].get_if<ContentBlock::ToolResult>()->content.size(), 5000u);
}

TEST(PlannerNeedsSynthesis, WebAndBrowserSteps) {
  EXPECT_TRUE(planner_plan_needs_llm_synthesis(plan_of({{"a", "file_read"}, {"b", "web_fetch"}})));
  EXPECT_TRUE(planner_plan_needs_llm_synthesis(plan_of({{"a", "browser_snapshot"}})));
  EXPECT_FALSE(planner_plan_needs_llm_synthesis(plan_of({{"a", "WEB_FETCH"}, {"b", "web_fetch2"}})));
  EXPECT_FALSE(planner_plan_needs_llm_synthesis({}));
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
