#pragma once
// The driver for every provider that speaks the OpenAI chat-completions protocol (OpenAI,
// Azure OpenAI, Groq, OpenRouter, Moonshot/Kimi, DeepSeek, local servers, ...), also used
// wrapped by the GitHub Copilot driver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

class OpenAIDriver final : public llm::LlmDriver {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // No extra headers, Azure mode off.
  OpenAIDriver(std::string api_key, std::string base_url, base::HttpClient client);

  // The same driver with its extra-header list replaced.
  OpenAIDriver with_extra_headers(HeaderList headers) const;
  // The same driver in Azure mode ("api-key" header, deployment URL layout).
  OpenAIDriver with_azure(bool azure) const;

  boost::asio::awaitable<llm::LlmResult> complete(llm::CompletionRequest request) override;
  boost::asio::awaitable<llm::LlmResult> stream(llm::CompletionRequest request, llm::StreamSender tx) override;

  // Per-model adjustments, decided from the model name (and the base URL for the first).
  static bool needs_reasoning_content(std::string_view base_url, std::string_view model);
  static bool uses_completion_tokens(std::string_view model);
  static bool rejects_temperature(std::string_view model);

  // The request body of one call (keys in wire order).
  nlohmann::ordered_json build_request_body(const llm::CompletionRequest& request, bool streaming) const;
  // The chat URL for the request's model.
  std::string chat_url(std::string_view model) const;
  // content-type, the authentication header (none for an empty key), then the extra headers.
  std::vector<base::HttpHeader> request_headers() const;

  const std::string& base_url() const { return base_url_; }
  const HeaderList& extra_headers() const { return extra_headers_; }
  bool azure() const { return azure_; }

 private:
  std::string api_key_;
  std::string base_url_;
  HeaderList extra_headers_;
  base::HttpClient client_;
  bool azure_ = false;
};

// A client with the user agent "duskwell/0.3.48" (and the drivers' connect and read
// time-outs), for wrappers that have no configured client.
base::HttpClient default_openai_http_client();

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

}  // namespace kestovan::runtime::drivers
