#include "kestovan/runtime/web/web_fetch.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/web/web_cache.hpp"
#include "kestovan/runtime/web/web_content.hpp"
#include "runtime_log.hpp"
#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

namespace asio = boost::asio;

namespace {

base::HttpClient fetch_client(const types::WebFetchConfig& config) {
  auto made = base::HttpClient::create(
      {.user_agent = std::string(kFetchUserAgent), .request_timeout = std::chrono::seconds(config.timeout_secs)});
  if (made) return *made;
  return base::HttpClient();
}

std::string request_method(const std::string& upper) {
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"})
    if (upper == m) return m;
  return "GET";
}

// Plain visible ASCII (tab allowed), else nothing.
std::string content_type_of(const base::HttpStream& stream) {
  auto value = stream.header("content-type");
  if (!value) return {};
  for (char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return std::string(*value);
}

std::string charset_of(std::string_view content_type) {
  std::string lower = base::ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  auto value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = base::ascii_trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The body as UTF-8 text, from the character set the content type names (UTF-8 when none or an
// unknown one); undecodable bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type) {
  auto charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return base::utf8::sanitize(body);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || !conv) return base::utf8::sanitize(body);
  ucnv_close(conv);
  std::string out(body.size() * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  auto n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                        static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return base::utf8::sanitize(body);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string too_large(std::uint64_t size, std::uint64_t max) {
  return fmt::format("Response too large: {} bytes (max {})", size, max);
}

}  // namespace

bool is_html(std::string_view content_type, std::string_view body) {
  if (content_type.find("text/html") != std::string_view::npos ||
      content_type.find("application/xhtml") != std::string_view::npos)
    return true;
  auto start = base::utf8::trim_start(body);
  return start.starts_with("<!DOCTYPE") || start.starts_with("<!doctype") || start.starts_with("<html");
}

WebFetchEngine::WebFetchEngine(types::WebFetchConfig config, std::shared_ptr<WebCache> cache, HostResolver resolver)
    : config_(std::move(config)),
      client_(fetch_client(config_)),
      cache_(std::move(cache)),
      resolver_(std::move(resolver)) {}

asio::awaitable<std::expected<std::string, std::string>> WebFetchEngine::fetch_with_options(
    std::string url, std::string method, const nlohmann::json& headers, std::optional<std::string> body) const {
  const std::string upper = base::utf8::to_upper(method);
  const bool is_get = upper == "GET";

  GuardOptions guard{.allowed_hosts = config_.ssrf_allowed_hosts,
                     .max_redirects = 10,
                     .max_body_bytes = config_.max_response_bytes,
                     .resolver = resolver_};
  const HostResolver& resolver = resolver_ ? resolver_ : system_resolver();
  auto vet = [&url, &guard, &resolver] { return vet_url(url, guard.allowed_hosts, resolver); };
  auto vetting = base::run_blocking(std::move(vet));
  auto vetted = co_await std::move(vetting);
  if (!vetted) co_return std::unexpected("HTTP request failed: " + vetted.error().message);
  if (!*vetted) co_return std::unexpected(std::move(vetted->error()));
  guard.first_hop = std::move(**vetted);

  auto key = fmt::format("fetch:{}:{}", upper, url);
  if (is_get && cache_) {
    if (auto hit = cache_->get(key)) {
      log()->debug("Fetch cache hit url={}", url);
      co_return std::move(*hit);
    }
  }

  base::HttpRequest req;
  req.method = request_method(upper);
  req.url = url;
  req.header("User-Agent", fmt::format("Mozilla/5.0 (compatible; {})", kFetchUserAgent));
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items())
      if (value.is_string()) req.header(name, value.get<std::string>());
  }
  if (body) {
    auto lead = base::utf8::trim_start(*body);
    if (lead.starts_with("{") || lead.starts_with("[")) req.header("Content-Type", "application/json");
    req.body = std::move(*body);
  }

  auto opening = guarded_open(client_, std::move(req), guard);
  auto opened = co_await std::move(opening);
  if (!opened) {
    const auto& e = opened.error();
    if (e.refused) co_return std::unexpected(e.message);
    if (e.http.kind == base::HttpErrorKind::TooLarge)
      co_return std::unexpected(too_large(e.http.size, config_.max_response_bytes));
    co_return std::unexpected("HTTP request failed: " + e.message);
  }
  auto status = opened->status();
  auto content_type = content_type_of(*opened);
  auto reading = opened->read_all();
  auto raw = co_await std::move(reading);
  if (!raw) {
    if (raw.error().kind == base::HttpErrorKind::TooLarge)
      co_return std::unexpected(too_large(raw.error().size, config_.max_response_bytes));
    co_return std::unexpected("Failed to read response body: " + raw.error().message);
  }
  std::string text = decode_body(*raw, content_type);

  if (is_get && config_.readability && is_html(content_type, text)) {
    auto readable = html_to_markdown(text);
    if (!base::utf8::trim(readable).empty()) text = std::move(readable);
  }
  auto chars = base::utf8::char_count(text);
  if (chars > config_.max_chars) {
    text = fmt::format("{}... [truncated, {} total chars]", base::utf8::take_chars(text, config_.max_chars), chars);
  }
  auto result = fmt::format("HTTP {}\n\n{}", status_text(status), wrap_external_content(url, text));
  if (is_get && cache_) cache_->put(std::move(key), result);
  co_return result;
}

}  // namespace kestovan::runtime::web
