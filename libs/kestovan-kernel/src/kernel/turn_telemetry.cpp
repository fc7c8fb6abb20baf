// A turn's conversation-telemetry run: opened when the turn starts, kept under the agent
// while it runs, closed with the outcome document when the turn has its result.

#include "kestovan/kernel/turn_telemetry.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"
#include "kestovan/runtime/audit/conversation_telemetry_task.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

using nlohmann::json;

namespace {

constexpr std::size_t kResponseChars = 200000;

json finite_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

template <class T>
json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

std::shared_ptr<memory::ConversationTelemetryTurn> DuskwellKernel::begin_conversation_telemetry_turn(
    const types::AgentId& agent, const types::SessionId& session, const std::string& agent_name,
    const std::string& message, const std::optional<std::string>& channel_hint) {
  const types::ConversationTelemetryConfig settings = conversation_telemetry_->settings();
  auto writer = conversation_telemetry_->writer();
  if (!settings.enabled || !writer) return nullptr;
  auto run =
      memory::ConversationTelemetryTurn::begin(std::move(writer), agent.to_string(), session.to_string(), agent_name,
                                               message, channel_hint, settings.redact_message_bodies);
  if (!run) {
    kernel_log()->warn("conversation_telemetry: begin failed error={}", run.error().message);
    return nullptr;
  }
  turn_state_->conversation_telemetry_turns.insert_or_assign(agent, *run);
  return *run;
}

void DuskwellKernel::finish_conversation_telemetry_ok(const types::AgentId& agent,
                                                      const std::shared_ptr<memory::ConversationTelemetryTurn>& turn,
                                                      const runtime::agent_loop::AgentLoopResult& result,
                                                      std::optional<std::string> usage_event_id,
                                                      double estimated_cost_usd) {
  if (!turn) return;
  if (usage_event_id) turn->event("usage_recorded", json{{"usage_event_id", *usage_event_id}});
  const bool redact = conversation_telemetry_->settings().redact_message_bodies;
  json response;
  if (redact)
    response = json{{"chars", base::utf8::char_count(result.response)}, {"redacted", true}};
  else
    response = std::string(base::utf8::take_chars(result.response, kResponseChars));
  const types::TokenUsage& u = result.total_usage;
  json outcome = {
      {"actual_model", value_or_null(result.actual_model)},
      {"actual_provider", value_or_null(result.actual_provider)},
      {"compression_savings_pct", result.compression_savings_pct},
      {"eco_semantic_score", finite_or_null(result.compression_semantic_score)},
      {"estimated_cost_usd", finite_or_null(estimated_cost_usd)},
      {"graph_memory_receipt", result.graph_memory_receipt.has_value()},
      {"iterations", result.iterations},
      {"latency_ms", value_or_null(result.latency_ms)},
      {"llm_fallback_note", value_or_null(result.llm_fallback_note)},
      {"outcome", std::string(runtime::agent_loop::agent_loop_outcome_name(result.outcome))},
      {"response", std::move(response)},
      {"silent", result.silent},
      {"total_usage",
       {{"input_tokens", u.input_tokens},
        {"output_tokens", u.output_tokens},
        {"cache_creation_input_tokens", u.cache_creation_input_tokens},
        {"cache_read_input_tokens", u.cache_read_input_tokens}}},
      {"usage_event_id", value_or_null(usage_event_id)},
  };
  turn->finish_ok(std::move(outcome));
  turn_state_->conversation_telemetry_turns.erase_if(agent, [&](const auto& open) { return open == turn; });
}

namespace ct = runtime::audit::conversation_telemetry;

void TurnTelemetry::emit(std::string_view event, nlohmann::json payload) {
  run_->event(std::string(event), std::move(payload));
}

void TurnTelemetry::emit_turn_start(std::string_view agent_name, std::string_view agent_id, std::string_view session_id,
                                    std::string_view provider, std::string_view model, std::string_view user_message) {
  run_->event("turn_start", ct::turn_start_payload(agent_name, agent_id, session_id, provider, model, user_message,
                                                   run_->redact_message_bodies()));
}

void TurnTelemetry::emit_iteration(std::uint32_t iteration, std::uint32_t max_iterations) {
  run_->event("loop_iteration", ct::loop_iteration_payload(iteration, max_iterations));
}

void TurnTelemetry::emit_llm_completion(std::uint32_t iteration, std::string_view model,
                                        const runtime::llm::CompletionResponse& response) {
  run_->event("llm_completion", ct::llm_completion_payload(iteration, model, response));
}

void TurnTelemetry::emit_loop_guard(std::string_view kind, std::optional<std::string_view> tool,
                                    std::string_view detail, std::uint32_t iteration) {
  run_->event("loop_guard", ct::loop_guard_payload(kind, tool, detail, iteration));
}

}  // namespace kestovan::kernel
