#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kestovan/kernel/workflow/engine.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "workflow/workflow_fakes.hpp"

namespace kestovan::kernel::workflow {
namespace {

namespace asio = boost::asio;
using testing::Act;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;
using testing::step_of;
using Modes = StepModeAlternatives;
using Strategies = AggregationStrategyAlternatives;
using Errors = ErrorModeAlternatives;

struct Ran {
  std::expected<std::string, std::string> out;
  WorkflowRun run;
  std::vector<std::string> logs;
};

const std::vector<std::string> kAgents = {"a", "b", "c", "judge", "sum", "agg"};

Ran execute(std::vector<WorkflowStep> steps, testing::ScriptedSender& sender, std::string input = "start") {
  WorkflowEngine engine;
  engine.register_workflow(testing::workflow_of(std::move(steps)));
  auto id = engine.create_run(testing::kWorkflowId(), std::move(input), std::nullopt, 200);
  sender.known = kAgents;
  test::LogCapture logs("workflow");
  auto out = test::run(engine.execute_run(*id, testing::agents(kAgents), sender.sender()));
  return {std::move(out), *engine.get_run(*id), logs.lines()};
}

WorkflowStep with(WorkflowStep s, std::function<void(WorkflowStep&)> f) {
  f(s);
  return s;
}
WorkflowStep seq(std::string name, std::string agent, std::string tmpl = "{{input}}") {
  return step_of(std::move(name), std::move(agent), Modes::Sequential{}, std::move(tmpl));
}
WorkflowStep fan(std::string name, std::string agent, std::string tmpl = "{{input}}") {
  return step_of(std::move(name), std::move(agent), Modes::FanOut{}, std::move(tmpl));
}
WorkflowStep collect(std::string name, std::optional<AggregationStrategy> s) {
  auto step = step_of(std::move(name), "a", Modes::Collect{});
  step.collect_aggregation = std::move(s);
  return step;
}
WorkflowStep erring(WorkflowStep s, ErrorMode mode) {
  s.error_mode = std::move(mode);
  return s;
}
WorkflowStep timed(WorkflowStep s, std::uint64_t secs) {
  s.timeout_secs = secs;
  return s;
}

// "name=output" of each step result.
std::vector<std::string> results(const WorkflowRun& run) {
  std::vector<std::string> out;
  for (const auto& r : run.step_results) out.push_back(r.step_name + "=" + r.output);
  return out;
}

struct ModeCase {
  const char* name;
  std::vector<WorkflowStep> steps;
  std::map<std::string, std::vector<Act>> script;
  std::expected<std::string, std::string> out;
  std::vector<std::string> results;
  std::vector<std::string> prompts;
  std::vector<std::string> logs;  // a subset, in any order
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

std::vector<ModeCase> mode_cases() {
  const auto reply = [](std::string t) { return Act::reply(std::move(t)); };
  return {
      {"no steps", {}, {}, "start", {}, {}, {}},
      {"two sequential steps pass the output on",
       {seq("one", "a"), seq("two", "b", "B got {{input}}")},
       {{"a", {reply("A1")}}, {"b", {reply("B1")}}},
       "B1",
       {"one=A1", "two=B1"},
       {"start", "B got A1"},
       {"debug Executing workflow step step=1 name=one", "info Starting workflow execution run_id="}},
      {"variables fill later prompts, the later value wins",
       {with(seq("one", "a"), [](auto& s) { s.output_var = "v"; }),
        with(seq("two", "a"), [](auto& s) { s.output_var = "v"; }), seq("three", "b", "{{v}}|{{input}}|{{missing}}")},
       {{"a", {reply("first"), reply("second")}}, {"b", {reply("done")}}},
       "done",
       {"one=first", "two=second", "three=done"},
       {"start", "first", "second|second|{{missing}}"},
       {}},
      {"a skipped step leaves the input as it was",
       {erring(seq("one", "a"), Errors::Skip{}), seq("two", "b")},
       {{"a", {Act::error("boom")}}, {"b", {reply("B")}}},
       "B",
       {"two=B"},
       {"start", "start"},
       {"warning Step 'one' failed (skipping): boom", "info Step skipped step=1 name=one"}},
      {"a failing step ends the run",
       {seq("one", "a"), seq("two", "b")},
       {{"a", {Act::error("boom")}}},
       std::unexpected(std::string("Step 'one' failed: boom")),
       {},
       {"start"},
       {}},
      {"adaptive runs as sequential",
       {step_of("ad", "a", Modes::Adaptive{2, std::nullopt, true, std::nullopt})},
       {{"a", {reply("x")}}},
       "x",
       {"ad=x"},
       {"start"},
       {"info Step completed step=1 name=ad duration_ms="}},
      {"conditions ignore letter case and an empty one always holds",
       {step_of("c1", "a", Modes::Conditional{"YES"}), step_of("c2", "a", Modes::Conditional{"nope"}),
        step_of("c3", "b", Modes::Conditional{""})},
       {{"a", {reply("Then yes")}}, {"b", {reply("end")}}},
       "end",
       {"c1=Then yes", "c3=end"},
       {"Say yes", "Then yes"},
       {"info Conditional step skipped (condition not met) step=2 name=c2 condition=nope"}},
      {"a loop stops when the reply holds the until text",
       {step_of("l", "a", Modes::Loop{3, "DONE"})},
       {{"a", {reply("r1"), reply("r2"), reply("all Done")}}},
       "all Done",
       {"l (iter 1)=r1", "l (iter 2)=r2", "l (iter 3)=all Done"},
       {"start", "r1", "r2"},
       {"info Loop terminated (until condition met) step=1 name=l iterations=3"}},
      {"a loop stops at its bound",
       {step_of("l", "a", Modes::Loop{2, "never"})},
       {{"a", {reply("r1"), reply("r2")}}},
       "r2",
       {"l (iter 1)=r1", "l (iter 2)=r2"},
       {"start", "r1"},
       {"info Loop terminated (max iterations reached) step=1 name=l"}},
      {"a loop of no iterations still fills its variable and the outputs",
       {with(step_of("l", "a", Modes::Loop{0, ""}), [](auto& s) { s.output_var = "v"; }), seq("next", "b", "{{v}}!"),
        collect("all", std::nullopt)},
       {{"b", {reply("B")}}},
       "start\n\n---\n\nB",
       {"next=B"},
       {"start!"},
       {}},
      {"a skipped iteration ends the loop",
       {erring(step_of("l", "a", Modes::Loop{5, ""}), Errors::Skip{}), seq("next", "b")},
       {{"a", {Act::error("no")}}, {"b", {reply("B")}}},
       "B",
       {"next=B"},
       {"start", "start"},
       {"warning Step 'l' failed (skipping): no"}},
      {"a missing agent stops the run after the recorded steps",
       {seq("one", "a"), seq("two", "ghost"), seq("three", "b")},
       {{"a", {reply("A")}}},
       std::unexpected(std::string("Agent not found for step 'two'")),
       {"one=A"},
       {"start"},
       {}},
      {"a fan-out group of one is logged as a group",
       {seq("one", "a"), fan("f", "b"), seq("three", "c")},
       {{"a", {reply("A")}}, {"b", {reply("F")}}, {"c", {reply("C")}}},
       "C",
       {"one=A", "f=F", "three=C"},
       {"start", "A", "F"},
       {"info FanOut steps completed count=1 duration_ms="}},
      {"two groups apart see the step between them",
       {fan("f1", "a"), fan("f2", "b"), seq("mid", "c"), fan("g1", "a"), fan("g2", "b")},
       {{"a", {reply("a1"), reply("a2")}}, {"b", {reply("b1"), reply("b2")}}, {"c", {reply("M")}}},
       "b2",
       {"f1=a1", "f2=b1", "mid=M", "g1=a2", "g2=b2"},
       {"start", "start", "b1", "M", "M"},
       {}},
      {"a retrying member gets one attempt",
       {fan("f1", "a"), erring(fan("f2", "b"), Errors::Retry{3})},
       {{"a", {reply("a1")}}, {"b", {Act::error("boom")}}},
       std::unexpected(std::string("FanOut step 'f2' failed: boom")),
       {"f1=a1"},
       {"start", "start"},
       {"warning error_msg=FanOut step 'f2' failed: boom"}},
      {"a failing member among three keeps only the first",
       {fan("f1", "a"), fan("f2", "b"), fan("f3", "c")},
       {{"a", {reply("a1")}}, {"b", {Act::error("down")}}, {"c", {reply("c1")}}},
       std::unexpected(std::string("FanOut step 'f2' failed: down")),
       {"f1=a1"},
       {"start", "start", "start"},
       {}},
      {"a member that times out fails the group",
       {fan("f1", "a"), timed(fan("f2", "b"), 0)},
       {{"a", {reply("a1")}}, {"b", {Act::never()}}},
       std::unexpected(std::string("FanOut step 'f2' timed out after 0s")),
       {"f1=a1"},
       {"start", "start"},
       {"warning error_msg=FanOut step 'f2' timed out after 0s"}},
      {"a member without an agent stops the group before anyone is asked",
       {fan("f1", "a"), fan("f2", "ghost")},
       {},
       std::unexpected(std::string("Agent not found for step 'f2'")),
       {},
       {"start"},  // created, never run
       {}},
      {"collect joins everything since the start with the default separator",
       {seq("one", "a"), fan("f1", "b"), fan("f2", "c"), collect("all", std::nullopt)},
       {{"a", {reply("A")}}, {"b", {reply("B")}}, {"c", {reply("C")}}},
       "A\n\n---\n\nB\n\n---\n\nC",
       {"one=A", "f1=B", "f2=C"},
       {"start", "A", "A"},
       {}},
      {"best-of keeps the chosen candidate and records the evaluator",
       {seq("one", "a"), seq("two", "b"), collect("pick", Strategies::BestOf{"judge", "short"}), seq("after", "c")},
       {{"a", {reply("long answer")}},
        {"b", {reply("short")}},
        {"judge", {reply("Candidate 2.")}},
        {"c", {reply("end")}}},
       "end",
       {"one=long answer", "two=short", "pick:best_of=Candidate 2.", "after=end"},
       {"start", "long answer",
        "You are evaluating multiple candidate responses.\n\nCriteria:\nshort\n\nCandidates:\n\n1. long answer\n\n2. "
        "short\n\nReply with ONLY the number (1 to 2) of the single best candidate. No other text.",
        "short"},
       {}},
      {"an agent strategy with one candidate asks nobody; two collects in a row",
       {seq("one", "a"), collect("first", Strategies::Concatenate{"+"}),
        collect("again", Strategies::Summarize{"sum", 10})},
       {{"a", {reply("A")}}},
       "A",
       {"one=A"},
       {"start"},
       {}},
      {"an agent strategy without candidates gives the empty text",
       {collect("c", Strategies::Custom{"agg", "x"}), seq("after", "a", "[{{input}}]")},
       {},
       "a:[]",
       {"after=a:[]"},
       {"[]"},
       {}},
      {"summarize and custom ask their agent",
       {seq("one", "a"), seq("two", "b"),
        with(collect("s", Strategies::Summarize{"sum", 100}), [](auto& s) { s.output_var = "S"; }), seq("three", "c"),
        collect("m", Strategies::Custom{"agg", "{{input}}|{{S}}|{{outputs_json}}|{{outputs}}"})},
       {{"a", {reply("A")}},
        {"b", {reply("B")}},
        {"sum", {reply("AB")}},
        {"c", {reply("C")}},
        {"agg", {reply("final")}}},
       "final",
       {"one=A", "two=B", "s:summarize=AB", "three=C", "m:custom=final"},
       {"start", "A",
        "Summarize the following texts into one coherent response. Keep the summary under approximately 100 "
        "characters.\n\n1. A\n\n2. B",
        "AB", "start|AB|[\"AB\",\"C\"]|1. AB\n\n2. C"},
       {}},
      {"a missing summarizer",
       {seq("one", "a"), seq("two", "b"), collect("s", Strategies::Summarize{"nobody", std::nullopt})},
       {},
       std::unexpected(std::string("Summarizer agent 'nobody' not found for collect")),
       {"one=a:start", "two=b:a:start"},
       {"start", "a:start"},
       {}},
      {"a skipped aggregator",
       {seq("one", "a"), seq("two", "b"), erring(collect("merge", Strategies::Custom{"agg", "x"}), Errors::Skip{})},
       {{"agg", {Act::error("busy")}}},
       std::unexpected(std::string("Collect Custom step 'merge' was skipped")),
       {"one=a:start", "two=b:a:start"},
       {"start", "a:start", "x"},
       {"warning Step 'merge\u2192aggregate' failed (skipping): busy"}},
      {"a failing aggregator names the synthesized step",
       {seq("one", "a"), seq("two", "b"), collect("merge", Strategies::BestOf{"judge", "c"})},
       {{"judge", {Act::error("boom")}}},
       std::unexpected(std::string("Step 'merge\u2192aggregate' failed: boom")),
       {"one=a:start", "two=b:a:start"},
       {},
       {}},
      {"an evaluator reply naming no candidate",
       {seq("one", "a"), seq("two", "b"), collect("pick", Strategies::BestOf{"judge", "c"})},
       {{"judge", {reply("The best is 7")}}},
       std::unexpected(std::string(R"(could not parse candidate index 1..2 from evaluator reply: "The best is 7")")),
       {"one=a:start", "two=b:a:start"},
       {},
       {}},
  };
}

class ExecutorModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ExecutorModes, RecordResultsStateAndLogLines) {
  const ModeCase& c = GetParam();
  testing::ScriptedSender sender;
  for (const auto& [agent, acts] : c.script) sender.script(agent, acts);
  std::string input = std::string(c.name).starts_with("conditions") ? "Say yes" : "start";
  Ran r = execute(c.steps, sender, input);
  EXPECT_EQ(r.out, c.out);
  EXPECT_THAT(results(r.run), ElementsAreArray(c.results));
  if (!c.prompts.empty() || c.steps.empty()) {
    EXPECT_THAT(sender.prompts(), ElementsAreArray(c.prompts));
  }
  for (const auto& want : c.logs) {
    EXPECT_TRUE(std::any_of(r.logs.begin(), r.logs.end(), [&](const std::string& l) { return l.starts_with(want); }))
        << want << "\n in:\n"
        << ::testing::PrintToString(r.logs);
  }
  // Every exit leaves the run finished, with its end time.
  ASSERT_TRUE(r.run.completed_at);
  if (r.out) {
    EXPECT_EQ(r.run.state, WorkflowRunState::Completed);
    EXPECT_EQ(r.run.output, *r.out);
    EXPECT_TRUE(std::any_of(r.logs.begin(), r.logs.end(),
                            [](const auto& l) { return l.starts_with("info Workflow completed successfully"); }));
  } else {
    EXPECT_EQ(r.run.state, WorkflowRunState::Failed);
    EXPECT_EQ(r.run.error, r.out.error());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExecutorModes, ::testing::ValuesIn(mode_cases()));

TEST(Executor, AGroupsMembersAreAskedTogetherAndShareOneDuration) {
  // Each member's reply is held until all three were asked: a group that asked them one
  // after another would never finish.
  testing::ScriptedSender sender;
  sender.held_until = 3;
  sender.script("a", {Act::held("ra")});
  sender.script("b", {Act::held("rb")});
  sender.script("c", {Act::held("rc")});
  Ran r = execute({timed(fan("f1", "a"), 30), timed(fan("f2", "b"), 30), timed(fan("f3", "c"), 30),
                   seq("after", "a", "got {{input}}")},
                  sender);
  ASSERT_TRUE(r.out) << r.out.error();
  EXPECT_THAT(results(r.run), ElementsAre("f1=ra", "f2=rb", "f3=rc", "after=a:got rc"));
  EXPECT_EQ(r.run.step_results[0].duration_ms, r.run.step_results[1].duration_ms);
  EXPECT_EQ(r.run.step_results[1].duration_ms, r.run.step_results[2].duration_ms);
  EXPECT_EQ(r.run.step_results[0].agent_id, testing::agent_id_of("a").to_string());
  EXPECT_EQ(r.run.step_results[0].agent_name, "a");
  const auto calls = sender.calls();
  EXPECT_EQ(calls[1].position, 1u);
  EXPECT_EQ(calls[2].step, "f3");
}

struct ErrorModeCase {
  const char* name;
  ErrorMode mode;
  std::uint64_t timeout_secs;
  std::vector<Act> acts;
  StepOutcome outcome;
  std::size_t calls;
  std::vector<std::string> logs;  // exactly
};

void PrintTo(const ErrorModeCase& c, std::ostream* os) { *os << c.name; }

class ErrorModes : public ::testing::TestWithParam<ErrorModeCase> {};

TEST_P(ErrorModes, OneStepUnderItsModeAndLimit) {
  const ErrorModeCase& c = GetParam();
  WorkflowStep step = step_of("s", "a", Modes::Sequential{});
  if (std::string(c.name).starts_with("an empty name")) step.name.clear();
  step.error_mode = c.mode;
  step.timeout_secs = c.timeout_secs;
  testing::ScriptedSender sender;
  sender.known = {"a"};
  sender.script("a", c.acts);
  const MessageSender send = sender.sender();
  test::LogCapture logs("workflow");
  auto got = test::run(WorkflowEngine::execute_step_with_error_mode(step, testing::agent_id_of("a"), "p", send, 4));
  EXPECT_EQ(got, c.outcome);
  EXPECT_EQ(sender.calls().size(), c.calls);
  for (const auto& call : sender.calls()) {
    EXPECT_EQ(call.prompt, "p");
    EXPECT_EQ(call.position, 4u);
  }
  EXPECT_THAT(logs.lines(), ElementsAreArray(c.logs));
}

std::vector<ErrorModeCase> error_mode_cases() {
  const StepOutcome nothing = std::optional<StepReply>{};
  auto fail = [](std::string t) { return StepOutcome(std::unexpected(std::move(t))); };
  auto ok = [](std::string t, std::uint64_t in = 3, std::uint64_t out = 2) {
    return StepOutcome(StepReply{std::move(t), in, out});
  };
  return {
      {"fail with an error", Errors::Fail{}, 120, {Act::error("boom")}, fail("Step 's' failed: boom"), 1, {}},
      {"fail on time", Errors::Fail{}, 0, {Act::never()}, fail("Step 's' timed out after 0s"), 1, {}},
      {"skip an error",
       Errors::Skip{},
       120,
       {Act::error("boom")},
       nothing,
       1,
       {"warning Step 's' failed (skipping): boom"}},
      {"skip on time",
       Errors::Skip{},
       0,
       {Act::never()},
       nothing,
       1,
       {"warning Step 's' timed out (skipping) after 0s"}},
      {"no retries", Errors::Retry{0}, 120, {Act::error("boom")}, fail("Step 's' failed after 0 retries: boom"), 1, {}},
      {"three retries, all failing",
       Errors::Retry{3},
       120,
       {Act::error("e1"), Act::error("e2"), Act::error("e3"), Act::error("e4")},
       fail("Step 's' failed after 3 retries: e4"),
       4,
       {"warning Step 's' attempt 1 failed: e1, retrying", "warning Step 's' attempt 2 failed: e2, retrying",
        "warning Step 's' attempt 3 failed: e3, retrying"}},
      {"the last attempt's time-out wins",
       Errors::Retry{1},
       0,
       {Act::error("e1"), Act::never()},
       fail("Step 's' failed after 1 retries: timed out after 0s"),
       2,
       {"warning Step 's' attempt 1 failed: e1, retrying"}},
      {"a time-out then a reply",
       Errors::Retry{2},
       0,
       {Act::never(), Act::reply("late", 9, 8)},
       ok("late", 9, 8),
       2,
       {"warning Step 's' attempt 1 timed out, retrying"}},
      {"a reply ready at once beats a limit of 0", Errors::Fail{}, 0, {Act::reply("quick")}, ok("quick"), 1, {}},
      {"a limit too large for the clock", Errors::Fail{}, UINT64_MAX, {Act::reply("fine")}, ok("fine"), 1, {}},
      {"an empty reply succeeds", Errors::Fail{}, 120, {Act::reply("")}, ok(""), 1, {}},
      {"an empty name", Errors::Fail{}, 120, {Act::error("x")}, fail("Step '' failed: x"), 1, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorModes, ::testing::ValuesIn(error_mode_cases()));

TEST(Executor, DeadlinesBeyondTheClockBecomeThirtyYears) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt_deadline(now, 0), now);
  EXPECT_EQ(attempt_deadline(now, 120), now + std::chrono::seconds(120));
  EXPECT_EQ(attempt_deadline(now, UINT64_MAX), now + kFarDeadline);
  EXPECT_EQ(attempt_deadline(now, 1ull << 62), now + kFarDeadline);
}

class AbandonedRuns : public ::testing::Test {
 protected:
  AbandonedRuns() {
    engine.register_workflow(testing::workflow_of({seq("one", "a"), seq("two", "b")}));
    id = *engine.create_run(testing::kWorkflowId(), "in", std::nullopt, 200);
    sender.known = kAgents;
    sender.script("b", {Act::never()});
  }
  void expect_abandoned() {
    auto run = engine.get_run(id);
    EXPECT_EQ(run->state, WorkflowRunState::Failed);
    EXPECT_EQ(run->error, std::string(kRunAbandoned));
    EXPECT_TRUE(run->completed_at);
    EXPECT_THAT(results(*run), ElementsAre("one=a:in"));
  }
  WorkflowEngine engine;
  WorkflowRunId id;
  testing::ScriptedSender sender;
};

TEST_F(AbandonedRuns, ACallerThatStopsWaitingMidStepLeavesTheRunFailed) {
  asio::io_context io;
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io, engine.execute_run(id, testing::agents(kAgents), sender.sender()),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) {
                   ended = true;
                   EXPECT_TRUE(e);
                 }));
  while (sender.started() < 2) io.run_one();
  EXPECT_EQ(engine.get_run(id)->state, WorkflowRunState::Running);
  stop.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(ended);
  expect_abandoned();
}

TEST_F(AbandonedRuns, ARunWhoseCoroutineIsDestroyedIsFailedToo) {
  {
    asio::io_context io;
    asio::co_spawn(io, engine.execute_run(id, testing::agents(kAgents), sender.sender()), asio::detached);
    while (sender.started() < 2) io.run_one();
  }
  expect_abandoned();
}

}  // namespace
}  // namespace kestovan::kernel::workflow
