#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/workflow/engine.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using workflow::Workflow;
using workflow::WorkflowStep;
using Modes = workflow::StepModeAlternatives;

// Counts the events the trigger engine is shown, by their system event name.
class CountingTriggers : public TriggerEngine {
 public:
  std::vector<TriggerDispatch> evaluate(const types::Event& e, std::optional<std::uint64_t>) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(e.to_json());
    return {};
  }
  std::size_t mentioning(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const auto& j) { return j.find(text) != std::string::npos; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

class WorkflowBridge : public testing::TurnTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        boot_fake([this](types::KernelConfig& c) { c.runtime_limits.orchestration_default_budget_ms = budget_ms; }));
    kernel->services().triggers = triggers;
    writer = spawn("writer");
    critic = spawn("critic");
  }

  WorkflowStep step(std::string name, std::string agent, workflow::StepMode mode = Modes::Sequential{},
                    std::string tmpl = "{{input}}") {
    WorkflowStep s;
    s.name = std::move(name);
    s.agent = workflow::StepAgent::by_name(std::move(agent));
    s.prompt_template = std::move(tmpl);
    s.mode = std::move(mode);
    return s;
  }
  workflow::WorkflowId define(std::vector<WorkflowStep> steps) {
    Workflow wf;
    wf.id = workflow::WorkflowId::generate();
    wf.name = "bridge workflow";
    wf.description = "";
    wf.steps = std::move(steps);
    wf.created_at = base::Timestamp::now();
    return kernel->workflow_engine().register_workflow(std::move(wf));
  }
  KernelResult<WorkflowRunOutput> run(const workflow::WorkflowId& id, std::string input) {
    auto k = kernel;
    return kestovan::test::run_on(rt.executor(), k->run_workflow(id, std::move(input)));
  }
  // The end-of-run events in the bus history, as JSON, oldest first.
  std::vector<nlohmann::json> finished_events() {
    auto bus = kernel->event_bus();
    auto history = kestovan::test::run_on(rt.executor(), bus->history(1000));
    std::vector<nlohmann::json> out;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      auto j = nlohmann::json::parse(it->to_json());
      if (it->to_json().find("WorkflowRunFinished") != std::string::npos) out.push_back(j);
    }
    return out;
  }
  // The system prompt of a recorded model call.
  std::string system_prompt(std::size_t call) {
    const auto body = provider.body(call);
    for (const auto& m : body["messages"])
      if (m["role"] == "system")
        return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return {};
  }
  std::vector<std::string> tool_names(std::size_t call) {
    std::vector<std::string> names;
    const auto body = provider.body(call);
    if (body.contains("tools"))
      for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
    return names;
  }

  std::optional<std::uint64_t> budget_ms;
  std::shared_ptr<CountingTriggers> triggers = std::make_shared<CountingTriggers>();
  types::AgentId writer;
  types::AgentId critic;
};

TEST_F(WorkflowBridge, ASequentialRunMakesRealTurnsUnderOneTrace) {
  provider.push(test::FakeReply::text("draft one"));
  provider.push(test::FakeReply::text("  polished draft \n"));
  const auto id = define({step("write", "writer"), step("review", "critic", Modes::Sequential{}, "Review: {{input}}")});
  auto out = run(id, "a poem");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->output, "polished draft");

  ASSERT_EQ(provider.model_calls().size(), 2u);
  const std::string trace = fmt::format("trace_id=wf:{}:run:{}", id, out->run_id);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string prompt = system_prompt(i);
    EXPECT_THAT(prompt, HasSubstr("You are operating as part of a larger orchestration (" + trace + ")"));
    EXPECT_THAT(prompt, HasSubstr("- Call depth: 0/"));
    EXPECT_THAT(prompt, ::testing::Not(HasSubstr("budget remaining")));
  }
  EXPECT_THAT(system_prompt(0), HasSubstr(fmt::format("Workflow step 0 (write); workflow id {}.", id)));
  EXPECT_THAT(system_prompt(1), HasSubstr(fmt::format("Workflow step 1 (review); workflow id {}.", id)));
  EXPECT_THAT(provider.model_calls()[1].body, HasSubstr("Review: draft one"));

  auto record = kernel->workflow_engine().get_run(out->run_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, workflow::WorkflowRunState::Completed);
  ASSERT_EQ(record->step_results.size(), 2u);
  EXPECT_EQ(record->step_results[0].agent_id, writer.to_string());
  EXPECT_EQ(record->step_results[0].agent_name, "writer");
  EXPECT_EQ(record->step_results[0].input_tokens, 12u);
  EXPECT_EQ(record->step_results[0].output_tokens, 7u);

  auto events = finished_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& data = events[0]["payload"]["data"];
  EXPECT_EQ(data["event"], "WorkflowRunFinished");
  EXPECT_EQ(data["workflow_id"], id.to_string());
  EXPECT_EQ(data["workflow_name"], "bridge workflow");
  EXPECT_EQ(data["run_id"], out->run_id.to_string());
  EXPECT_EQ(data["ok"], true);
  EXPECT_EQ(data["summary"], "polished draft");
  EXPECT_EQ(events[0]["target"]["type"], "Broadcast");
  EXPECT_NE(events[0]["source"], writer.to_string());
  EXPECT_EQ(triggers->mentioning("WorkflowRunFinished"), 0u);
}

