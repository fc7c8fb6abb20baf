#include "streaming_module_turn.hpp"

#include <fmt/core.h>

#include "kernel_log.hpp"
#include "kestovan/kernel/turn_telemetry.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

using runtime::agent_loop::AgentLoopResult;

boost::asio::awaitable<TurnResult> run_streaming_module_turn(StreamingModuleTurnInputs in) {
  std::shared_ptr<DuskwellKernel> kernel = in.kernel;
  DuskwellKernel& k = *kernel;
  TurnState& ts = k.turn_state();
  const std::string agent_text = in.agent_id.to_string();

  if (in.telemetry_turn) {
    TurnTelemetry telemetry(in.telemetry_turn);
    telemetry.emit_turn_start(in.entry.name, agent_text, in.entry.session_id.to_string(),
                              in.is_wasm ? "wasm" : "python", in.entry.manifest.module, in.message);
  }

  TurnResult turn = std::unexpected(KernelError(types::DuskwellError::Internal(std::string(kWasmUnavailable))));
  if (!in.is_wasm) {
    types::AgentEntry entry = in.entry;
    std::string message = in.message;
    turn = co_await KernelTurn::execute_python_agent(k, std::move(entry), std::move(message), in.agent_id);
  }

  if (!turn) {
    const std::string error = turn.error().to_string();
    if (in.telemetry_turn) {
      in.telemetry_turn->finish_err(error);
      // Only this turn's own run: a newer turn of the agent may have opened another.
      ts.conversation_telemetry_turns.erase_if(in.agent_id,
                                               [&](const auto& open) { return open == in.telemetry_turn; });
    }
    (void)k.registry().record_turn_failure(in.agent_id, error);
    k.services().audit->record(agent_text, AuditAction::AgentMessage, "agent loop failed", "error: " + error);
    k.supervisor().record_panic();
    kernel_log()->warn("Non-LLM agent failed agent_id={} error={}", agent_text, error);
    in.held.release();
    co_return turn;
  }

  const AgentLoopResult& result = *turn;
  // A receiver that has gone drops the events; the turn is booked all the same.
  runtime::llm::StreamEvent text = runtime::llm::TextDelta{result.response};
  (void)co_await in.events.send(std::move(text));
  runtime::llm::StreamEvent done = runtime::llm::ContentComplete{types::StopReason::EndTurn, result.total_usage};
  (void)co_await in.events.send(std::move(done));

  k.scheduler().record_usage(in.billing_agent_id, result.total_usage);
  (void)k.registry().set_state(in.agent_id, types::AgentState::Running);
  const bool success = is_success_outcome(result.outcome);
  if (success)
    (void)k.registry().record_turn_success(in.agent_id, result.latency_ms, result.llm_fallback_note,
                                           result.total_usage.input_tokens, result.total_usage.output_tokens);
  else
    (void)k.registry().record_turn_failure(in.agent_id,
                                           fmt::format("agent loop outcome: {}", outcome_name(result.outcome)));
  k.services().audit->record(
      agent_text, AuditAction::AgentMessage,
      fmt::format("tokens_in={}, tokens_out={}", result.total_usage.input_tokens, result.total_usage.output_tokens),
      success ? "ok" : "failure");
  std::string reply = result.response;
  std::string name = in.entry.name;
  std::optional<types::OrchestrationContext> ctx = std::move(in.orchestration_ctx);
  co_await k.maybe_emit_agent_assistant_reply_notification(in.agent_id, std::move(name), std::move(reply),
                                                           std::move(ctx));
  k.finish_conversation_telemetry_ok(in.agent_id, in.telemetry_turn, result, std::nullopt, 0.0);
  in.held.release();
  co_return turn;
}

}  // namespace kestovan::kernel
