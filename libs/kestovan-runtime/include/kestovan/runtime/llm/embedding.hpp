// Turns texts into vectors of 32-bit floats through an OpenAI-compatible embeddings endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/http_client.hpp"

namespace kestovan::runtime::llm {

struct EmbeddingError {
  enum class Kind { Http, Api, Parse, MissingApiKey };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Api
  std::string message;

  // "HTTP error: {}", "API error (status {}): {}", "Parse error: {}", "Missing API key: {}".
  std::string to_string() const;
};

using Embedding = std::vector<float>;

class EmbeddingDriver {
 public:
  virtual ~EmbeddingDriver() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<Embedding>, EmbeddingError>> embed(
      std::vector<std::string> texts) = 0;
  virtual boost::asio::awaitable<std::expected<Embedding, EmbeddingError>> embed_one(std::string text);
  virtual std::size_t dimensions() const = 0;
};

struct EmbeddingDriverConfig {
  std::string provider;
  std::string model;
  std::string api_key;
  std::string base_url;
};

class OpenAIEmbeddingDriver : public llm::EmbeddingDriver {
 public:
  static std::unique_ptr<OpenAIEmbeddingDriver> with_http_client(EmbeddingDriverConfig config, base::HttpClient client);

  boost::asio::awaitable<std::expected<std::vector<Embedding>, EmbeddingError>> embed(
      std::vector<std::string> texts) override;
  std::size_t dimensions() const override { return dims_; }

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  bool has_api_key() const { return !api_key_.empty(); }

 private:
  OpenAIEmbeddingDriver(EmbeddingDriverConfig config, base::HttpClient client);

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  base::HttpClient client_;
  std::size_t dims_ = 1536;
};

// The vector length announced for a model name (exact match; 1536 for unknown names).
std::size_t embedding_dimensions_for_model(std::string_view model);

// The base URL the factory would use for a provider and an optional custom URL (no warnings).
std::string embedding_base_url(std::string_view provider, const std::optional<std::string>& custom_base_url);

std::expected<std::unique_ptr<EmbeddingDriver>, EmbeddingError> create_embedding_driver_with_http(
    std::string_view provider, std::string_view model, std::string_view api_key_env,
    const std::optional<std::string>& custom_base_url, base::HttpClient client);

}  // namespace kestovan::runtime::llm
