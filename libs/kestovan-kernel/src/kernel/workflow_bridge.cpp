// The kernel's side of the workflow engine: runs under the one-hour limit with real agent
// turns, the orchestration context of a step, and the end-of-run event.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using types::DuskwellError;

namespace {

// The one-hour limit, as its texts name it.
constexpr std::uint64_t kWorkflowRunLimitSecs = 3600;
constexpr std::size_t kSummaryBytes = 260;

std::optional<AdaptiveWorkflowOverrides> adaptive_overrides(const workflow::WorkflowStep& step) {
  const auto* adaptive = step.mode.get_if<workflow::StepModeAlternatives::Adaptive>();
  if (!adaptive) return std::nullopt;
  return AdaptiveWorkflowOverrides{.max_tokens = adaptive->max_tokens,
                                   .tool_allowlist = adaptive->tool_allowlist,
                                   .max_iterations = adaptive->max_iterations,
                                   .allow_subagents = adaptive->allow_subagents};
}

asio::awaitable<workflow::SenderResult> send_workflow_step(DuskwellKernel& k, types::AgentId agent, std::string prompt,
                                                           types::OrchestrationContext ctx,
                                                           std::optional<AdaptiveWorkflowOverrides> overrides) {
  std::shared_ptr<runtime::KernelHandle> handle = k.kernel_handle();
  auto turn = co_await k.send_message_with_handle_and_blocks(agent, std::move(prompt), std::move(handle), std::nullopt,
                                                             std::nullopt, std::nullopt, std::move(ctx),
                                                             std::move(overrides), std::nullopt);
  if (!turn) co_return std::unexpected(turn.error().to_string());
  co_return workflow::StepReply{std::move(turn->response), turn->total_usage.input_tokens,
                                turn->total_usage.output_tokens};
}

using RunOutcome = std::expected<std::string, std::string>;

// The run against the limit; nothing when the limit came first.
asio::awaitable<std::optional<RunOutcome>> run_within(DuskwellKernel& k, workflow::WorkflowRunId run,
                                                      workflow::AgentResolver resolver, workflow::MessageSender sender,
                                                      std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, run_error, outcome, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, k.workflow_engine().execute_run(run, std::move(resolver), std::move(sender)),
                         asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!run_error) co_return std::move(outcome);  // a run that ended counts, even as the hour ends
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  std::rethrow_exception(run_error);
}

}  // namespace

workflow::AgentResolver DuskwellKernel::workflow_agent_resolver() const {
  return [this](const workflow::StepAgent& agent) -> std::optional<workflow::ResolvedAgent> {
    std::optional<types::AgentEntry> entry;
    if (const auto* by_name = std::get_if<workflow::StepAgent::ByName>(&agent.value)) {
      entry = registry_.find_by_name(by_name->name);
    } else {
      auto id = base::Uuid::parse(std::get<workflow::StepAgent::ById>(agent.value).id);
      if (!id) return std::nullopt;
      entry = registry_.get(types::AgentId(*id));
    }
    if (!entry) return std::nullopt;
    return workflow::ResolvedAgent{entry->id, entry->name};
  };
}

workflow::MessageSender DuskwellKernel::workflow_message_sender(workflow::WorkflowId workflow,
                                                                workflow::WorkflowRunId run) {
  return [this, workflow, run](types::AgentId agent, std::string prompt, const workflow::WorkflowStep& step,
                               std::size_t position) {
    auto overrides = adaptive_overrides(step);
    auto ctx = orchestration_context_for_workflow_step(agent, workflow, run, position, step.name);
    return send_workflow_step(*this, agent, std::move(prompt), std::move(ctx), std::move(overrides));
  };
}

types::OrchestrationContext DuskwellKernel::orchestration_context_for_workflow_step(
    const types::AgentId& agent, const workflow::WorkflowId& workflow, const workflow::WorkflowRunId& run,
    std::size_t position, std::string step_name) const {
  types::OrchestrationPattern pattern(types::OrchestrationPatternAlternatives::Workflow{
      types::OrchestrationWorkflowId(workflow.uuid()), position, std::move(step_name)});
  auto ctx = types::OrchestrationContext::new_root(agent, std::move(pattern), std::nullopt);
  ctx.trace_id = fmt::format("wf:{}:run:{}", workflow, run);
  if (!ctx.remaining_budget_ms) ctx.remaining_budget_ms = default_orchestration_budget_ms();
  return ctx;
}

asio::awaitable<void> DuskwellKernel::emit_workflow_run_finished_notification(workflow::WorkflowRunId run, bool ok,
                                                                              std::string outcome) {
  auto record = workflow_engine_->get_run(run);
  if (!record) co_return;
  std::string_view summary = base::utf8::trim(outcome);
  summary = summary.substr(0, base::utf8::floor_char_boundary(summary, std::min(summary.size(), kSummaryBytes)));
  types::SystemEventAlternatives::WorkflowRunFinished finished{record->workflow_id.to_string(), record->workflow_name,
                                                               run.to_string(), ok, std::string(summary)};
  auto event =
      types::Event::create(types::AgentId::generate(), types::EventTarget(types::EventTargetAlternatives::Broadcast{}),
                           types::EventPayload(types::SystemEvent(std::move(finished))));
  co_await event_bus_->publish(std::move(event));
}

asio::awaitable<KernelResult<WorkflowRunOutput>> DuskwellKernel::run_workflow(workflow::WorkflowId id,
                                                                              std::string input) {
  std::optional<std::uint64_t> ttl;
  std::uint64_t retained = 0;
  if (auto limits = live_runtime_limits()) {
    ttl = limits->workflow_run_ttl_secs;
    retained = limits->workflow_max_retained_runs;
  }
  auto run = workflow_engine_->create_run(id, std::move(input), ttl, retained);
  if (!run) co_return std::unexpected(KernelError(DuskwellError::Internal("Workflow not found")));

  // The race runs on a strand of its own: the winner cancels the loser there.
  auto ex = co_await asio::this_coro::executor;
  auto outcome = co_await asio::co_spawn(
      asio::make_strand(ex),
      run_within(*this, *run, workflow_agent_resolver(), workflow_message_sender(id, *run), timings_.workflow_run_hour),
      asio::use_awaitable);
  if (outcome && *outcome) {
    co_await emit_workflow_run_finished_notification(*run, true, **outcome);
    co_return WorkflowRunOutput{*run, std::move(**outcome)};
  }
  std::string error = outcome ? fmt::format("Workflow failed: {}", outcome->error())
                              : fmt::format("Workflow timed out after {}s", kWorkflowRunLimitSecs);
  if (!outcome) workflow_engine_->replace_abandoned_error(*run, error);
  co_await emit_workflow_run_finished_notification(*run, false, error);
  co_return std::unexpected(KernelError(DuskwellError::Internal(std::move(error))));
}

}  // namespace kestovan::kernel
