#include "kestovan/memory/http_client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::memory {

namespace {

MemoryApiError http_error(std::string msg) { return {MemoryApiError::Kind::Http, 0, std::move(msg)}; }
MemoryApiError parse_error(std::string msg) { return {MemoryApiError::Kind::Parse, 0, std::move(msg)}; }
MemoryApiError api_error(std::uint16_t status, std::string msg) {
  return {MemoryApiError::Kind::Api, status, std::move(msg)};
}

// Runs one request to completion on a private event loop: the caller is a blocking thread.
base::HttpResult send_blocking(const base::HttpClient& client, base::HttpRequest request) {
  boost::asio::io_context io;
  std::optional<base::HttpResult> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await client.send(std::move(request))); },
      boost::asio::detached);
  io.run();
  if (!out) return std::unexpected(base::HttpError{base::HttpErrorKind::Cancelled, "request did not complete"});
  return std::move(*out);
}

// POSTs `body` as compact JSON, with the bearer token when there is one.
base::HttpResult post_with_token(const base::HttpClient& client, std::string url, const std::string& token,
                                 const nlohmann::ordered_json& body) {
  auto request = base::HttpRequest::post_json(std::move(url), base::compact_json(body));
  if (!token.empty()) request.header("Authorization", "Bearer " + token, true);
  return send_blocking(client, std::move(request));
}

// The reply body as one JSON object (`record` names it in the error) whose members are unique.
std::expected<base::Value, MemoryApiError> parse_object_body(const std::string& body, std::string_view record) {
  auto v = base::parse_json(body);
  if (!v) return std::unexpected(parse_error(v.error().to_string()));
  if (!v->is_map()) {
    return std::unexpected(parse_error(fmt::format("invalid type: expected struct {}", record)));
  }
  return std::move(*v);
}

std::expected<const base::Value*, MemoryApiError> member(const base::Value& obj, std::string_view key, bool required) {
  const base::Value* found = nullptr;
  for (const auto& [k, v] : obj.entries) {
    if (k.is_string() && k.text == key) {
      if (found) return std::unexpected(parse_error(fmt::format("duplicate field `{}`", key)));
      found = &v;
    }
  }
  if (!found && required) return std::unexpected(parse_error(fmt::format("missing field `{}`", key)));
  return found;
}

std::optional<double> number_of(const base::Value& v) {
  switch (v.kind) {
    case base::ValueKind::Float:
      return v.float_value;
    case base::ValueKind::Int:
      return static_cast<double>(v.int_value);
    case base::ValueKind::UInt:
      return static_cast<double>(v.uint_value);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string MemoryApiError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::Api:
      return fmt::format("API error (status {}): {}", status, message);
    case Kind::Parse:
      return "Parse error: " + message;
    case Kind::MissingConfig:
      return "Missing config: " + message;
  }
  return message;
}

std::expected<MemoryApiClient, MemoryApiError> MemoryApiClient::create(const std::string& base_url,
                                                                       const std::string& token_env) {
  std::string token;
  if (!token_env.empty()) {
    const char* v = std::getenv(token_env.c_str());
    if (v && base::utf8::is_valid(v)) {
      token = v;
    } else {
      base::logger("memory")->warn("Memory API token env var not set env={}", token_env);
    }
  }
  base::HttpClientOptions options;
  options.user_agent = "kestovan-memory/0.4";
  options.header_timeout = std::chrono::seconds(30);
  options.body_idle_timeout = std::chrono::seconds(30);
  auto client = base::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(http_error(client.error().message));
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return MemoryApiClient(std::move(url), std::move(token), std::make_shared<base::HttpClient>(std::move(*client)));
}

std::expected<void, MemoryApiError> MemoryApiClient::health_check() const {
  auto resp = send_blocking(*client_, base::HttpRequest::get(base_url_ + "/health"));
  if (!resp) return std::unexpected(http_error(resp.error().message));
  if (!resp->is_success()) return std::unexpected(api_error(resp->status, resp->body));
  auto body = parse_object_body(resp->body, "HealthResponse");
  if (!body) return std::unexpected(body.error());
  auto status = member(*body, "status", true);
  if (!status) return std::unexpected(status.error());
  if (!(*status)->is_string()) return std::unexpected(parse_error("invalid type for `status`, expected a string"));
  if ((*status)->text != "ok") {
    return std::unexpected(api_error(503, "memory-api status: " + (*status)->text));
  }
  base::logger("memory")->debug("memory-api health check passed");
  return {};
}

