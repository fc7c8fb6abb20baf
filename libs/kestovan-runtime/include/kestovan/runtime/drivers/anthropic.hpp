#pragma once
// The Anthropic Messages driver (POST {base}/v1/messages), with prompt-caching markers. Also
// serves Anthropic-compatible gateways; a base URL on the OpenRouter or OpenCode gateway
// switches it to bearer authentication.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

class AnthropicDriver final : public llm::LlmDriver {
 public:
  static std::shared_ptr<AnthropicDriver> with_client(std::string api_key, std::string base_url,
                                                      base::HttpClient client);
  AnthropicDriver(std::string api_key, std::string base_url, base::HttpClient client);

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  // The request body (keys in wire order); `streaming` adds "stream": true.
  nlohmann::ordered_json build_request_body(const llm::CompletionRequest& request, bool streaming) const;
  // The body's wire text, written around the prepared tool table.
  std::string build_request_text(const llm::CompletionRequest& request, bool streaming) const;
  // The authentication header, "anthropic-version" and "content-type", in that order.
  std::vector<base::HttpHeader> request_headers() const;
  std::string messages_url() const { return base_url_ + "/v1/messages"; }
  bool bearer_auth() const { return bearer_auth_; }

 private:
  std::string api_key_;
  std::string base_url_;
  base::HttpClient client_;
  bool bearer_auth_ = false;
};

}  // namespace kestovan::runtime::drivers
