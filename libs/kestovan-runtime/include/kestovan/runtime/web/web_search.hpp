// The web_search tool's engine: one of five providers by configuration, or the automatic
// order Tavily, Brave, Perplexity, SearXNG, DuckDuckGo (keyless providers and failures are
// passed over), answers kept in the shared web cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/types/config/web_sections.hpp"

namespace kestovan::runtime::web {

class WebCache;

// Result text, or the provider's error text.
using SearchOutcome = std::expected<std::string, std::string>;

// The user agent of the keyless searches.
inline constexpr std::string_view kSearchUserAgent = "Mozilla/5.0 (compatible; DuskwellAgent/0.1)";
// A provider's answer is read up to this size; a longer one fails as unreadable.
inline constexpr std::uint64_t kMaxSearchPageBytes = std::uint64_t{2} << 20;

class WebSearchEngine {
 public:
  // `provider_urls` may name a vendor's origin ("tavily", "brave", "perplexity", "duckduckgo");
  // otherwise the public service is used. SearXNG's address is in the configuration.
  WebSearchEngine(types::WebConfig config, std::shared_ptr<WebCache> cache,
                  std::map<std::string, std::string> provider_urls = {});

  // Cached under "search:{query}:{max_results}"; errors are not cached.
  boost::asio::awaitable<SearchOutcome> search(std::string query, std::size_t max_results) const;
  // One provider alone, no cache and no fallback.
  boost::asio::awaitable<SearchOutcome> search_with(types::SearchProvider provider, std::string query,
                                                    std::size_t max_results) const;

  const types::WebConfig& config() const { return config_; }
  const std::shared_ptr<WebCache>& cache() const { return cache_; }

 private:
  boost::asio::awaitable<SearchOutcome> search_auto(const std::string& query, std::size_t max_results) const;

  types::WebConfig config_;
  base::HttpClient client_;
  std::shared_ptr<WebCache> cache_;
  std::map<std::string, std::string> provider_urls_;
};

// The value of an environment variable holding a key; nothing when it is unset, empty or not
// valid UTF-8. Read afresh at every call.
std::optional<base::SecretText> resolve_api_key(std::string_view env_name);

// DuckDuckGo's plain results page, read by its markers: (title, URL, snippet) per result.
struct DdgResult {
  std::string title;
  std::string url;
  std::string snippet;
  friend bool operator==(const DdgResult&, const DdgResult&) = default;
};
std::vector<DdgResult> parse_ddg_results(std::string_view page, std::size_t max_results);
// The text between the first `start` and the first `end` after it.
std::optional<std::string> extract_between(std::string_view text, std::string_view start, std::string_view end);
// Markup dropped, seven common entities decoded.
std::string strip_html_tags(std::string_view text);
// Form decoding: "+" is a blank, "%XX" a byte; invalid UTF-8 becomes U+FFFD.
std::string urldecode(std::string_view text);
// The results block of a DuckDuckGo page, as the engine and the fallback tool answer it.
std::string format_ddg_results(std::string_view query, const std::vector<DdgResult>& results);

}  // namespace kestovan::runtime::web
