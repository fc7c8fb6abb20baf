#pragma once
// The Anthropic Messages wire details behind the driver: which gateways take the key as a
// bearer token, and where the prompt-caching markers go.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers::detail {

// Gateways that take the key as a bearer token (plain substring tests on the base URL).
inline constexpr std::string_view kOpenRouterGatewayDomain = "openrouter.ai";
inline constexpr std::string_view kOpenCodeGatewayDomain = "opencode.ai";

// Absent stays absent; "" gives an empty plain string; any other text one "text" block marked
// as an ephemeral cache breakpoint.
std::optional<nlohmann::ordered_json> build_system_with_cache(const std::optional<std::string>& system);
// Marks the last block of the second-to-last message (unless it is a tool call) as a cache
// breakpoint.
void add_cache_markers_to_messages(nlohmann::ordered_json& messages);

// Reads a whole Messages answer body.
std::expected<llm::CompletionResponse, llm::LlmError> parse_anthropic_answer(const std::string& body);

// Reads one Messages event stream, as OpenAIStreamReader does for chat completions.
struct AnthropicStreamState;
class AnthropicStreamReader {
 public:
  AnthropicStreamReader();
  ~AnthropicStreamReader();
  AnthropicStreamReader(const AnthropicStreamReader&) = delete;
  AnthropicStreamReader& operator=(const AnthropicStreamReader&) = delete;

  void feed(std::string_view bytes);
  std::vector<llm::StreamEvent> take_events();
  const std::optional<llm::LlmError>& error() const;
  std::expected<llm::CompletionResponse, llm::LlmError> finish();

 private:
  std::unique_ptr<AnthropicStreamState> st_;
};

}  // namespace kestovan::runtime::drivers::detail
