#pragma once
// MemoryApiClient: the client of an optional remote memory service (GET /health,
// POST /memory/store, POST /memory/search). Every call blocks its thread; copies share one
// HTTP client and its connections.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestovan::base {
class HttpClient;
}

namespace kestovan::memory {

struct MemoryApiError {
  enum class Kind { Http, Api, Parse, MissingConfig };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Api only
  std::string message;

  // "HTTP error: {}", "API error (status {}): {}", "Parse error: {}", "Missing config: {}"
  std::string to_string() const;
};

struct StoreResponse {
  nlohmann::json id;
  bool deduplicated = false;
};

struct SearchResult {
  nlohmann::json id;
  std::string content;
  std::optional<std::string> category;
  double score = 0.0;
  std::optional<double> created_at;  // "createdAt", milliseconds since the Unix epoch
};

class MemoryApiClient {
 public:
  // Reads the bearer token from the variable named `token_env` (none when the name is empty).
  static std::expected<MemoryApiClient, MemoryApiError> create(const std::string& base_url,
                                                               const std::string& token_env);

  std::expected<void, MemoryApiError> health_check() const;
  std::expected<StoreResponse, MemoryApiError> store(const std::string& content,
                                                     const std::optional<std::string>& category,
                                                     const std::optional<std::string>& agent_id,
                                                     const std::optional<std::string>& source,
                                                     std::optional<std::uint8_t> importance,
                                                     const std::optional<std::vector<std::string>>& tags) const;
  std::expected<std::vector<SearchResult>, MemoryApiError> search(const std::string& query, std::uint64_t limit,
                                                                  const std::optional<std::string>& category) const;

  const std::string& base_url() const { return base_url_; }
  bool has_token() const { return !token_.empty(); }

 private:
  MemoryApiClient(std::string base_url, std::string token, std::shared_ptr<base::HttpClient> client)
      : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)) {}

  std::string base_url_;
  std::string token_;
  std::shared_ptr<base::HttpClient> client_;
};

}  // namespace kestovan::memory
