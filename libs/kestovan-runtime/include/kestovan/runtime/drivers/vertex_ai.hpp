#pragma once
// Gemini models through Google Cloud Vertex AI, authenticated with an OAuth access token from
// VERTEX_AI_ACCESS_TOKEN or the gcloud tool, cached for 3000 seconds.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

inline constexpr std::string_view kVertexHostSuffix = "aiplatform.googleapis.com";

struct VertexTokenCache {
  std::optional<std::string> token;
  std::optional<std::chrono::steady_clock::time_point> expires_at;
};

class VertexAIDriver final : public llm::LlmDriver {
 public:
  static std::shared_ptr<VertexAIDriver> with_client(std::string project_id, std::string region,
                                                     base::HttpClient client);
  VertexAIDriver(std::string project_id, std::string region, base::HttpClient client);

  // Replaces "https://{region}-{host suffix}" (a loopback server in tests, a private endpoint).
  void set_endpoint_base(std::string base) { endpoint_base_ = std::move(base); }
  // The gcloud program to run ("gcloud" by default) and its time limit.
  void set_gcloud_program(std::string program) { gcloud_ = std::move(program); }

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  boost::asio::awaitable<std::expected<std::string, llm::LlmError>> get_access_token();
  std::string endpoint(std::string_view model, bool streaming) const;

 private:
  boost::asio::awaitable<std::expected<std::string, llm::LlmError>> fetch_access_token() const;

  std::string project_id_;
  std::string region_;
  base::HttpClient client_;
  std::optional<std::string> endpoint_base_;
  std::string gcloud_ = "gcloud";
  std::shared_ptr<std::shared_mutex> cache_mu_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<VertexTokenCache> cache_ = std::make_shared<VertexTokenCache>();
};

}  // namespace kestovan::runtime::drivers
