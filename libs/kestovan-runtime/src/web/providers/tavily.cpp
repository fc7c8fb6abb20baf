// Tavily's search API: a JSON request carrying the key, results and an optional answer back.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/runtime/web/web_content.hpp"
#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

namespace {

std::string string_field(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<SearchOutcome> search_tavily(const SearchContext& ctx, const std::string& query,
                                                    std::size_t max_results) {
  const auto& cfg = ctx.config.tavily;
  auto key = resolve_api_key(cfg.api_key_env);
  if (!key) co_return std::unexpected("Tavily API key not set");
  nlohmann::ordered_json body = {
      {"api_key", key->value()}, {"include_answer", cfg.include_answer}, {"max_results", max_results},
      {"query", query},          {"search_depth", cfg.search_depth},
  };
  auto req = base::HttpRequest::post_json(ctx.base_url + "/search", base::compact_json(body));
  auto sending = provider_request(ctx.client, std::move(req));
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().reading) co_return std::unexpected("Tavily JSON parse failed: " + reply.error().message);
    co_return std::unexpected("Tavily request failed: " + reply.error().message);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("Tavily API returned " + status_text(reply->status));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(reply->body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("Tavily JSON parse failed: ") + e.what());
  }
  std::string text = fmt::format("Search results for '{}' (Tavily):\n\n", query);
  if (auto answer = string_field(doc, "answer"); !answer.empty()) text += fmt::format("AI Summary: {}\n\n", answer);
  nlohmann::json results = nlohmann::json::array();
  if (doc.is_object() && doc.contains("results") && doc["results"].is_array()) results = doc["results"];
  for (std::size_t i = 0; i < results.size() && i < max_results; ++i) {
    const auto& r = results[i];
    text += fmt::format("{}. {}\n   URL: {}\n   {}\n\n", i + 1, string_field(r, "title"), string_field(r, "url"),
                        string_field(r, "content"));
  }
  if (results.empty() && text.find("AI Summary") == std::string::npos)
    co_return std::unexpected(fmt::format("No results found for '{}' (Tavily).", query));
  co_return wrap_external_content("tavily-search", text);
}

}  // namespace kestovan::runtime::web
