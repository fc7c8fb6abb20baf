// The non-streaming message entry: one turn per agent at a time behind the agent's turn lock,
// the hourly token quota of the agent that pays, dispatch by the manifest's module prefix,
// and the bookkeeping every completed or failed turn leaves.

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "python_agent.hpp"
#include "turn_internal.hpp"
#include "turn_lock.hpp"
#include "turn_phases.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using runtime::agent_loop::AgentLoopOutcome;
using runtime::agent_loop::AgentLoopResult;
using types::AgentId;
using types::DuskwellError;

namespace {

constexpr std::size_t kReplyPreviewBytes = 220;

// The module prefix decides the runner; the tests are exact and case-sensitive.
enum class Runner { Wasm, Python, Llm };
Runner runner_for(std::string_view module) {
  if (module.starts_with("wasm:")) return Runner::Wasm;
  if (module.starts_with("python:")) return Runner::Python;
  return Runner::Llm;
}

}  // namespace

bool is_success_outcome(AgentLoopOutcome outcome) {
  return outcome == AgentLoopOutcome::Completed || outcome == AgentLoopOutcome::Silent ||
         outcome == AgentLoopOutcome::PlannerCompleted;
}

asio::awaitable<TurnResult> KernelTurn::execute_python_agent(DuskwellKernel& k, types::AgentEntry entry,
                                                             std::string message, AgentId agent_id) {
  auto phases = std::make_shared<const std::function<void(const runtime::agent_loop::LoopPhase&)>>(
      [&k, agent_id](const runtime::agent_loop::LoopPhase& phase) { k.record_agent_loop_phase(agent_id, phase); });
  auto result =
      co_await kernel::execute_python_agent(k, std::move(entry), agent_id, std::move(message), std::move(phases));
  co_return result;
}

asio::awaitable<TurnResult> DuskwellKernel::send_message(AgentId agent_id, std::string message) {
  std::shared_ptr<runtime::KernelHandle> handle = kernel_handle();
  auto result =
      co_await send_message_with_handle(agent_id, std::move(message), std::move(handle), std::nullopt, std::nullopt);
  co_return result;
}

asio::awaitable<TurnResult> DuskwellKernel::send_message_with_handle(AgentId agent_id, std::string message,
                                                                     std::shared_ptr<runtime::KernelHandle> handle,
                                                                     std::optional<std::string> sender_id,
                                                                     std::optional<std::string> sender_name) {
  auto result = co_await send_message_with_handle_and_blocks(agent_id, std::move(message), std::move(handle),
                                                             std::nullopt, std::move(sender_id), std::move(sender_name),
                                                             std::nullopt, std::nullopt, std::nullopt);
  co_return result;
}

asio::awaitable<TurnResult> DuskwellKernel::send_message_with_handle_and_blocks(
    AgentId agent_id, std::string message, std::shared_ptr<runtime::KernelHandle> kernel_handle,
    std::optional<std::vector<types::ContentBlock>> content_blocks, std::optional<std::string> sender_id,
    std::optional<std::string> sender_name, std::optional<types::OrchestrationContext> orchestration_ctx,
    std::optional<AdaptiveWorkflowOverrides> workflow_overrides,
    std::optional<MessageTurnConstraints> turn_constraints) {
  TurnState& ts = *turn_state_;
  HeldAgentTurn held = co_await hold_agent_turn(ts, agent_id);
  // A context parked by a context-carrying spawn rides on the agent's next turn without one.
  if (!orchestration_ctx) orchestration_ctx = take_pending_orchestration_context(agent_id);

  const AgentId billing = llm_quota_billing_agent(agent_id);
  if (auto quota = turn_phases::check_hourly_quota(*this, agent_id, billing, message, content_blocks, sender_id);
      !quota)
    co_return std::unexpected(quota.error());

  auto entry = registry_.get(agent_id);
  if (!entry) co_return std::unexpected(KernelError(DuskwellError::AgentNotFound(agent_id.to_string())));
  std::optional<types::OrchestrationContext> notify_ctx = orchestration_ctx;
  std::string name = entry->name;  // the entry and the message go to the turn; the notification needs the name

  TurnResult turn = std::unexpected(KernelError(DuskwellError::Internal(std::string(kWasmUnavailable))));
  switch (runner_for(entry->manifest.module)) {
    case Runner::Wasm:
      break;
    case Runner::Python: {
      turn = co_await KernelTurn::execute_python_agent(*this, std::move(*entry), std::move(message), agent_id);
      break;
    }
    case Runner::Llm: {
      turn = co_await execute_llm_agent(std::move(*entry), agent_id, std::move(message),
                                        std::move(kernel_handle), std::move(content_blocks), std::move(sender_id),
                                        std::move(sender_name), std::move(orchestration_ctx),
                                        std::move(workflow_overrides), std::move(turn_constraints));
      break;
    }
  }

  if (!turn) {
    // A stopped turn is no failure of the agent: it has booked what it spent and closed its run.
    if (is_stopped_turn(turn.error())) co_return turn;
    turn_phases::record_failure(*this, agent_id, turn.error().to_string(), "agent loop failed",
                                "Agent loop failed — recorded in supervisor");
    co_return turn;
  }

  const AgentLoopResult& result = *turn;
  scheduler_.record_usage(billing, result.total_usage);
  turn_phases::record_outcome(*this, agent_id, result);
  std::string reply = result.response;
  co_await maybe_emit_agent_assistant_reply_notification(agent_id, std::move(name), std::move(reply),
                                                         std::move(notify_ctx));
  co_return turn;
}

asio::awaitable<void> DuskwellKernel::maybe_emit_agent_assistant_reply_notification(
    AgentId agent_id, std::string agent_name, std::string reply_text,
    std::optional<types::OrchestrationContext> orchestration_ctx) {
  if (orchestration_ctx &&
      std::holds_alternative<types::OrchestrationPatternAlternatives::Workflow>(orchestration_ctx->pattern.value))
    co_return;
  const std::string_view trimmed = base::utf8::trim(reply_text);
  if (trimmed.empty()) co_return;
  types::SystemEventAlternatives::AgentAssistantReply reply{
      agent_id, std::move(agent_name), std::string(base::utf8::truncate(trimmed, kReplyPreviewBytes))};
  types::Event event = types::Event::create(agent_id, types::EventTarget::Broadcast{}, types::SystemEvent{reply});
  co_await event_bus_->publish(std::move(event));
}

}  // namespace kestovan::kernel
