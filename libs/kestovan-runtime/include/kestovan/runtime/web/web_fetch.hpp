// The web_fetch tool's engine: one URL, any method, guarded against private and metadata
// addresses hop by hop, HTML turned into readable text, capped, fenced as untrusted, GET
// answers kept in the shared web cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "kestovan/runtime/web/web_search.hpp"
#include "kestovan/types/config/web_sections.hpp"

namespace kestovan::runtime::web {

class WebCache;

inline constexpr std::string_view kFetchUserAgent = "duskwell/0.3.48";

class WebFetchEngine {
 public:
  // `resolver` is for tests; empty means the system's.
  WebFetchEngine(types::WebFetchConfig config, std::shared_ptr<WebCache> cache, HostResolver resolver = {});

  // "HTTP {status} {reason}\n\n{fenced text}", or a failure text: the guard's refusal,
  // "HTTP request failed: …", "Response too large: {} bytes (max {})" or
  // "Failed to read response body: …". `headers` is a JSON object (its string values are sent)
  // or null.
  boost::asio::awaitable<std::expected<std::string, std::string>> fetch_with_options(
      std::string url, std::string method, const nlohmann::json& headers, std::optional<std::string> body) const;

  const types::WebFetchConfig& config() const { return config_; }

 private:
  types::WebFetchConfig config_;
  base::HttpClient client_;
  std::shared_ptr<WebCache> cache_;
  HostResolver resolver_;
};

// Whether a response is HTML: by its content type, or by how its body begins.
bool is_html(std::string_view content_type, std::string_view body);

// The kernel's two web engines, sharing one cache; the tool dispatcher is handed a pointer.
struct WebToolsContext {
  WebSearchEngine search;
  WebFetchEngine fetch;
};

}  // namespace kestovan::runtime::web
