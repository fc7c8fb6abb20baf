#pragma once
// GitHub Copilot: the user's GitHub token is exchanged for a short-lived Copilot API token,
// cached until five minutes before it expires, and every call is served by an
// OpenAI-compatible driver aimed at the Copilot API with the editor-identification headers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestovan/base/secret.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kCopilotApiBase = "https://api.githubcopilot.com";

using base::SecretText;

struct CachedToken {
  SecretText token;
  std::string base_url;
  std::chrono::steady_clock::time_point expires_at;
};

class CopilotTokenCache {
 public:
  // A copy of the cached token when it is valid for more than 300 seconds from now.
  std::optional<CachedToken> get() const;
  void set(CachedToken token);

 private:
  mutable std::mutex mu_;
  std::optional<CachedToken> token_;
};

class CopilotDriver final : public llm::LlmDriver {
 public:
  explicit CopilotDriver(std::string github_token);

  // Hosts of GitHub's service; settings so a private deployment (or a test server) can stand in.
  void set_github_api_base(std::string base) { github_api_base_ = std::move(base); }
  void set_default_api_base(std::string base) { default_api_base_ = std::move(base); }

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  boost::asio::awaitable<std::expected<CachedToken, llm::LlmError>> ensure_token();
  OpenAIDriver make_inner_driver(const CachedToken& token) const;
  CopilotTokenCache& token_cache() { return *cache_; }

 private:
  SecretText github_token_;
  std::string github_api_base_{kGithubApiBase};
  std::string default_api_base_{kCopilotApiBase};
  std::shared_ptr<CopilotTokenCache> cache_ = std::make_shared<CopilotTokenCache>();
};

// The token unchanged and its "proxy-ep=" field (the last one wins), if any.
std::pair<std::string, std::optional<std::string>> parse_copilot_token(std::string_view token);

// Exchanges a GitHub token at `github_api_base`; the error is the inner text.
boost::asio::awaitable<std::expected<CachedToken, std::string>> exchange_copilot_token(
    const std::string& github_token, const std::string& github_api_base, const std::string& default_api_base);

}  // namespace kestovan::runtime::drivers
