#include "middleware/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <span>

#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "session_auth/session_auth.hpp"

namespace kestovan::api {

namespace {

bool is_one_of(std::string_view s, std::span<const std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

// The id after "/api/schedules/" contains no "/" (empty allowed when `allow_empty`).
bool schedule_id_ok(std::string_view id, bool allow_empty) {
  return (allow_empty || !id.empty()) && id.find('/') == std::string_view::npos;
}

bool loopback_exempt(std::string_view method, std::string_view path) {
  static constexpr std::string_view kSchedules = "/api/schedules/";
  if (path == "/api/shutdown") return true;
  if (method == "POST") {
    static constexpr std::array<std::string_view, 3> kPost = {"/api/support/diagnostics", "/api/schedules",
                                                              "/api/dashboard/sideload-reload-ack"};
    if (is_one_of(path, kPost)) return true;
    if (path.starts_with(kSchedules) && path.ends_with("/run") && path.size() >= kSchedules.size() + 4) {
      auto id = path.substr(kSchedules.size(), path.size() - kSchedules.size() - 4);
      if (schedule_id_ok(id, false)) return true;
    }
  }
  if ((method == "PUT" || method == "DELETE") && path.starts_with(kSchedules) &&
      schedule_id_ok(path.substr(kSchedules.size()), true))
    return true;
  if (method == "GET") {
    static constexpr std::array<std::string_view, 5> kGet = {"/api/support/diagnostics/download",
                                                             "/api/kestovan-home/download", "/api/logs/stream",
                                                             "/api/logs/daemon/stream", "/api/events/stream"};
    if (is_one_of(path, kGet)) return true;
  }
  return false;
}

bool public_any_method(std::string_view path) {
  static constexpr std::array<std::string_view, 13> kExact = {"/",
                                                              "/assets/kestovan-logo.png",
                                                              "/logo.png",
                                                              "/favicon.ico",
                                                              "/api/health",
                                                              "/api/health/detail",
                                                              "/api/status",
                                                              "/api/version",
                                                              "/api/version/github-latest",
                                                              "/api/product-notifications",
                                                              "/api/plix/runtime-version",
                                                              "/api/auth/login",
                                                              "/api/auth/logout"};
  return is_one_of(path, kExact) || path.starts_with("/api/providers/github-copilot/oauth/");
}

// GET reads that peers on other machines may make: the agent card and the A2A routes.
bool public_a2a_read(std::string_view path) { return path == "/.well-known/agent.json" || path.starts_with("/a2a/"); }

bool public_get_read(std::string_view path) {
  static constexpr std::array<std::string_view, 29> kExact = {"/api/agents",
                                                              "/api/profiles",
                                                              "/api/config",
                                                              "/api/config/schema",
                                                              "/api/models",
                                                              "/api/models/aliases",
                                                              "/api/providers",
                                                              "/api/budget",
                                                              "/api/budget/agents",
                                                              "/api/network/status",
                                                              "/api/system/network-hints",
                                                              "/api/system/daemon-resources",
                                                              "/api/system/mcp-host-readiness",
                                                              "/api/system/editor-bridge-setup",
                                                              "/api/a2a/agents",
                                                              "/api/approvals",
                                                              "/api/channels",
                                                              "/api/hands",
                                                              "/api/skills",
                                                              "/api/sessions",
                                                              "/api/integrations",
                                                              "/api/integrations/available",
                                                              "/api/integrations/health",
                                                              "/api/workflows",
                                                              "/api/schedules",
                                                              "/api/auth/check",
                                                              "/api/secrets/catalog",
                                                              "/api/secrets/dependencies",
                                                              "/api/dashboard/sideload-status"};
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "/api/budget/agents/", "/api/approvals/", "/api/hands/", "/api/cron/", "/api/uploads/", "/api/plix/library"};
  if (is_one_of(path, kExact)) return true;
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return path.starts_with(p); });
}

std::optional<std::string_view> header_credential(const Request& req) {
  if (const std::string* auth = req.headers.find("authorization");
      auth && header_value_readable(*auth) && auth->starts_with("Bearer "))
    return std::string_view(*auth).substr(7);
  if (const std::string* key = req.headers.find("x-api-key"); key && header_value_readable(*key))
    return std::string_view(*key);
  return std::nullopt;
}

std::optional<std::string_view> query_credential(const Request& req) {
  auto query = req.query();
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    if (piece.starts_with("token=")) return piece.substr(6);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// Whether the client tried to send a key, whether or not it reads as one.
bool credential_attempted(const Request& req) {
  if (const std::string* auth = req.headers.find("authorization")) {
    auto value = base::ascii_trim(*auth);
    if (value.size() > 6 && base::ascii_iequals(value.substr(0, 6), "bearer") &&
        !base::ascii_trim(value.substr(6)).empty())
      return true;
  }
  if (header_credential(req) || req.headers.contains("x-api-key")) return true;
  if (auto query = req.query()) {
    std::string_view rest = *query;
    for (;;) {
      auto amp = rest.find('&');
      if (rest.substr(0, amp).starts_with("token=")) return true;
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return false;
}

// The host part of a "Host" value and its port (none when absent); nothing when malformed.
std::optional<std::pair<std::string_view, std::optional<std::uint16_t>>> split_host(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::optional<std::uint16_t> number;
  if (value.size() > host.size()) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(ch - '0');
    }
    if (n > 65535) return std::nullopt;
    number = static_cast<std::uint16_t>(n);
  }
  return std::pair{host, number};
}

bool is_upgrade(const Request& req) {
  const std::string* up = req.headers.find("upgrade");
  return up && base::ascii_iequals(base::ascii_trim(*up), "websocket");
}

}  // namespace

