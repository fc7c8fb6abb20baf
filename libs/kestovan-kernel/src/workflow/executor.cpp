// The run executor: the step loop with its sequential, adaptive, conditional, loop, fan-out
// and collect branches, and the single-step operation with its error modes and time limits.
// A run executes on a strand of its own, so the calls of a fan-out group, which run
// together inside the run's joint wait, never run on two threads at once.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_internal.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/workflow/aggregation.hpp"

namespace kestovan::kernel::workflow {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;
using Modes = StepModeAlternatives;
using Strategies = AggregationStrategyAlternatives;

steady::time_point attempt_deadline(steady::time_point now, std::uint64_t timeout_secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady::time_point::max() - now).count();
  if (room < 0 || timeout_secs > static_cast<std::uint64_t>(room)) return now + kFarDeadline;
  return now + std::chrono::seconds(static_cast<std::int64_t>(timeout_secs));
}

namespace {

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms(steady::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One call under its deadline: the call's result, or nothing once the deadline passed
// while it was still waiting. A call that completed counts even when the deadline passed
// in the same wake-up.
asio::awaitable<std::optional<SenderResult>> attempt_until(asio::awaitable<SenderResult> call,
                                                           steady::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto [order, call_error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(call), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!call_error) co_return std::move(result);
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  std::rethrow_exception(call_error);
}

// The deadline is fixed once the sender has returned its call, before the call first runs.
asio::awaitable<std::optional<SenderResult>> one_attempt(const WorkflowStep& step, const types::AgentId& agent,
                                                         std::string prompt, const MessageSender& sender,
                                                         std::size_t position) {
  asio::awaitable<SenderResult> call = sender(agent, std::move(prompt), step, position);
  const steady::time_point deadline = attempt_deadline(steady::now(), step.timeout_secs);
  co_return co_await attempt_until(std::move(call), deadline);
}

// The working state of one execution.
struct Execution {
  std::shared_ptr<WorkflowEngine::Tables> tables;
  WorkflowRunId id;
  Workflow definition;
  std::string initial_input;
  std::string current;
  std::vector<std::string> collected;
  VariableMap variables;
  std::size_t position = 0;
  AgentResolver resolver;
  MessageSender sender;
};

using StepsResult = std::expected<void, std::string>;

StepResult result_of(std::string name, const ResolvedAgent& agent, const StepReply& reply, std::uint64_t ms) {
  return {std::move(name), agent.id.to_string(), agent.name, reply.text, reply.input_tokens, reply.output_tokens, ms};
}

// The output becomes the next input, joins the collected outputs and fills the variable.
void take_output(Execution& x, const WorkflowStep& step, const std::string& output) {
  if (step.output_var) x.variables.insert_or_assign(*step.output_var, output);
  x.collected.push_back(output);
  x.current = output;
}

std::string agent_not_found(const WorkflowStep& step) {
  return fmt::format("Agent not found for step '{}'", step.name);
}

// Sequential, adaptive and a conditional whose condition holds.
asio::awaitable<StepsResult> run_single(Execution& x, const WorkflowStep& step, bool report) {
  auto log = workflow_log();
  const auto agent = x.resolver(step.agent);
  if (!agent) co_return std::unexpected(agent_not_found(step));
  std::string prompt = expand_variables(step.prompt_template, x.current, x.variables);
  const auto start = steady::now();
  StepOutcome outcome =
      co_await WorkflowEngine::execute_step_with_error_mode(step, agent->id, std::move(prompt), x.sender, x.position);
  const std::uint64_t ms = elapsed_ms(start);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!*outcome) {
    if (report) log->info("Step skipped step={} name={}", x.position + 1, step.name);
    co_return StepsResult{};
  }
  x.tables->append_result(x.id, result_of(step.name, *agent, **outcome, ms));
  take_output(x, step, (*outcome)->text);
  if (report) log->info("Step completed step={} name={} duration_ms={}", x.position + 1, step.name, ms);
  co_return StepsResult{};
}

asio::awaitable<StepsResult> run_loop(Execution& x, const WorkflowStep& step, const Modes::Loop& loop) {
  auto log = workflow_log();
  const auto agent = x.resolver(step.agent);
  if (!agent) co_return std::unexpected(agent_not_found(step));
  const std::string until = base::utf8::to_lower(loop.until);
  for (std::uint32_t k = 0; k < loop.max_iterations; ++k) {
    std::string prompt = expand_variables(step.prompt_template, x.current, x.variables);
    const auto start = steady::now();
    StepOutcome outcome =
        co_await WorkflowEngine::execute_step_with_error_mode(step, agent->id, std::move(prompt), x.sender, x.position);
    const std::uint64_t ms = elapsed_ms(start);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (!*outcome) break;
    const StepReply& reply = **outcome;
    x.tables->append_result(x.id, result_of(fmt::format("{} (iter {})", step.name, k + 1), *agent, reply, ms));
    x.current = reply.text;
    if (until.empty() || base::utf8::to_lower(reply.text).find(until) != std::string::npos) {
      log->info("Loop terminated (until condition met) step={} name={} iterations={}", x.position + 1, step.name,
                k + 1);
      break;
    }
    if (k + 1 == loop.max_iterations)
      log->info("Loop terminated (max iterations reached) step={} name={}", x.position + 1, step.name);
  }
  if (step.output_var) x.variables.insert_or_assign(*step.output_var, x.current);
  x.collected.push_back(x.current);
  co_return StepsResult{};
}

// Every member's call at once, each under its own deadline; outcomes in member order.
asio::awaitable<std::vector<std::optional<SenderResult>>> joint_wait(std::vector<asio::awaitable<SenderResult>> calls,
                                                                     std::vector<steady::time_point> deadlines) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, attempt_until(std::move(calls.front()), deadlines.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    ops.push_back(asio::co_spawn(ex, attempt_until(std::move(calls[i]), deadlines[i]), asio::deferred));
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  co_return std::move(results);
}

asio::awaitable<StepsResult> run_fan_out(Execution& x) {
  auto log = workflow_log();
  const auto& steps = x.definition.steps;
  std::vector<std::size_t> members;
  for (std::size_t p = x.position; p < steps.size() && steps[p].mode.get_if<Modes::FanOut>(); ++p) members.push_back(p);

  std::vector<ResolvedAgent> agents;
  std::vector<asio::awaitable<SenderResult>> calls;
  std::vector<steady::time_point> deadlines;
  for (std::size_t p : members) {
    const WorkflowStep& step = steps[p];
    auto agent = x.resolver(step.agent);
    if (!agent) co_return std::unexpected(agent_not_found(step));
    std::string prompt = expand_variables(step.prompt_template, x.current, x.variables);
    calls.push_back(x.sender(agent->id, std::move(prompt), step, p));
    deadlines.push_back(attempt_deadline(steady::now(), step.timeout_secs));
    agents.push_back(std::move(*agent));
  }
  const auto start = steady::now();
  std::vector<std::optional<SenderResult>> outcomes = co_await joint_wait(std::move(calls), std::move(deadlines));
  const std::uint64_t ms = elapsed_ms(start);

  for (std::size_t i = 0; i < members.size(); ++i) {
    const WorkflowStep& step = steps[members[i]];
    std::optional<SenderResult>& outcome = outcomes[i];
    if (outcome && *outcome) {
      x.tables->append_result(x.id, result_of(step.name, agents[i], **outcome, ms));
      take_output(x, step, (*outcome)->text);
      continue;
    }
    std::string error = outcome ? fmt::format("FanOut step '{}' failed: {}", step.name, outcome->error())
                                : fmt::format("FanOut step '{}' timed out after {}s", step.name, step.timeout_secs);
    log->warn("error_msg={}", error);
    co_return std::unexpected(std::move(error));
  }
  log->info("FanOut steps completed count={} duration_ms={}", members.size(), ms);
  x.position = members.back();
  co_return StepsResult{};
}

struct AgentAggregation {
  std::string prompt;
  std::string agent;
  std::string_view suffix;
  std::string not_found;
  std::string skipped;
};

std::optional<AgentAggregation> agent_aggregation(const AggregationStrategy& strategy, const Execution& x,
                                                  const WorkflowStep& step) {
  if (const auto* s = strategy.get_if<Strategies::BestOf>())
    return AgentAggregation{best_of_prompt(s->criteria, x.collected), s->evaluator_agent, ":best_of",
                            fmt::format("Evaluator agent '{}' not found for collect BestOf", s->evaluator_agent),
                            fmt::format("Collect BestOf step '{}' was skipped", step.name)};
  if (const auto* s = strategy.get_if<Strategies::Summarize>())
    return AgentAggregation{summarize_prompt(s->max_length, x.collected), s->summarizer_agent, ":summarize",
                            fmt::format("Summarizer agent '{}' not found for collect", s->summarizer_agent),
                            fmt::format("Collect Summarize step '{}' was skipped", step.name)};
  if (const auto* s = strategy.get_if<Strategies::Custom>())
    return AgentAggregation{
        expand_custom_aggregation_prompt(s->aggregation_prompt, x.collected, x.initial_input, x.variables),
        s->aggregator_agent, ":custom", fmt::format("Aggregator agent '{}' not found for collect", s->aggregator_agent),
        fmt::format("Collect Custom step '{}' was skipped", step.name)};
  return std::nullopt;
}

asio::awaitable<StepsResult> run_collect(Execution& x, const WorkflowStep& step) {
  const AggregationStrategy strategy =
      step.collect_aggregation ? *step.collect_aggregation
                               : AggregationStrategy(Strategies::Concatenate{std::string(kDefaultCollectSeparator)});
  std::string aggregate;
  auto by_agent = agent_aggregation(strategy, x, step);
  if (!by_agent) {
    auto local = apply_aggregation(strategy, x.collected);
    if (!local) co_return std::unexpected(std::move(local.error()));
    aggregate = std::move(*local);
  } else if (x.collected.size() == 1) {
    aggregate = x.collected.front();
  } else if (x.collected.size() >= 2) {
    StepAgent named = StepAgent::by_name(by_agent->agent);
    const auto agent = x.resolver(named);
    if (!agent) co_return std::unexpected(std::move(by_agent->not_found));
    const WorkflowStep synthesized = synth_aggregate_step(step, std::move(named), by_agent->prompt);
    const auto start = steady::now();
    StepOutcome outcome = co_await WorkflowEngine::execute_step_with_error_mode(
        synthesized, agent->id, std::move(by_agent->prompt), x.sender, x.position);
    const std::uint64_t ms = elapsed_ms(start);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (!*outcome) co_return std::unexpected(std::move(by_agent->skipped));
    const StepReply& reply = **outcome;
    if (strategy.get_if<Strategies::BestOf>()) {
      auto choice = parse_best_of_choice(reply.text, x.collected.size());
      if (!choice) co_return std::unexpected(std::move(choice.error()));
      aggregate = x.collected[*choice];
    } else {
      aggregate = reply.text;
    }
    x.tables->append_result(x.id, result_of(step.name + std::string(by_agent->suffix), *agent, reply, ms));
  }
  x.current = aggregate;
  x.collected.assign(1, aggregate);
  if (step.output_var) x.variables.insert_or_assign(*step.output_var, std::move(aggregate));
  co_return StepsResult{};
}

asio::awaitable<StepsResult> run_steps(Execution& x) {
  auto log = workflow_log();
  const auto& steps = x.definition.steps;
  while (x.position < steps.size()) {
    const WorkflowStep& step = steps[x.position];
    log->debug("Executing workflow step step={} name={}", x.position + 1, step.name);
    StepsResult done;
    if (step.mode.get_if<Modes::Sequential>() || step.mode.get_if<Modes::Adaptive>()) {
      done = co_await run_single(x, step, true);
    } else if (const auto* c = step.mode.get_if<Modes::Conditional>()) {
      const std::string condition = base::utf8::to_lower(c->condition);
      if (condition.empty() || base::utf8::to_lower(x.current).find(condition) != std::string::npos) {
        done = co_await run_single(x, step, false);
      } else {
        log->info("Conditional step skipped (condition not met) step={} name={} condition={}", x.position + 1,
                  step.name, c->condition);
      }
    } else if (const auto* l = step.mode.get_if<Modes::Loop>()) {
      done = co_await run_loop(x, step, *l);
    } else if (step.mode.get_if<Modes::FanOut>()) {
      done = co_await run_fan_out(x);
    } else {
      done = co_await run_collect(x, step);
    }
    if (!done) co_return done;
    ++x.position;
  }
  co_return StepsResult{};
}

// Ends an execution that stops without an outcome of its own (its caller stopped waiting,
// or its coroutine was destroyed): the run is marked abandoned instead of staying open.
struct AbandonGuard {
  std::shared_ptr<WorkflowEngine::Tables> tables;
  WorkflowRunId id;
  ~AbandonGuard() {
    try {
      tables->fail_unfinished(id, std::string(kRunAbandoned));
    } catch (...) {  // a failing lock leaves the run as it is; nothing may leave a destructor
    }
  }
};

asio::awaitable<std::expected<std::string, std::string>> run_body(std::shared_ptr<WorkflowEngine::Tables> tables,
                                                                  WorkflowRunId id, AgentResolver resolver,
                                                                  MessageSender sender) {
  Execution x{.tables = tables, .id = id, .resolver = std::move(resolver), .sender = std::move(sender)};
  {
    std::unique_lock runs(tables->runs_mutex);
    auto it = tables->runs.find(id);
    if (it == tables->runs.end()) co_return std::unexpected(std::string("Workflow run not found"));
    it->second.state = WorkflowRunState::Running;
    std::shared_lock workflows(tables->workflows_mutex);
    auto def = tables->workflows.find(it->second.workflow_id);
    if (def == tables->workflows.end()) {
      it->second.state = WorkflowRunState::Failed;
      it->second.error = "Workflow definition not found";
      it->second.completed_at = tables->now();
      co_return std::unexpected(std::string("Workflow definition not found"));
    }
    x.definition = def->second;
    x.initial_input = it->second.input;
    x.current = it->second.input;
  }
  auto log = workflow_log();
  log->info("Starting workflow execution run_id={} workflow={} steps={}", id, x.definition.name,
            x.definition.steps.size());
  StepsResult done = co_await run_steps(x);
  if (!done) {
    tables->fail_unfinished(id, done.error());
    co_return std::unexpected(std::move(done.error()));
  }
  tables->complete(id, x.current);
  log->info("Workflow completed successfully run_id={}", id);
  co_return std::move(x.current);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> WorkflowEngine::execute_run(WorkflowRunId id,
                                                                                     AgentResolver agent_resolver,
                                                                                     MessageSender message_sender) {
  AbandonGuard guard{tables_, id};
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex),
                                    run_body(tables_, id, std::move(agent_resolver), std::move(message_sender)),
                                    asio::use_awaitable);
}

