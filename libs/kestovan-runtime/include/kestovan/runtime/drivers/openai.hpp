#pragma once
// The driver for every provider that speaks the OpenAI chat-completions protocol (OpenAI,
// Azure OpenAI, Groq, OpenRouter, Moonshot/Kimi, DeepSeek, local servers, ...), also used
// wrapped by the GitHub Copilot driver.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  // The request body of one call (keys in wire order).
  nlohmann::ordered_json build_request_body(const llm::CompletionRequest& request, bool streaming) const;
  // The same body with "tools" left null, and the tools' wire text beside it (null without tools).
  // With `system_apart`, the request's system prompt is left out of "messages" and pointed to
  // there instead (null without one): it goes first in the messages as written.
  nlohmann::ordered_json build_request_parts(const llm::CompletionRequest& request, bool streaming,
                                             std::shared_ptr<const std::string>& tools,
                                             const std::string** system_apart = nullptr) const;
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

}  // namespace kestovan::runtime::drivers