class WorkflowBridgeBudget : public WorkflowBridge {
 protected:
  void SetUp() override {
    budget_ms = 60000;
    WorkflowBridge::SetUp();
  }
};

TEST_F(WorkflowBridgeBudget, EveryStepStartsWithTheDefaultBudget) {
  const auto wf = workflow::WorkflowId::generate();
  const auto run = workflow::WorkflowRunId::generate();
  const auto ctx = kernel->orchestration_context_for_workflow_step(writer, wf, run, 4, "step five");
  EXPECT_EQ(ctx.remaining_budget_ms, 60000u);
  EXPECT_EQ(ctx.trace_id, fmt::format("wf:{}:run:{}", wf, run));
  EXPECT_EQ(ctx.orchestrator_id, writer);
  EXPECT_EQ(ctx.call_chain, std::vector<types::AgentId>{writer});
  EXPECT_EQ(ctx.depth, 0u);
  EXPECT_FALSE(ctx.efficient_mode);
  const auto* pattern = ctx.pattern.get_if<types::OrchestrationPatternAlternatives::Workflow>();
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->workflow_id.uuid(), wf.uuid());
  EXPECT_EQ(pattern->step_index, 4u);
  EXPECT_EQ(pattern->step_name, "step five");
}

TEST_F(WorkflowBridge, AWorkflowWithoutStepsGivesBackItsInputAndATrimmedSummary) {
  auto out = run(define({}), "  hello \n");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->output, "  hello \n");
  auto events = finished_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["data"]["summary"], "hello");
  EXPECT_EQ(events[0]["payload"]["data"]["ok"], true);
  EXPECT_TRUE(provider.model_calls().empty());
}

TEST_F(WorkflowBridge, FanOutAndBestOfRunRealTurns) {
  for (int i = 0; i < 2; ++i) provider.push(test::FakeReply::text("candidate text " + std::to_string(i)));
  provider.push(test::FakeReply::text("2"));
  WorkflowStep pick = step("pick", "writer", Modes::Collect{});
  pick.collect_aggregation =
      workflow::AggregationStrategy(workflow::AggregationStrategyAlternatives::BestOf{"critic", "the better one"});
  const auto id = define({step("a", "writer", Modes::FanOut{}), step("b", "critic", Modes::FanOut{}), pick});
  auto out = run(id, "question");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(provider.model_calls().size(), 3u);
  auto record = kernel->workflow_engine().get_run(out->run_id);
  ASSERT_EQ(record->step_results.size(), 3u);
  EXPECT_EQ(record->step_results[2].step_name, "pick:best_of");
  EXPECT_EQ(record->step_results[2].output, "2");
  EXPECT_EQ(out->output, record->step_results[1].output);
  EXPECT_THAT(provider.model_calls()[2].body, HasSubstr("Reply with ONLY the number (1 to 2)"));
  EXPECT_THAT(system_prompt(2), HasSubstr("Workflow step 2 (pick\u2192aggregate)"));
}

