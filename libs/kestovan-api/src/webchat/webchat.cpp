#include "webchat/webchat.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/api/webchat/dashboard_assets.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "webchat/embedded_assets.hpp"

namespace kestovan::api::webchat {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFontStyles = "https://fonts.googleapis.com";
constexpr std::string_view kFontFiles = "https://fonts.gstatic.com";
constexpr std::string_view kPosthogOrigins[] = {"https://us.i.posthog.com", "https://eu.i.posthog.com",
                                                "https://us-assets.i.posthog.com", "https://eu-assets.i.posthog.com",
                                                "https://us.posthog.com"};
constexpr std::string_view kDistinctIdFile = "product_analytics_daemon_distinct_id.json";
constexpr std::string_view kImmutable = "public, max-age=86400, immutable";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

Response asset(std::string body, std::string_view content_type, std::string_view cache_control) {
  Response r;
  r.headers.add("content-type", std::string(content_type));
  r.headers.add("cache-control", std::string(cache_control));
  r.body = std::move(body);
  return r;
}

DashboardSource source_of(const AppState& state) {
  return state.dashboard->resolve_dashboard_source(state.kernel->config()->home_dir);
}

}  // namespace

AnalyticsSettings AnalyticsSettings::from_build() {
  return {std::string(base::utf8::trim(KESTOVAN_POSTHOG_KEY)), KESTOVAN_POSTHOG_HOST};
}

bool posthog_coarse_feature_env_enabled(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw || !base::utf8::is_valid(raw)) return true;
  auto v = base::utf8::to_lower(base::utf8::trim(raw));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::expected<std::string, std::string> load_or_create_posthog_distinct_id(const fs::path& home) {
  auto path = home / kDistinctIdFile;
  if (auto text = base::read_file(path)) {
    try {
      auto j = nlohmann::json::parse(*text);
      if (j.is_object() && j.contains("distinct_id") && j["distinct_id"].is_string()) {
        auto id = std::string(base::utf8::trim(j["distinct_id"].get<std::string>()));
        if (!id.empty()) return id;
      }
    } catch (const nlohmann::json::exception&) {
    }
  }
  auto id = base::Uuid::v4().to_string();
  std::error_code ec;
  fs::create_directories(home, ec);
  // Written to "<name>.tmp" ("....json.tmp") and renamed over the file.
  auto written = base::write_file_atomic(path, base::compact_json(nlohmann::json{{"distinct_id", id}}));
  if (!written) return std::unexpected(written.error().message());
  return id;
}

std::string dashboard_posthog_window_js(const fs::path& home, const AnalyticsSettings& settings) {
  std::string json = R"({"configured":false})";
  auto key = base::utf8::trim(settings.key);
  if (!key.empty()) {
    std::string host(base::utf8::trim(settings.capture_host));
    while (host.ends_with('/')) host.pop_back();
    auto id = load_or_create_posthog_distinct_id(home);
    nlohmann::json j = {
        {"apiKey", std::string(key)}, {"api_host", host}, {"configured", true}, {"distinct_id", id ? *id : ""}};
    json = base::compact_json(j);
  }
  return "window.__KESTOVAN_POSTHOG__=" + json + ";";
}

std::string posthog_connect_src_origins(const AnalyticsSettings& settings) {
  std::set<std::string> origins(std::begin(kPosthogOrigins), std::end(kPosthogOrigins));
  auto host = base::utf8::trim(settings.capture_host);
  std::string_view scheme;
  if (host.starts_with("https://")) {
    scheme = "https";
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    scheme = "http";
    host.remove_prefix(7);
  }
  if (!scheme.empty()) {
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.find('?'));
    if (!host.empty()) origins.insert(std::string(scheme) + "://" + std::string(host));
  }
  std::string out;
  for (const auto& o : origins) {
    if (!out.empty()) out += ' ';
    out += o;
  }
  return out;
}

std::string page_content_security_policy(std::string_view nonce, const AnalyticsSettings& settings) {
  std::string csp = "default-src 'self'; script-src 'self' 'nonce-";
  csp += nonce;
  csp += "' 'unsafe-eval'; style-src 'self' 'unsafe-inline' ";
  csp += kFontStyles;
  csp += ' ';
  csp += kFontFiles;
  csp +=
      "; img-src 'self' data: blob:; connect-src 'self' ws://localhost:* ws://127.0.0.1:* wss://localhost:* "
      "wss://127.0.0.1:* ";
  csp += posthog_connect_src_origins(settings);
  csp += "; font-src 'self' ";
  csp += kFontFiles;
  csp += "; media-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'";
  return csp;
}

asio::awaitable<Response> webchat_page(AppStatePtr state, Request&) {
  auto nonce = base::Uuid::v4().to_string();
  auto home = state->kernel->config()->home_dir;
  auto settings = AnalyticsSettings::from_build();
  std::string script = dashboard_posthog_window_js(home, settings);
  script += posthog_coarse_feature_env_enabled("KESTOVAN_SERVER_PRODUCT_DAILY_POSTHOG")
                ? "window.__KESTOVAN_SERVER_PRODUCT_TELEMETRY__=true;\n"
                : "window.__KESTOVAN_SERVER_PRODUCT_TELEMETRY__=false;\n";
  auto source = state->dashboard->resolve_dashboard_source(home);
  std::string page = state->dashboard->assemble_html(source);
  replace_all(page, kNoncePlaceholder, nonce);
  replace_all(page, kPosthogConfigPlaceholder, script);

  Response r;
  r.headers.add("content-type", "text/html; charset=utf-8");
  r.headers.add("content-security-policy", page_content_security_policy(nonce, settings));
  r.headers.add("cache-control", "no-store");
  r.headers.add("x-kestovan-dashboard-source", std::string(source.label()));
  r.body = std::move(page);
  co_return r;
}

asio::awaitable<Response> manifest_json(AppStatePtr state, Request&) {
  co_return asset(state->dashboard->read_text(source_of(*state), "manifest.json", embedded_manifest_json()),
                  "application/manifest+json", kImmutable);
}

asio::awaitable<Response> kestovan_logo_png(AppStatePtr state, Request&) {
  co_return asset(
      state->dashboard->read_bytes(source_of(*state), "assets/kestovan-logo.png", embedded_kestovan_logo_png()),
      "image/png", kImmutable);
}

asio::awaitable<Response> sw_js(AppStatePtr state, Request&) {
  co_return asset(state->dashboard->read_text(source_of(*state), "sw.js", embedded_sw_js()), "application/javascript",
                  "no-cache");
}

asio::awaitable<Response> logo_png(AppStatePtr state, Request&) {
  co_return asset(state->dashboard->read_bytes(source_of(*state), "logo.png", embedded_logo_png()), "image/png",
                  kImmutable);
}

asio::awaitable<Response> favicon_ico(AppStatePtr state, Request&) {
  co_return asset(state->dashboard->read_bytes(source_of(*state), "favicon.ico", embedded_favicon_ico()),
                  "image/x-icon", kImmutable);
}

}  // namespace kestovan::api::webchat