bool host_allowed(const AuthState& state, const Request& req) {
  const std::string* value = nullptr;
  for (const auto& e : req.headers.entries()) {
    if (!base::ascii_iequals(e.name, "host")) continue;
    if (value) return false;  // more than one
    value = &e.value;
  }
  if (!value) return false;
  auto parts = split_host(base::ascii_trim(*value));
  if (!parts) return false;
  auto [host, port] = *parts;
  // The port does not matter for these: a page can only send such a Host from a loopback
  // origin, and a forwarded port (ssh, containers) shows the client's side of it.
  if (base::ascii_iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]") return true;
  std::string_view literal = host;
  if (literal.starts_with('[') && literal.ends_with(']')) literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(literal), ec);
  if (ec || ip.is_unspecified() || ip != state.listen_addr.ip) return false;
  return port.value_or(80) == state.listen_addr.port;
}

Response forbidden_host_reply(const AuthState& state, const Request& req) {
  auto request_id = req.request_id ? *req.request_id : base::Uuid::v4().to_string();
  const std::string* host = req.headers.find("host");
  auto res = Response::json(
      403,
      api_error_body(request_id, req.path(), "Host not allowed",
                     host ? fmt::format("This server answers only requests addressed to localhost, 127.0.0.1, [::1] or "
                                        "{}; the request was addressed to {}.",
                                        state.listen_addr.to_string(), base::utf8::debug_quoted(*host))
                          : fmt::format("This server answers only requests addressed to localhost, 127.0.0.1, [::1] or "
                                        "{}; the request named no single host.",
                                        state.listen_addr.to_string()),
                     fmt::format("Open the API as http://127.0.0.1:{}/ or http://localhost:{}/.",
                                 state.listen_addr.port, state.listen_addr.port)));
  res.headers.add("x-request-id", request_id);
  return res;
}

bool request_carries_api_key(std::string_view key, const Request& req) {
  key = base::utf8::trim(key);
  if (key.empty()) return false;
  auto from_header = header_credential(req);
  auto from_query = query_credential(req);
  bool header_ok = from_header && base::constant_time_equals(*from_header, key);
  bool query_ok = from_query && base::constant_time_equals(*from_query, key);
  return header_ok || query_ok;
}

bool connect_info_is_loopback(const Request& req) {
  if (!req.peer) return false;
  const auto& ip = req.peer->ip;
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

AuthDecision decide_auth(const AuthState& state, const Request& req) {
  const std::string_view method = req.method;
  const std::string_view path = req.path();

  if (const std::string* origin = req.headers.find("origin")) {
    bool changes_state = method != "GET" && method != "HEAD";
    if ((changes_state || is_upgrade(req)) &&
        std::find(state.allowed_origins.begin(), state.allowed_origins.end(), *origin) == state.allowed_origins.end())
      return {AuthVerdict::ForbiddenOrigin, false};
  }

  const bool loopback = connect_info_is_loopback(req);
  if (loopback && loopback_exempt(method, path)) return {AuthVerdict::Admit, false};

  auto key = base::utf8::trim(state.api_key);
  const bool open_mode = key.empty() && !state.auth_enabled;
  if (public_any_method(path)) return {AuthVerdict::Admit, false};
  if (method == "GET" && (public_a2a_read(path) || (loopback && public_get_read(path))))
    return {AuthVerdict::Admit, false};

  const bool present = credential_attempted(req);
  if (open_mode) return {loopback ? AuthVerdict::Admit : AuthVerdict::Unauthorized, present};

  auto from_header = header_credential(req);
  auto from_query = query_credential(req);
  if (!key.empty()) {
    // Both are compared, so the time taken does not tell which one was sent.
    bool header_ok = from_header && base::constant_time_equals(*from_header, key);
    bool query_ok = from_query && base::constant_time_equals(*from_query, key);
    if (header_ok || query_ok) return {AuthVerdict::Admit, present};
  }

  if (state.auth_enabled) {
    if (auto cookie = extract_session_cookie(req.headers);
        cookie && verify_session_token(*cookie, state.session_secret))
      return {AuthVerdict::Admit, present};
  }
  return {AuthVerdict::Unauthorized, present};
}

Response unauthorized_reply(const Request& req, bool credential_present) {
  auto request_id = req.request_id ? *req.request_id : base::Uuid::v4().to_string();
  Response res;
  res.status = 401;
  res.headers.add("www-authenticate", "Bearer");
  res.headers.add("x-request-id", request_id);
  static constexpr std::string_view kHint =
      "Open Settings \xe2\x86\x92 Security and set your API key, or sign in with dashboard login.";
  res.body = credential_present
                 ? api_error_body(request_id, req.path(), "Invalid API key",
                                  "Authentication failed for this request (API key mismatch).", kHint)
                 : api_error_body(request_id, req.path(), "Missing Authorization: Bearer <api_key> header",
                                  "No Bearer token was provided for a protected endpoint.", kHint);
  return res;
}

Response forbidden_origin_reply(const Request& req) {
  auto request_id = req.request_id ? *req.request_id : base::Uuid::v4().to_string();
  auto res = Response::json(
      403, api_error_body(request_id, req.path(), "Origin not allowed",
                          "Requests that change state are accepted only from the dashboard's own origins.",
                          "Call the API from the dashboard, or from a client that sends no Origin header."));
  res.headers.add("x-request-id", request_id);
  return res;
}

}  // namespace kestovan::api
