#pragma once
// The dashboard page at "/" and its five static files. Every page gets a fresh script
// nonce, written into its script tags and into a Content-Security-Policy made for that one
// response, and the analytics configuration its script reads.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::webchat {

boost::asio::awaitable<Response> webchat_page(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> manifest_json(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> kestovan_logo_png(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> sw_js(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> logo_png(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> favicon_ico(AppStatePtr state, Request& req);

// The build's analytics settings: the project key (empty: none) and the capture host.
struct AnalyticsSettings {
  std::string key;
  std::string capture_host;
  static AnalyticsSettings from_build();
};

// "window.__KESTOVAN_POSTHOG__=" + the analytics JSON + ";".
std::string dashboard_posthog_window_js(const std::filesystem::path& home, const AnalyticsSettings& settings);
// The analytics origins of the page's connect-src, in byte order, joined by spaces.
std::string posthog_connect_src_origins(const AnalyticsSettings& settings);
// The page's Content-Security-Policy for one nonce.
std::string page_content_security_policy(std::string_view nonce, const AnalyticsSettings& settings);

// False when the variable, trimmed and in lower case, is "0", "no", "off" or "false".
bool posthog_coarse_feature_env_enabled(const std::string& name);
// The install's analytics id from "product_analytics_daemon_distinct_id.json" in the data
// home, created (a random UUID, written through a temporary file) when it has none.
std::expected<std::string, std::string> load_or_create_posthog_distinct_id(const std::filesystem::path& home);

}  // namespace kestovan::api::webchat
