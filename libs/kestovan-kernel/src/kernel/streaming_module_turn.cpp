#include "streaming_module_turn.hpp"

#include "kestovan/kernel/turn_telemetry.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"
#include "turn_internal.hpp"
#include "turn_phases.hpp"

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

  // The records go through the blocking pool; the lock goes once they are written.
  if (!turn) {
    const std::string error = turn.error().to_string();
    auto fail = [&] {
      if (in.telemetry_turn) {
        in.telemetry_turn->finish_err(error);
        // Only this turn's own run: a newer turn of the agent may have opened another.
        ts.conversation_telemetry_turns.erase_if(in.agent_id,
                                                 [&](const auto& open) { return open == in.telemetry_turn; });
      }
      turn_phases::record_failure(k, in.agent_id, error, "agent loop failed", "Non-LLM agent failed");
      return 0;
    };
    co_await run_on_blocking_pool(std::move(fail));
    in.held.release();
    co_return turn;
  }

  const AgentLoopResult& result = *turn;
  // A receiver that has gone drops the events; the turn is booked all the same.
  runtime::llm::StreamEvent text = runtime::llm::TextDelta{result.response};
  (void)co_await in.events.send(std::move(text));
  runtime::llm::StreamEvent done = runtime::llm::ContentComplete{types::StopReason::EndTurn, result.total_usage};
  (void)co_await in.events.send(std::move(done));

  auto book = [&] {
    k.scheduler().record_usage(in.billing_agent_id, result.total_usage);
    turn_phases::record_outcome(k, in.agent_id, result);
    return 0;
  };
  co_await run_on_blocking_pool(std::move(book));
  std::string reply = result.response;
  std::string name = in.entry.name;
  std::optional<types::OrchestrationContext> ctx = std::move(in.orchestration_ctx);
  co_await k.maybe_emit_agent_assistant_reply_notification(in.agent_id, std::move(name), std::move(reply),
                                                           std::move(ctx));
  auto finish = [&] {
    k.finish_conversation_telemetry_ok(in.agent_id, in.telemetry_turn, result, std::nullopt, 0.0);
    return 0;
  };
  co_await run_on_blocking_pool(std::move(finish));
  in.held.release();
  co_return turn;
}

}  // namespace kestovan::kernel