asio::awaitable<StepOutcome> WorkflowEngine::execute_step_with_error_mode(const WorkflowStep& step,
                                                                          types::AgentId agent, std::string prompt,
                                                                          const MessageSender& message_sender,
                                                                          std::size_t position) {
  auto log = workflow_log();
  if (const auto* retry = step.error_mode.get_if<ErrorModeAlternatives::Retry>()) {
    const std::uint64_t retries = retry->max_retries;
    std::string last_error;
    for (std::uint64_t a = 0; a <= retries; ++a) {
      auto attempt = co_await one_attempt(step, agent, prompt, message_sender, position);
      if (attempt && *attempt) co_return std::move(**attempt);
      if (attempt) {
        last_error = std::move(attempt->error());
        if (a < retries) log->warn("Step '{}' attempt {} failed: {}, retrying", step.name, a + 1, last_error);
      } else {
        last_error = fmt::format("timed out after {}s", step.timeout_secs);
        if (a < retries) log->warn("Step '{}' attempt {} timed out, retrying", step.name, a + 1);
      }
    }
    co_return std::unexpected(fmt::format("Step '{}' failed after {} retries: {}", step.name, retries, last_error));
  }
  const bool skip = step.error_mode.get_if<ErrorModeAlternatives::Skip>() != nullptr;
  auto attempt = co_await one_attempt(step, agent, std::move(prompt), message_sender, position);
  if (attempt && *attempt) co_return std::move(**attempt);
  if (attempt) {
    if (!skip) co_return std::unexpected(fmt::format("Step '{}' failed: {}", step.name, attempt->error()));
    log->warn("Step '{}' failed (skipping): {}", step.name, attempt->error());
  } else {
    if (!skip) co_return std::unexpected(fmt::format("Step '{}' timed out after {}s", step.name, step.timeout_secs));
    log->warn("Step '{}' timed out (skipping) after {}s", step.name, step.timeout_secs);
  }
  co_return std::optional<StepReply>{};
}

}  // namespace kestovan::kernel::workflow
