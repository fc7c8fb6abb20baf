// A SearXNG instance at a configured address: its category list checked first, then one page
// of its JSON search answer, returned as a compact document.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/base/json_text.hpp"
#include "kestovan/runtime/web/web_content.hpp"
#include "runtime_log.hpp"
#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

namespace {

using Json = nlohmann::json;
using Parsed = std::expected<Json, std::string>;

// The instance's answers are typed records: a key given twice is an error, not a choice.
Parsed parse_without_duplicates(const std::string& text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      auto name = parsed.get<std::string>();
      if (!open_objects.back().insert(name).second && !duplicate) duplicate = name;
    }
    return true;
  };
  try {
    auto doc = Json::parse(text, watch);
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return doc;
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<std::string, std::string> required_string(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", name));
  return it->get<std::string>();
}

// Absent and null alike count as missing.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", name));
  return std::optional<std::string>(it->get<std::string>());
}

std::string searxng_base(const types::WebConfig& config) {
  std::string base = config.searxng.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::HttpRequest searxng_get(std::string url) {
  auto req = base::HttpRequest::get(std::move(url));
  req.header("User-Agent", std::string(kSearchUserAgent));
  return req;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_searxng_categories(
    const SearchContext& ctx) {
  if (ctx.config.searxng.url.empty()) co_return std::unexpected("SearXNG URL is not configured");
  auto sending = provider_request(ctx.client, searxng_get(searxng_base(ctx.config) + "/config"));
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().reading) co_return std::unexpected("SearXNG config JSON parse failed: " + reply.error().message);
    co_return std::unexpected("SearXNG config request failed: " + reply.error().message);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("SearXNG config API returned " + status_text(reply->status));
  auto doc = parse_without_duplicates(reply->body);
  std::vector<std::string> categories;
  std::string problem;
  if (!doc) {
    problem = doc.error();
  } else if (!doc->is_object() || !doc->contains("categories")) {
    problem = "missing field `categories`";
  } else if (!(*doc)["categories"].is_array()) {
    problem = "invalid type for `categories`: expected an array";
  } else {
    for (const auto& c : (*doc)["categories"]) {
      if (!c.is_string()) {
        problem = "invalid type in `categories`: expected a string";
        break;
      }
      categories.push_back(c.get<std::string>());
    }
  }
  if (!problem.empty()) co_return std::unexpected("SearXNG config JSON parse failed: " + problem);
  co_return categories;
}

struct SearxngHit {
  std::string url, title;
  std::optional<std::string> content, published_date;
};

std::expected<std::pair<std::string, std::vector<SearxngHit>>, std::string> read_answer(const std::string& body) {
  auto doc = parse_without_duplicates(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("invalid type: expected an object");
  auto query = required_string(*doc, "query");
  if (!query) return std::unexpected(query.error());
  auto results = doc->find("results");
  if (results == doc->end()) return std::unexpected("missing field `results`");
  if (!results->is_array()) return std::unexpected("invalid type for `results`: expected an array");
  std::vector<SearxngHit> hits;
  for (const auto& r : *results) {
    if (!r.is_object()) return std::unexpected("invalid type in `results`: expected an object");
    auto url = required_string(r, "url");
    if (!url) return std::unexpected(url.error());
    auto title = required_string(r, "title");
    if (!title) return std::unexpected(title.error());
    auto content = optional_string(r, "content");
    if (!content) return std::unexpected(content.error());
    if (r.contains("published_date") && r.contains("pubdate"))
      return std::unexpected("duplicate field `published_date`");
    auto date = optional_string(r, r.contains("pubdate") ? "pubdate" : "published_date");
    if (!date) return std::unexpected(date.error());
    hits.push_back({std::move(*url), std::move(*title), std::move(*content), std::move(*date)});
  }
  return std::make_pair(std::move(*query), std::move(hits));
}

}  // namespace

boost::asio::awaitable<SearchOutcome> search_searxng(const SearchContext& ctx, const std::string& query,
                                                     std::size_t max_results) {
  const std::string category = "general";
  const std::uint32_t page = 1;
  if (ctx.config.searxng.url.empty()) co_return std::unexpected("SearXNG URL is not configured");
  auto listing = list_searxng_categories(ctx);
  auto categories = co_await std::move(listing);
  if (!categories) {
    log()->warn("Could not validate SearXNG category: {}", categories.error());
  } else if (std::find(categories->begin(), categories->end(), category) == categories->end()) {
    co_return std::unexpected(
        fmt::format("Invalid SearXNG category '{}'. Available: {}", category, fmt::join(*categories, ", ")));
  }
  log()->debug("Searching via SearXNG query={}", query);
  auto url = searxng_base(ctx.config) + "/search?" +
             form_encode({{"q", query}, {"format", "json"}, {"categories", category}, {"page", std::to_string(page)}});
  auto sending = provider_request(ctx.client, searxng_get(std::move(url)));
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().reading) co_return std::unexpected("SearXNG JSON parse failed: " + reply.error().message);
    co_return std::unexpected("SearXNG request failed: " + reply.error().message);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("SearXNG API returned " + status_text(reply->status));
  auto answer = read_answer(reply->body);
  if (!answer) co_return std::unexpected("SearXNG JSON parse failed: " + answer.error());
  auto& [instance_query, hits] = *answer;
  if (hits.empty()) co_return std::unexpected(fmt::format("No results found for '{}' (SearXNG).", query));
  nlohmann::ordered_json doc = {{"query", instance_query}, {"results", nlohmann::ordered_json::array()}};
  for (std::size_t i = 0; i < hits.size() && i < max_results; ++i) {
    nlohmann::ordered_json r = {
        {"title", hits[i].title}, {"url", hits[i].url}, {"content", hits[i].content.value_or("")}};
    if (hits[i].published_date) r["published_date"] = *hits[i].published_date;
    doc["results"].push_back(std::move(r));
  }
  co_return wrap_external_content("searxng-search", base::compact_json(doc));
}

}  // namespace kestovan::runtime::web
