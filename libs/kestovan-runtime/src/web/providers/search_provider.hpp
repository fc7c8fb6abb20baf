#pragma once
// What a search provider gets from the engine, and the one table of providers. A provider is
// one file under providers/ and one row in provider_table.cpp; nothing else names it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/web/web_search.hpp"

namespace kestovan::runtime::web {

struct SearchContext {
  const types::WebConfig& config;
  const base::HttpClient& client;
  // The vendor's origin, without a trailing "/".
  std::string base_url;
};

using ProviderSearch = boost::asio::awaitable<SearchOutcome> (*)(const SearchContext& ctx, const std::string& query,
                                                                 std::size_t max_results);

struct SearchProviderEntry {
  types::SearchProvider id;
  std::string_view label;         // as log lines name it: "Tavily"
  std::string_view vendor;        // its key in provider_urls
  std::string_view default_base;  // the public service
  // Whether the automatic order tries it (the last entry is always tried).
  bool (*configured)(const types::WebConfig& config);
  ProviderSearch search;
};

// In the automatic order; DuckDuckGo, which needs nothing, last.
std::span<const SearchProviderEntry> search_providers();

boost::asio::awaitable<SearchOutcome> search_tavily(const SearchContext&, const std::string&, std::size_t);
boost::asio::awaitable<SearchOutcome> search_brave(const SearchContext&, const std::string&, std::size_t);
boost::asio::awaitable<SearchOutcome> search_perplexity(const SearchContext&, const std::string&, std::size_t);
boost::asio::awaitable<SearchOutcome> search_searxng(const SearchContext&, const std::string&, std::size_t);
boost::asio::awaitable<SearchOutcome> search_duckduckgo(const SearchContext&, const std::string&, std::size_t);

// ---- shared by the providers ----

struct ProviderReply {
  std::uint16_t status = 0;
  std::string body;  // read only for 2xx answers unless asked otherwise
};

struct ProviderFailure {
  bool reading = false;  // false: sending failed or no head came
  std::string message;
};

// Sends the request with the search page cap and reads the body of a 2xx answer (of any
// answer when `read_any_status`).
boost::asio::awaitable<std::expected<ProviderReply, ProviderFailure>> provider_request(const base::HttpClient& client,
                                                                                       base::HttpRequest request,
                                                                                       bool read_any_status = false);

// "401 Unauthorized"
std::string status_text(std::uint16_t status);

// application/x-www-form-urlencoded: "q=a+b&count=5".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params);

// "scheme://host[:port]" of a URL; the URL itself when it has no path.
std::string url_origin(std::string_view url);

}  // namespace kestovan::runtime::web