std::expected<StoreResponse, MemoryApiError> MemoryApiClient::store(
    const std::string& content, const std::optional<std::string>& category, const std::optional<std::string>& agent_id,
    const std::optional<std::string>& source, std::optional<std::uint8_t> importance,
    const std::optional<std::vector<std::string>>& tags) const {
  nlohmann::ordered_json req;
  req["content"] = content;
  if (category) req["category"] = *category;
  if (agent_id) req["agentId"] = *agent_id;
  if (source) req["source"] = *source;
  if (importance) req["importance"] = *importance;
  if (tags) req["tags"] = *tags;
  auto resp = post_with_token(*client_, base_url_ + "/memory/store", token_, req);
  if (!resp) return std::unexpected(http_error(resp.error().message));
  if (resp->status != 200 && resp->status != 201) return std::unexpected(api_error(resp->status, resp->body));
  auto body = parse_object_body(resp->body, "StoreResponse");
  if (!body) return std::unexpected(body.error());
  auto id = member(*body, "id", true);
  if (!id) return std::unexpected(id.error());
  auto dedup = member(*body, "deduplicated", false);
  if (!dedup) return std::unexpected(dedup.error());
  StoreResponse out;
  auto j = base::to_json_value(**id);
  if (!j) return std::unexpected(parse_error(j.error()));
  out.id = std::move(*j);
  if (*dedup) {
    if ((*dedup)->kind != base::ValueKind::Bool) {
      return std::unexpected(parse_error("invalid type for `deduplicated`, expected a boolean"));
    }
    out.deduplicated = (*dedup)->boolean;
  }
  base::logger("memory")->debug("Stored memory via HTTP id={} deduplicated={}", base::compact_json(out.id),
                                out.deduplicated);
  return out;
}

std::expected<std::vector<SearchResult>, MemoryApiError> MemoryApiClient::search(
    const std::string& query, std::uint64_t limit, const std::optional<std::string>& category) const {
  nlohmann::ordered_json req;
  req["query"] = query;
  req["limit"] = limit;
  if (category) req["category"] = *category;
  auto resp = post_with_token(*client_, base_url_ + "/memory/search", token_, req);
  if (!resp) return std::unexpected(http_error(resp.error().message));
  if (resp->status != 200) return std::unexpected(api_error(resp->status, resp->body));
  auto body = parse_object_body(resp->body, "SearchResponse");
  if (!body) return std::unexpected(body.error());
  auto results = member(*body, "results", true);
  if (!results) return std::unexpected(results.error());
  auto count = member(*body, "count", true);
  if (!count) return std::unexpected(count.error());
  if ((*count)->kind != base::ValueKind::UInt) {
    return std::unexpected(parse_error("invalid type for `count`, expected u64"));
  }
  if (!(*results)->is_array()) return std::unexpected(parse_error("invalid type for `results`, expected a sequence"));
  std::vector<SearchResult> out;
  for (const auto& item : (*results)->items) {
    if (!item.is_map()) return std::unexpected(parse_error("invalid type: expected struct SearchResult"));
    auto id = member(item, "id", true);
    if (!id) return std::unexpected(id.error());
    auto content = member(item, "content", true);
    if (!content) return std::unexpected(content.error());
    auto cat = member(item, "category", false);
    if (!cat) return std::unexpected(cat.error());
    auto score = member(item, "score", false);
    if (!score) return std::unexpected(score.error());
    auto created = member(item, "createdAt", false);
    if (!created) return std::unexpected(created.error());
    SearchResult r;
    auto idj = base::to_json_value(**id);
    if (!idj) return std::unexpected(parse_error(idj.error()));
    r.id = std::move(*idj);
    if (!(*content)->is_string()) return std::unexpected(parse_error("invalid type for `content`, expected a string"));
    r.content = (*content)->text;
    if (*cat && !(*cat)->is_nil()) {
      if (!(*cat)->is_string()) return std::unexpected(parse_error("invalid type for `category`, expected a string"));
      r.category = (*cat)->text;
    }
    if (*score) {
      auto n = number_of(**score);
      if (!n) return std::unexpected(parse_error("invalid type for `score`, expected f64"));
      r.score = *n;
    }
    if (*created && !(*created)->is_nil()) {
      auto n = number_of(**created);
      if (!n) return std::unexpected(parse_error("invalid type for `createdAt`, expected f64"));
      r.created_at = *n;
    }
    out.push_back(std::move(r));
  }
  base::logger("memory")->debug("Searched memories via HTTP count={}", (*count)->uint_value);
  return out;
}

}  // namespace kestovan::memory
