#pragma once
// The OpenAI chat-completions wire details behind the driver: per-model request quirks, the
// message layout of a user turn, and the readers of reasoning text and of providers' error
// bodies.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers::detail {

// Per-model adjustments, decided from the model name (and the base URL for the first).
bool needs_reasoning_content(std::string_view base_url, std::string_view model);
bool uses_completion_tokens(std::string_view model);
bool rejects_temperature(std::string_view model);

// Appends the OpenAI messages of one user turn given as content blocks: a "tool" message per
// tool result, then (only when there was no tool result) one "user" message.
void append_oai_user_blocks(nlohmann::ordered_json& messages, const std::vector<types::ContentBlock>& blocks);

// Splits "<think>...</think>" spans out of a text: (cleaned text, joined thinking parts).
std::pair<std::string, std::optional<std::string>> extract_think_tags(std::string_view text);
// The last paragraph of a reasoning text (at most its last 2000 bytes), or a notice.
std::string extract_thinking_summary(std::string_view reasoning);
// The token limit named in a provider's "max_tokens" complaint.
std::optional<std::uint32_t> extract_max_tokens_limit(std::string_view body);
// Tool calls (or plain text) recovered from Groq's "tool_use_failed" error body.
std::optional<llm::CompletionResponse> parse_groq_failed_tool_call(std::string_view body);

// Reads a whole chat-completions answer body.
std::expected<llm::CompletionResponse, llm::LlmError> parse_openai_completion(const std::string& body);

// Reads one chat-completions SSE stream: feed it the body's chunks as they arrive and hand on
// the events it gathers; once the body has ended, finish gives the answer (after which the
// last events wait in take_events). A reply nested past the value bound or a line past the
// buffer's bound is the call's error, and nothing after it is read.
struct OaiStreamState;
class OpenAIStreamReader {
 public:
  OpenAIStreamReader();
  ~OpenAIStreamReader();
  OpenAIStreamReader(const OpenAIStreamReader&) = delete;
  OpenAIStreamReader& operator=(const OpenAIStreamReader&) = delete;

  void feed(std::string_view bytes);
  std::vector<llm::StreamEvent> take_events();
  const std::optional<llm::LlmError>& error() const;
  std::expected<llm::CompletionResponse, llm::LlmError> finish();

 private:
  std::unique_ptr<OaiStreamState> st_;
};

// Streamed tool-call indexes above this are ignored, so a hostile index cannot make the
// driver allocate without bound.
inline constexpr std::size_t kMaxStreamToolCallIndex = 255;

}  // namespace kestovan::runtime::drivers::detail
