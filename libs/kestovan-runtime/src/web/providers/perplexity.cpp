// Perplexity's chat completions API: the query as the one user message, an answer and its
// cited sources back.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/runtime/web/web_content.hpp"
#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

namespace {

std::string first_answer(const nlohmann::json& doc) {
  if (!doc.is_object()) return {};
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return {};
  const auto& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  auto content = message->find("content");
  return content != message->end() && content->is_string() ? content->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<SearchOutcome> search_perplexity(const SearchContext& ctx, const std::string& query,
                                                        std::size_t /*max_results: not part of the request*/) {
  const auto& cfg = ctx.config.perplexity;
  auto key = resolve_api_key(cfg.api_key_env);
  if (!key) co_return std::unexpected("Perplexity API key not set");
  nlohmann::ordered_json body = {
      {"messages", nlohmann::ordered_json::array({{{"content", query}, {"role", "user"}}})},
      {"model", cfg.model},
  };
  auto req = base::HttpRequest::post_json(ctx.base_url + "/chat/completions", base::compact_json(body));
  req.header("Authorization", "Bearer " + key->value(), /*sensitive=*/true);
  auto sending = provider_request(ctx.client, std::move(req));
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().reading) co_return std::unexpected("Perplexity JSON parse failed: " + reply.error().message);
    co_return std::unexpected("Perplexity request failed: " + reply.error().message);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("Perplexity API returned " + status_text(reply->status));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(reply->body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("Perplexity JSON parse failed: ") + e.what());
  }
  auto answer = first_answer(doc);
  if (answer.empty()) co_return fmt::format("No answer for '{}' (Perplexity).", query);
  std::string text = fmt::format("Search results for '{}' (Perplexity AI):\n\n{}\n", query, answer);
  if (doc.contains("citations") && doc["citations"].is_array()) {
    text += "\nSources:\n";
    const auto& citations = doc["citations"];
    for (std::size_t i = 0; i < citations.size(); ++i)
      if (citations[i].is_string()) text += fmt::format("  {}. {}\n", i + 1, citations[i].get<std::string>());
  }
  co_return wrap_external_content("perplexity-search", text);
}

}  // namespace kestovan::runtime::web
