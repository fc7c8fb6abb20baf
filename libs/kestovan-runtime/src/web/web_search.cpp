#include "kestovan/runtime/web/web_search.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/web/web_cache.hpp"
#include "runtime_log.hpp"
#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

namespace asio = boost::asio;

namespace {

base::HttpClient search_client() {
  if (auto c = base::HttpClient::create({.request_timeout = std::chrono::seconds(15)})) return *c;
  return base::HttpClient();
}

const SearchProviderEntry& entry_for(types::SearchProvider id) {
  for (const auto& e : search_providers())
    if (e.id == id) return e;
  return search_providers().back();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

WebSearchEngine::WebSearchEngine(types::WebConfig config, std::shared_ptr<WebCache> cache,
                                 std::map<std::string, std::string> provider_urls)
    : config_(std::move(config)),
      client_(search_client()),
      cache_(std::move(cache)),
      provider_urls_(std::move(provider_urls)) {}

asio::awaitable<SearchOutcome> WebSearchEngine::search(std::string query, std::size_t max_results) const {
  auto key = fmt::format("search:{}:{}", query, max_results);
  if (cache_) {
    if (auto hit = cache_->get(key)) {
      log()->debug("Search cache hit query={}", query);
      co_return std::move(*hit);
    }
  }
  SearchOutcome outcome;
  if (config_.search_provider == types::SearchProvider::Auto) {
    auto chain = search_auto(query, max_results);
    outcome = co_await std::move(chain);
  } else {
    auto one = search_with(config_.search_provider, query, max_results);
    outcome = co_await std::move(one);
  }
  if (outcome && cache_) cache_->put(std::move(key), *outcome);
  co_return outcome;
}

asio::awaitable<SearchOutcome> WebSearchEngine::search_with(types::SearchProvider provider, std::string query,
                                                            std::size_t max_results) const {
  const auto& entry = entry_for(provider);
  std::string base(entry.default_base);
  if (auto it = provider_urls_.find(std::string(entry.vendor)); it != provider_urls_.end() && !it->second.empty())
    base = url_origin(it->second);
  SearchContext ctx{config_, client_, std::move(base)};
  auto op = entry.search(ctx, query, max_results);
  co_return co_await std::move(op);
}

asio::awaitable<SearchOutcome> WebSearchEngine::search_auto(const std::string& query, std::size_t max_results) const {
  auto providers = search_providers();
  for (const auto& entry : providers.first(providers.size() - 1)) {
    if (!entry.configured(config_)) continue;
    log()->debug("Auto: trying {}", entry.label);
    auto op = search_with(entry.id, query, max_results);
    auto outcome = co_await std::move(op);
    if (outcome) co_return outcome;
    log()->warn("{} failed, falling back: {}", entry.label, outcome.error());
  }
  log()->debug("Auto: falling back to DuckDuckGo");
  auto last = search_with(providers.back().id, query, max_results);
  co_return co_await std::move(last);
}

std::optional<base::SecretText> resolve_api_key(std::string_view env_name) {
  const char* raw = std::getenv(std::string(env_name).c_str());
  if (!raw || !*raw) return std::nullopt;
  base::SecretText key{std::string(raw)};
  if (!base::utf8::is_valid(key.value())) return std::nullopt;
  return key;
}

// ---- shared by the providers ----

asio::awaitable<std::expected<ProviderReply, ProviderFailure>> provider_request(const base::HttpClient& client,
                                                                                base::HttpRequest request,
                                                                                bool read_any_status) {
  if (!request.max_body_bytes) request.max_body_bytes = kMaxSearchPageBytes;
  auto opening = client.open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(
        ProviderFailure{opened.error().kind == base::HttpErrorKind::TooLarge, opened.error().message});
  ProviderReply reply;
  reply.status = opened->status();
  if (!read_any_status && (reply.status < 200 || reply.status > 299)) co_return reply;
  auto reading = opened->read_all();
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(ProviderFailure{true, body.error().message});
  reply.body = std::move(*body);
  co_return reply;
}

std::string status_text(std::uint16_t status) {
  auto reason = base::http_reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      for (unsigned char c : *part) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      if (part == &name) out += '=';
    }
  }
  return out;
}

std::string url_origin(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto path = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, path));
}

// ---- DuckDuckGo's page ----

std::optional<std::string> extract_between(std::string_view text, std::string_view start, std::string_view end) {
  auto s = text.find(start);
  if (s == std::string_view::npos) return std::nullopt;
  s += start.size();
  auto e = text.find(end, s);
  if (e == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(s, e - s));
}

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&nbsp;", " "}, {"&#39;", "'"},
  };
  for (const auto& [entity, with] : kEntities) {
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (;;) {
      auto hit = out.find(entity, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += with;
      pos = hit + entity.size();
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

std::string urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c != '%') {
      bytes += c;
      continue;
    }
    auto taken = text.substr(i + 1, 2);
    std::string_view digits = taken;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool valid = !digits.empty();
    int value = 0;
    for (char d : digits) {
      int h = hex_digit(d);
      if (h < 0) valid = false;
      value = value * 16 + h;
    }
    if (valid) {
      bytes += static_cast<char>(value);
    } else {
      bytes += '%';
      bytes += taken;
    }
    i += taken.size();
  }
  return base::utf8::sanitize(bytes);
}

std::vector<DdgResult> parse_ddg_results(std::string_view page, std::size_t max_results) {
  static constexpr std::string_view kMarker = "class=\"result__a\"";
  std::vector<DdgResult> results;
  auto at = page.find(kMarker);
  while (at != std::string_view::npos) {
    auto start = at + kMarker.size();
    at = page.find(kMarker, start);
    auto piece = page.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (results.size() >= max_results) break;
    if (piece.find("href=") == std::string_view::npos) continue;
    std::string raw = extract_between(piece, "href=\"", "\"").value_or("");
    std::string url = raw;
    if (auto u = raw.find("uddg="); u != std::string::npos) {
      std::string_view value = std::string_view(raw).substr(u + 5);
      value = value.substr(0, value.find("uddg="));
      value = value.substr(0, value.find('&'));
      url = urldecode(value);
    }
    std::string title = strip_html_tags(extract_between(piece, ">", "</a>").value_or(""));
    std::string snippet;
    if (auto s = piece.find("class=\"result__snippet\""); s != std::string_view::npos) {
      auto area = piece.substr(s);
      auto found = extract_between(area, ">", "</a>");
      if (!found) found = extract_between(area, ">", "</");
      if (found) snippet = strip_html_tags(*found);
    }
    if (!title.empty() && !url.empty()) results.push_back({std::move(title), std::move(url), std::move(snippet)});
  }
  return results;
}

std::string format_ddg_results(std::string_view query, const std::vector<DdgResult>& results) {
  std::string out = fmt::format("Search results for '{}':\n\n", query);
  for (std::size_t i = 0; i < results.size(); ++i)
    out += fmt::format("{}. {}\n   URL: {}\n   {}\n\n", i + 1, results[i].title, results[i].url, results[i].snippet);
  return out;
}

}  // namespace kestovan::runtime::web
