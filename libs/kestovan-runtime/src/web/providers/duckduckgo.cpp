// DuckDuckGo's plain HTML results page: no key, results read from the page's markup.

#include <fmt/format.h>

#include "kestovan/runtime/web/web_content.hpp"
#include "runtime_log.hpp"
#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

boost::asio::awaitable<SearchOutcome> search_duckduckgo(const SearchContext& ctx, const std::string& query,
                                                        std::size_t max_results) {
  log()->debug("Searching via DuckDuckGo HTML query={}", query);
  auto req = base::HttpRequest::get(ctx.base_url + "/html/?" + form_encode({{"q", query}}));
  req.header("User-Agent", std::string(kSearchUserAgent));
  auto sending = provider_request(ctx.client, std::move(req), /*read_any_status=*/true);
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().reading) co_return std::unexpected("Failed to read DDG response: " + reply.error().message);
    co_return std::unexpected("DuckDuckGo request failed: " + reply.error().message);
  }
  auto results = parse_ddg_results(reply->body, max_results);
  if (results.empty()) co_return std::unexpected(fmt::format("No results found for '{}'.", query));
  co_return wrap_external_content("duckduckgo-search", format_ddg_results(query, results));
}

}  // namespace kestovan::runtime::web
