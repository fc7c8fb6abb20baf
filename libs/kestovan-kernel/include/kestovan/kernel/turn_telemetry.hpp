#pragma once
// The agent loop's conversation-telemetry events, written into the turn's open run. The loop
// reaches the run through its inputs, never through a value bound to a thread.

#include <memory>

#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::memory {
class ConversationTelemetryTurn;
}

namespace kestovan::kernel {

class TurnTelemetry : public runtime::agent_loop::LoopTelemetry {
 public:
  explicit TurnTelemetry(std::shared_ptr<memory::ConversationTelemetryTurn> run) : run_(std::move(run)) {}

  // The tool runner's events of the turn.
  void emit(std::string_view event, nlohmann::json payload) override;
  void emit_turn_start(std::string_view agent_name, std::string_view agent_id, std::string_view session_id,
                       std::string_view provider, std::string_view model, std::string_view user_message) override;
  void emit_iteration(std::uint32_t iteration, std::uint32_t max_iterations) override;
  void emit_llm_completion(std::uint32_t iteration, std::string_view model,
                           const runtime::llm::CompletionResponse& response) override;
  void emit_loop_guard(std::string_view kind, std::optional<std::string_view> tool, std::string_view detail,
                       std::uint32_t iteration) override;

 private:
  std::shared_ptr<memory::ConversationTelemetryTurn> run_;
};

}  // namespace kestovan::kernel
