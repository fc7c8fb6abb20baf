#pragma once
// The Gemini generative-language driver: generateContent and its server-sent-event stream.
// The API key travels only in the "x-goog-api-key" header, never in a URL, so it cannot leak
// into logs, proxies or error texts that quote the address.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

class GeminiDriver final : public llm::LlmDriver {
 public:
  // `base_url`: scheme and host of the API, no trailing path.
  GeminiDriver(std::string api_key, std::string base_url, base::HttpClient client);

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  nlohmann::ordered_json build_request_body(const llm::CompletionRequest& request) const;
  std::string generate_url(std::string_view model) const;
  std::string stream_url(std::string_view model) const;

 private:
  std::string api_key_;
  std::string base_url_;
  base::HttpClient client_;
};

}  // namespace kestovan::runtime::drivers
