// Brave's web search API: the query in the URL, the subscription token in a header.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/runtime/web/web_content.hpp"
#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

namespace {

std::string brave_field(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<SearchOutcome> search_brave(const SearchContext& ctx, const std::string& query,
                                                   std::size_t max_results) {
  const auto& cfg = ctx.config.brave;
  auto token = resolve_api_key(cfg.api_key_env);
  if (!token) co_return std::unexpected("Brave API key not set");
  std::vector<std::pair<std::string, std::string>> params = {{"q", query}, {"count", std::to_string(max_results)}};
  if (!cfg.country.empty()) params.emplace_back("country", cfg.country);
  if (!cfg.search_lang.empty()) params.emplace_back("search_lang", cfg.search_lang);
  if (!cfg.freshness.empty()) params.emplace_back("freshness", cfg.freshness);
  auto req = base::HttpRequest::get(ctx.base_url + "/res/v1/web/search?" + form_encode(params));
  req.header("X-Subscription-Token", token->value(), /*sensitive=*/true);
  req.header("Accept", "application/json");
  auto sending = provider_request(ctx.client, std::move(req));
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().reading) co_return std::unexpected("Brave JSON parse failed: " + reply.error().message);
    co_return std::unexpected("Brave request failed: " + reply.error().message);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("Brave API returned " + status_text(reply->status));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(reply->body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("Brave JSON parse failed: ") + e.what());
  }
  nlohmann::json results = nlohmann::json::array();
  if (doc.is_object() && doc.contains("web") && doc["web"].is_object() && doc["web"].contains("results") &&
      doc["web"]["results"].is_array())
    results = doc["web"]["results"];
  if (results.empty()) co_return std::unexpected(fmt::format("No results found for '{}' (Brave).", query));
  std::string text = fmt::format("Search results for '{}' (Brave):\n\n", query);
  for (std::size_t i = 0; i < results.size() && i < max_results; ++i) {
    const auto& r = results[i];
    text += fmt::format("{}. {}\n   URL: {}\n   {}\n\n", i + 1, brave_field(r, "title"), brave_field(r, "url"),
                        brave_field(r, "description"));
  }
  co_return wrap_external_content("brave-search", text);
}

}  // namespace kestovan::runtime::web
