// The non-streaming message entry: one turn per agent at a time behind the agent's turn lock,
// the hourly token quota of the agent that pays, dispatch by the manifest's module prefix,
// and the bookkeeping every completed or failed turn leaves.

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "turn_internal.hpp"
#include "turn_lock.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using runtime::agent_loop::AgentLoopOutcome;
using runtime::agent_loop::AgentLoopResult;
using types::AgentId;
using types::DuskwellError;

namespace {

constexpr std::string_view kWasmUnavailable =
    "WASM agent execution is not compiled into this build; rebuild kestovan-kernel with --features wasm-sandbox";
constexpr std::size_t kReplyPreviewBytes = 220;

// Counts the agent's turn in flight from the lock to the end of the bookkeeping, by any way out.
class AgentTurnInflightGuard {
 public:
  AgentTurnInflightGuard(TurnState& state, const AgentId& agent) : state_(state), agent_(agent) {
    state_.agent_turn_inflight.upsert(agent_, [](std::uint32_t& n) {
      if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
    });
  }
  AgentTurnInflightGuard(const AgentTurnInflightGuard&) = delete;
  AgentTurnInflightGuard& operator=(const AgentTurnInflightGuard&) = delete;
  ~AgentTurnInflightGuard() {
    state_.agent_turn_inflight.erase_if(agent_, [](std::uint32_t& n) {
      if (n <= 1) return true;
      --n;
      return false;
    });
  }

 private:
  TurnState& state_;
  AgentId agent_;
};

// The module prefix decides the runner; the tests are exact and case-sensitive.
enum class Runner { Wasm, Python, Llm };
Runner runner_for(std::string_view module) {
  if (module.starts_with("wasm:")) return Runner::Wasm;
  if (module.starts_with("python:")) return Runner::Python;
  return Runner::Llm;
}

}  // namespace

std::string_view outcome_name(AgentLoopOutcome outcome) {
  switch (outcome) {
    case AgentLoopOutcome::Completed:
      return "Completed";
    case AgentLoopOutcome::Silent:
      return "Silent";
    case AgentLoopOutcome::FailedSafely:
      return "FailedSafely";
    case AgentLoopOutcome::BlockedByLoopGuard:
      return "BlockedByLoopGuard";
    case AgentLoopOutcome::ProviderFailure:
      return "ProviderFailure";
    case AgentLoopOutcome::MaxContinuations:
      return "MaxContinuations";
    case AgentLoopOutcome::MaxIterations:
      return "MaxIterations";
    case AgentLoopOutcome::PlixAuthoringUnresolved:
      return "PlixAuthoringUnresolved";
    case AgentLoopOutcome::PlannerCompleted:
      return "PlannerCompleted";
  }
  return "Completed";
}

bool is_success_outcome(AgentLoopOutcome outcome) {
  return outcome == AgentLoopOutcome::Completed || outcome == AgentLoopOutcome::Silent ||
         outcome == AgentLoopOutcome::PlannerCompleted;
}

asio::awaitable<TurnResult> KernelTurn::execute_python_agent(DuskwellKernel&, types::AgentEntry, std::string, AgentId) {
  co_return std::unexpected(KernelError(DuskwellError::Internal("Python agent execution is not part of this build")));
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
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<TurnLock> lock = ts.agent_turn_locks.upsert(agent_id, [&](std::shared_ptr<TurnLock>& slot) {
    if (!slot) slot = std::make_shared<TurnLock>(ex);
    return slot;
  });
  TurnLock::Guard held = co_await TurnLock::acquire(lock);
  AgentTurnInflightGuard inflight(ts, agent_id);

  const AgentId billing = llm_quota_billing_agent(agent_id);
  if (auto quota = scheduler_.check_quota(billing); !quota) {
    const DuskwellError* refusal = quota.error().duskwell();
    if (refusal) {
      const std::vector<types::ContentBlock>* blocks = content_blocks ? &*content_blocks : nullptr;
      record_duskwell_quota_exceeded_best_effort(billing, *refusal, message.size(), blocks);
    }
    if (auto entry = registry_.get(agent_id))
      record_conversation_quota_block_best_effort(agent_id, entry->session_id, entry->name, message, sender_id,
                                                  "scheduler.check_quota", quota.error().to_string());
    co_return std::unexpected(quota.error());
  }

  auto entry = registry_.get(agent_id);
  if (!entry) co_return std::unexpected(KernelError(DuskwellError::AgentNotFound(agent_id.to_string())));
  std::optional<types::OrchestrationContext> notify_ctx = orchestration_ctx;

  TurnResult turn = std::unexpected(KernelError(DuskwellError::Internal(std::string(kWasmUnavailable))));
  switch (runner_for(entry->manifest.module)) {
    case Runner::Wasm:
      break;
    case Runner::Python: {
      types::AgentEntry python_entry = *entry;
      std::string python_message = message;
      turn = co_await KernelTurn::execute_python_agent(*this, std::move(python_entry), std::move(python_message),
                                                       agent_id);
      break;
    }
    case Runner::Llm: {
      types::AgentEntry llm_entry = *entry;
      std::string llm_message = message;
      turn = co_await execute_llm_agent(std::move(llm_entry), agent_id, std::move(llm_message),
                                        std::move(kernel_handle), std::move(content_blocks), std::move(sender_id),
                                        std::move(sender_name), std::move(orchestration_ctx),
                                        std::move(workflow_overrides), std::move(turn_constraints));
      break;
    }
  }

  if (!turn) {
    const std::string error = turn.error().to_string();
    (void)registry_.record_turn_failure(agent_id, error);
    services_.audit->record(agent_id.to_string(), AuditAction::AgentMessage, "agent loop failed", "error: " + error);
    supervisor_.record_panic();
    kernel_log()->warn("Agent loop failed — recorded in supervisor agent_id={} error={}", agent_id, error);
    co_return turn;
  }

  const AgentLoopResult& result = *turn;
  scheduler_.record_usage(billing, result.total_usage);
  (void)registry_.set_state(agent_id, types::AgentState::Running);
  const bool success = is_success_outcome(result.outcome);
  if (success)
    (void)registry_.record_turn_success(agent_id, result.latency_ms, result.llm_fallback_note,
                                        result.total_usage.input_tokens, result.total_usage.output_tokens);
  else
    (void)registry_.record_turn_failure(agent_id, fmt::format("agent loop outcome: {}", outcome_name(result.outcome)));
  services_.audit->record(
      agent_id.to_string(), AuditAction::AgentMessage,
      fmt::format("tokens_in={}, tokens_out={}", result.total_usage.input_tokens, result.total_usage.output_tokens),
      success ? "ok" : "failure");
  std::string reply = result.response;
  std::string name = entry->name;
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