TEST_F(WorkflowBridge, AnAdaptiveStepNarrowsItsOwnTurnOnly) {
  // Actionable texts, so neither turn reads as small talk that loses its tools.
  provider.push(test::FakeReply::text("check the adapted notes"));
  provider.push(test::FakeReply::text("plain"));
  const auto id = define(
      {step("narrow", "writer", Modes::Adaptive{3, std::vector<std::string>{"file_read"}, false, std::uint64_t{321}}),
       step("wide", "writer")});
  auto out = run(id, "check the notes");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(tool_names(0), std::vector<std::string>{"file_read"});
  EXPECT_EQ(provider.body(0)["max_tokens"], 321);
  EXPECT_GT(tool_names(1).size(), 5u);
  EXPECT_NE(provider.body(1)["max_tokens"], 321);
}

TEST_F(WorkflowBridge, TheSummaryIsCutOnACharacterBoundary) {
  // 300 bytes whose bytes 259 to 262 are one four-byte character.
  const std::string text = std::string(258, 'a') + "\U0001F600" + std::string(38, 'b');
  ASSERT_EQ(text.size(), 300u);
  provider.push(test::FakeReply::text(text));
  const auto id = define({step("one", "writer")});
  auto out = run(id, "x");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->output, text);
  EXPECT_EQ(finished_events().back()["payload"]["data"]["summary"], std::string(258, 'a'));
}

TEST_F(WorkflowBridge, UnknownAndFailingWorkflowsComeBackAsInternalErrors) {
  auto unknown = run(workflow::WorkflowId::generate(), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Internal error: Workflow not found");
  EXPECT_EQ(kernel->workflow_engine().run_count(), 0u);
  EXPECT_TRUE(finished_events().empty());

  // An id text that is a name finds no agent; neither does a name in another letter case.
  for (auto agent : {workflow::StepAgent::by_id("writer"), workflow::StepAgent::by_name("Writer")}) {
    WorkflowStep s = step("lost", "writer");
    s.agent = agent;
    auto failed = run(define({s}), "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Internal error: Workflow failed: Agent not found for step 'lost'");
  }
  auto events = finished_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["payload"]["data"]["ok"], false);
  EXPECT_EQ(events[0]["payload"]["data"]["summary"], "Workflow failed: Agent not found for step 'lost'");
  for (const auto& r : kernel->workflow_engine().list_runs("failed"))
    EXPECT_EQ(r.error, "Agent not found for step 'lost'");
  EXPECT_EQ(kernel->workflow_engine().list_runs("failed").size(), 2u);

  // A found agent by its id text answers.
  provider.push(test::FakeReply::text("by id"));
  WorkflowStep s = step("found", "writer");
  s.agent = workflow::StepAgent::by_id(writer.to_string());
  auto found = run(define({s}), "x");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->output, "by id");
}

TEST_F(WorkflowBridge, ARunPastItsHourTimesOutAndKeepsWhatItRecorded) {
  BackgroundTimings timings;
  // Long enough for the first step's turn on a loaded machine under a sanitizer; the second
  // is held past it.
  timings.workflow_run_hour = std::chrono::seconds(5);
  kernel->set_background_timings(timings);
  std::promise<void> release;
  provider.push(test::FakeReply::text("first"));
  test::FakeReply held = test::FakeReply::text("too late");
  held.hold = release.get_future().share();
  provider.push(std::move(held));
  const auto id = define({step("one", "writer"), step("two", "critic")});
  auto out = run(id, "x");
  release.set_value();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Internal error: Workflow timed out after 3600s");
  auto runs = kernel->workflow_engine().list_runs(std::nullopt);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, workflow::WorkflowRunState::Failed);
  EXPECT_EQ(runs[0].error, "Workflow timed out after 3600s");
  EXPECT_TRUE(runs[0].completed_at);
  ASSERT_EQ(runs[0].step_results.size(), 1u);
  auto events = finished_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["data"]["ok"], false);
  EXPECT_EQ(events[0]["payload"]["data"]["summary"], "Workflow timed out after 3600s");
  // The abandoned turn leaves the agent free for the next one.
  provider.push(test::FakeReply::text("again"));
  EXPECT_TRUE(send(critic, "still there?"));
}

}  // namespace
}  // namespace kestovan::kernel
