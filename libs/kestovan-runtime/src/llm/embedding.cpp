#include "kestovan/runtime/llm/embedding.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/llm/ollama_host.hpp"
#include "kestovan/runtime/llm/provider_urls.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::llm {

namespace {

struct KnownProvider {
  std::string_view name;
  std::string_view base_url;
};

constexpr KnownProvider kKnown[] = {
    {"openai", urls::kOpenAi},
    {"groq", urls::kGroq},
    {"together", urls::kTogether},
    {"fireworks", urls::kFireworks},
    {"mistral", urls::kMistral},
    {"ollama", urls::kOllama},
    {"vllm", urls::kVllm},
    {"lmstudio", urls::kLmStudio},
    {"ollama-cloud", urls::kOllamaCloud},
    {"ollama_cloud", urls::kOllamaCloud},
};

const KnownProvider* known(std::string_view provider) {
  for (const auto& k : kKnown)
    if (k.name == provider) return &k;
  return nullptr;
}

std::string resolve_base_url(std::string_view provider, const std::optional<std::string>& custom, bool warn) {
  if (custom && !custom->empty()) {
    std::string_view s = *custom;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!known(provider)) return std::string(s);
    if (s.size() > 2 && s.ends_with("/v1")) return std::string(s);
    return std::string(s) + "/v1";
  }
  if (auto k = known(provider)) return std::string(k->base_url);
  if (warn) log()->warn("Unknown embedding provider '{}', using OpenAI-compatible format", provider);
  return fmt::format("https://{}/v1", provider);
}

}  // namespace

std::string EmbeddingError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::Api:
      return fmt::format("API error (status {}): {}", status, message);
    case Kind::Parse:
      return "Parse error: " + message;
    case Kind::MissingApiKey:
      return "Missing API key: " + message;
  }
  return message;
}

std::size_t embedding_dimensions_for_model(std::string_view model) {
  if (model == "all-MiniLM-L6-v2" || model == "all-MiniLM-L12-v2") return 384;
  if (model == "nomic-embed-text" || model == "all-mpnet-base-v2") return 768;
  if (model == "mxbai-embed-large") return 1024;
  if (model == "text-embedding-3-small") return 1536;
  if (model == "text-embedding-3-large") return 3072;
  return 1536;
}

boost::asio::awaitable<std::expected<Embedding, EmbeddingError>> EmbeddingDriver::embed_one(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  auto r = co_await embed(std::move(one));
  if (!r) co_return std::unexpected(r.error());
  if (r->empty()) co_return std::unexpected(EmbeddingError{EmbeddingError::Kind::Parse, 0, "Empty embedding response"});
  co_return std::move(r->front());
}

OpenAIEmbeddingDriver::OpenAIEmbeddingDriver(EmbeddingDriverConfig config, base::HttpClient client)
    : api_key_(std::move(config.api_key)),
      base_url_(std::move(config.base_url)),
      model_(std::move(config.model)),
      client_(std::move(client)),
      dims_(embedding_dimensions_for_model(model_)) {}

std::unique_ptr<OpenAIEmbeddingDriver> OpenAIEmbeddingDriver::with_http_client(EmbeddingDriverConfig config,
                                                                               base::HttpClient client) {
  return std::unique_ptr<OpenAIEmbeddingDriver>(new OpenAIEmbeddingDriver(std::move(config), std::move(client)));
}

boost::asio::awaitable<std::expected<std::vector<Embedding>, EmbeddingError>> OpenAIEmbeddingDriver::embed(
    std::vector<std::string> texts) {
  using E = EmbeddingError;
  if (texts.empty()) co_return std::vector<Embedding>{};
  nlohmann::ordered_json body;
  body["model"] = model_;
  body["input"] = texts;
  auto request = base::HttpRequest::post_json(base_url_ + "/embeddings", base::compact_json(body));
  if (!api_key_.empty()) request.header("Authorization", "Bearer " + api_key_, /*sensitive=*/true);

  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(E{E::Kind::Http, 0, response.error().message});
  if (response->status != 200) co_return std::unexpected(E{E::Kind::Api, response->status, response->body});

  auto json = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) co_return std::unexpected(E{E::Kind::Parse, 0, "response body is not valid JSON"});
  if (!json.is_object() || !json.contains("data") || !json["data"].is_array())
    co_return std::unexpected(E{E::Kind::Parse, 0, "missing field `data`"});
  std::vector<Embedding> out;
  for (const auto& item : json["data"]) {
    if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array())
      co_return std::unexpected(E{E::Kind::Parse, 0, "missing field `embedding`"});
    Embedding v;
    v.reserve(item["embedding"].size());
    for (const auto& x : item["embedding"]) {
      if (!x.is_number()) co_return std::unexpected(E{E::Kind::Parse, 0, "embedding value is not a number"});
      v.push_back(x.get<float>());
    }
    out.push_back(std::move(v));
  }
  log()->debug("Embedded {} texts (dims={})", out.size(), out.empty() ? 0 : out.front().size());
  co_return out;
}

std::string embedding_base_url(std::string_view provider, const std::optional<std::string>& custom_base_url) {
  return resolve_base_url(provider, custom_base_url, false);
}

std::expected<std::unique_ptr<EmbeddingDriver>, EmbeddingError> create_embedding_driver_with_http(
    std::string_view provider, std::string_view model, std::string_view api_key_env,
    const std::optional<std::string>& custom_base_url, base::HttpClient client) {
  std::string base_url = resolve_base_url(provider, custom_base_url, true);
  std::string key = api_key_env.empty() ? std::string() : env_var(api_key_env).value_or("");
  if (is_ollama_provider_id(provider))
    key = resolve_ollama_api_key(provider, base_url, key.empty() ? std::nullopt : std::optional<std::string_view>(key));
  bool local = base_url.find("localhost") != std::string::npos || base_url.find("127.0.0.1") != std::string::npos ||
               base_url.find("[::1]") != std::string::npos;
  if (!local)
    log()->warn(
        "Embedding driver configured to send data to external API \u2014 text content will leave this machine "
        "provider={} base_url={}",
        provider, base_url);
  EmbeddingDriverConfig config{std::string(provider), std::string(model), std::move(key), std::move(base_url)};
  return std::unique_ptr<EmbeddingDriver>(
      OpenAIEmbeddingDriver::with_http_client(std::move(config), std::move(client)));
}

}  // namespace kestovan::runtime::llm
