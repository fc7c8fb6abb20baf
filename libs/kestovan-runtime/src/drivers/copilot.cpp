#include "kestovan/runtime/drivers/copilot.hpp"

#include <limits>

#include "drivers/driver_common.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

using detail::Json;

namespace {

constexpr std::chrono::seconds kRefreshMargin{300};

}  // namespace

std::optional<CachedToken> CopilotTokenCache::get() const {
  std::lock_guard lock(mu_);
  if (token_ && std::chrono::steady_clock::now() + kRefreshMargin < token_->expires_at) return token_;
  return std::nullopt;
}

void CopilotTokenCache::set(CachedToken token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::pair<std::string, std::optional<std::string>> parse_copilot_token(std::string_view token) {
  std::optional<std::string> proxy;
  std::size_t pos = 0;
  for (;;) {
    auto semi = token.find(';', pos);
    auto field =
        base::utf8::trim(token.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (field.starts_with("proxy-ep=")) proxy = std::string(field.substr(9));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return {std::string(token), proxy};
}

boost::asio::awaitable<std::expected<CachedToken, std::string>> exchange_copilot_token(
    const std::string& github_token, const std::string& github_api_base, const std::string& default_api_base) {
  base::HttpClientOptions opts;
  opts.request_timeout = std::chrono::seconds(10);
  opts.connect_timeout = std::chrono::seconds(10);
  auto client = base::HttpClient::create(opts);
  if (!client) co_return std::unexpected("Failed to build HTTP client: " + client.error().message);
  log()->debug("Exchanging GitHub token for Copilot API token");
  base::HttpRequest req = base::HttpRequest::get(github_api_base + "/copilot_internal/v2/token");
  req.headers = {{"Authorization", "token " + github_token, true},
                 {"Accept", "application/json", false},
                 {"User-Agent", "Kestovan/1.0", false}};
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return std::unexpected("Copilot token exchange failed: " + resp.error().message);
  if (!resp->is_success()) {
    std::string reason(base::http_reason_phrase(resp->status));
    co_return std::unexpected("Copilot token exchange returned " + std::to_string(resp->status) +
                              (reason.empty() ? "" : " " + reason) + ": " + base::utf8::sanitize(resp->body));
  }
  if (auto deep = detail::check_json_depth(resp->body, "Copilot token response"))
    co_return std::unexpected("Failed to parse Copilot token response: " + deep->message);
  Json body;
  try {
    body = Json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected("Failed to parse Copilot token response: " + detail::describe_json_error(e, resp->body));
  }
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
    co_return std::unexpected(std::string("Missing 'token' field in Copilot response"));
  std::string token = body["token"].get<std::string>();
  std::int64_t expires_at = 0;
  if (auto e = body.find("expires_at"); e != body.end() && e->is_number_integer()) {
    if (e->is_number_unsigned()) {
      auto u = e->get<std::uint64_t>();
      expires_at =
          u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    } else {
      expires_at = e->get<std::int64_t>();
    }
  }
  auto [raw, proxy] = parse_copilot_token(token);
  std::string base = proxy ? *proxy : default_api_base;
  if (proxy && !base.starts_with("https://")) {
    log()->warn("Copilot proxy-ep is not HTTPS, using default url={}", base);
    base = default_api_base;
  }
  auto now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now_secs < 0) now_secs = 0;
  std::int64_t lifetime = expires_at - static_cast<std::int64_t>(now_secs);
  if (lifetime <= 60) lifetime = 60;
  co_return CachedToken{SecretText(std::move(token)), std::move(base),
                        std::chrono::steady_clock::now() + std::chrono::seconds(lifetime)};
}

CopilotDriver::CopilotDriver(std::string github_token) : github_token_(std::move(github_token)) {}

boost::asio::awaitable<std::expected<CachedToken, llm::LlmError>> CopilotDriver::ensure_token() {
  if (auto cached = cache_->get()) co_return std::move(*cached);
  log()->debug("Copilot token expired or missing, exchanging...");
  auto fresh = co_await exchange_copilot_token(github_token_.value(), github_api_base_, default_api_base_);
  if (!fresh) co_return std::unexpected(detail::api_error(401, "Copilot token exchange failed: " + fresh.error()));
  cache_->set(*fresh);
  co_return std::move(*fresh);
}

OpenAIDriver CopilotDriver::make_inner_driver(const CachedToken& token) const {
  std::string base = token.base_url.empty() ? default_api_base_ : token.base_url;
  return OpenAIDriver(token.token.value(), std::move(base), default_openai_http_client())
      .with_extra_headers({{"Editor-Version", "vscode/1.96.0"},
                           {"Editor-Plugin-Version", "copilot/1.250.0"},
                           {"Copilot-Integration-Id", "vscode-chat"}});
}

boost::asio::awaitable<llm::LlmResult> CopilotDriver::complete(const llm::CompletionRequest& request) {
  auto token = co_await ensure_token();
  if (!token) co_return std::unexpected(token.error());
  auto inner = make_inner_driver(*token);
  co_return co_await inner.complete(std::move(request));
}

boost::asio::awaitable<llm::LlmResult> CopilotDriver::stream(const llm::CompletionRequest& request,
                                                             llm::StreamSender tx) {
  auto token = co_await ensure_token();
  if (!token) co_return std::unexpected(token.error());
  auto inner = make_inner_driver(*token);
  co_return co_await inner.stream(std::move(request), std::move(tx));
}

}  // namespace kestovan::runtime::drivers
