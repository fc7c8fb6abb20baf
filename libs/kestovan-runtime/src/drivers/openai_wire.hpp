#pragma once
// The OpenAI chat-completions wire details behind the driver: per-model request quirks, the
// message layout of a user turn, and the readers of reasoning text and of providers' error
// bodies.

#include <cstddef>
#include <cstdint>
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

// Streamed tool-call indexes above this are ignored, so a hostile index cannot make the
// driver allocate without bound.
inline constexpr std::size_t kMaxStreamToolCallIndex = 255;

}  // namespace kestovan::runtime::drivers::detail
