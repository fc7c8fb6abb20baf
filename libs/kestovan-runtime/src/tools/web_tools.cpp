#include "kestovan/runtime/tools/web_tools.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/web/web_content.hpp"
#include "kestovan/runtime/web/web_search.hpp"
#include "runtime_log.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kLegacyFetchMaxBytes = 10485760;
constexpr std::size_t kLegacyFetchMaxBodyBytes = 50000;

}  // namespace

asio::awaitable<ToolOutcome> tool_web_search_legacy(const nlohmann::json& input, std::string_view ddg_origin) {
  if (!input.is_object() || !input.contains("query") || !input["query"].is_string())
    co_return std::unexpected("Missing 'query' parameter");
  std::string query = input["query"].get<std::string>();
  std::size_t max_results = 5;
  if (auto it = input.find("max_results"); it != input.end())
    if (auto n = detail::non_negative_integer(*it)) max_results = static_cast<std::size_t>(*n);
  log()->debug("Executing web search via DuckDuckGo HTML query={}", query);
  auto client = base::HttpClient::create({.request_timeout = std::chrono::seconds(15)});
  if (!client) co_return std::unexpected("Failed to create HTTP client: " + client.error().message);
  auto req = base::HttpRequest::get(std::string(ddg_origin) + "/html/?" + web::form_encode({{"q", query}}));
  req.header("User-Agent", std::string(web::kSearchUserAgent));
  req.max_body_bytes = web::kMaxSearchPageBytes;
  auto opening = client->open(std::move(req));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected("Search request failed: " + opened.error().message);
  auto reading = opened->read_all();
  auto page = co_await std::move(reading);
  if (!page) co_return std::unexpected("Failed to read search response: " + page.error().message);
  auto results = web::parse_ddg_results(base::utf8::sanitize(*page), max_results);
  if (results.empty()) co_return fmt::format("No results found for '{}'.", query);
  co_return web::wrap_external_content("duckduckgo-search", web::format_ddg_results(query, results));
}

asio::awaitable<ToolOutcome> tool_web_fetch_legacy(const nlohmann::json& input) {
  auto op = web_fetch_legacy_guarded(input, web::GuardOptions{});
  co_return co_await std::move(op);
}

asio::awaitable<ToolOutcome> web_fetch_legacy_guarded(const nlohmann::json& input, web::GuardOptions guard) {
  if (!input.is_object() || !input.contains("url") || !input["url"].is_string())
    co_return std::unexpected("Missing 'url' parameter");
  std::string url = input["url"].get<std::string>();
  const web::HostResolver& resolver = guard.resolver ? guard.resolver : web::system_resolver();
  auto vet = [&url, &guard, &resolver] { return web::vet_url(url, guard.allowed_hosts, resolver); };
  auto vetting = base::run_blocking(std::move(vet));
  auto vetted = co_await std::move(vetting);
  if (!vetted) co_return std::unexpected("HTTP request failed: " + vetted.error().message);
  if (!*vetted) co_return std::unexpected(std::move(vetted->error()));
  guard.first_hop = std::move(**vetted);
  guard.max_redirects = 10;
  guard.max_body_bytes = kLegacyFetchMaxBytes;

  auto client = base::HttpClient::create({.request_timeout = std::chrono::seconds(30)});
  if (!client) co_return std::unexpected("Failed to create HTTP client: " + client.error().message);
  auto opening = web::guarded_open(*client, base::HttpRequest::get(url), guard);
  auto opened = co_await std::move(opening);
  auto too_large = [](std::uint64_t size) { return fmt::format("Response too large: {} bytes (max 10MB)", size); };
  if (!opened) {
    const auto& e = opened.error();
    if (e.refused) co_return std::unexpected(e.message);
    if (e.http.kind == base::HttpErrorKind::TooLarge) co_return std::unexpected(too_large(e.http.size));
    co_return std::unexpected("HTTP request failed: " + e.message);
  }
  auto status = opened->status();
  auto reading = opened->read_all();
  auto raw = co_await std::move(reading);
  if (!raw) {
    if (raw.error().kind == base::HttpErrorKind::TooLarge) co_return std::unexpected(too_large(raw.error().size));
    co_return std::unexpected("Failed to read response body: " + raw.error().message);
  }
  std::string body = base::utf8::sanitize(*raw);
  if (body.size() > kLegacyFetchMaxBodyBytes) {
    auto cut = base::utf8::truncate(body, kLegacyFetchMaxBodyBytes);
    body = fmt::format("{}... [truncated, {} total bytes]", cut, body.size());
  }
  auto reason = base::http_reason_phrase(status);
  co_return fmt::format("HTTP {}{}{}\n\n{}", status, reason.empty() ? "" : " ", reason, body);
}

}  // namespace kestovan::runtime::tools
