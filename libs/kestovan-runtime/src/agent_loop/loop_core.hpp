// The agent-loop core: the phases of one turn over one turn-state record, parameterised by a
// variant (log texts, the model-call operation, an event sink). The non-streaming loop is the
// core with its own variant; the streaming loop is the same core with another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"

namespace kestovan::runtime::agent_loop::core {

// The texts that differ between the loop variants.
struct LoopTexts {
  std::string_view starting = "Starting agent loop";
  std::string_view iteration = "Agent loop iteration";
  std::string_view completed = "Agent loop completed";
};

// Events the core reports as it goes; the non-streaming variant drops them.
struct LoopEvent {
  enum class Kind : std::uint8_t { ToolResult, Phase };
  Kind kind = Kind::Phase;
  std::string id;
  std::string name;
  std::string text;
  bool is_error = false;
};

struct LoopVariant {
  LoopTexts texts;
  // One model call with retries and fallbacks. The references outlive the awaited call.
  std::function<boost::asio::awaitable<ModelCallResult>(
      llm::LlmDriver& driver, llm::CompletionRequest request, std::span<const types::FallbackModel> fallbacks,
      const AdhocDriverContext& context, std::optional<std::string> provider)>
      model_call;
  std::function<void(const LoopEvent&)> on_event;  // may be empty
};

boost::asio::awaitable<AgentLoopReturn> run_loop_core(AgentLoopInputs& inputs, const LoopVariant& variant);

}  // namespace kestovan::runtime::agent_loop::core
