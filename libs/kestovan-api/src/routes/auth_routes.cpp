#include "routes/auth_routes.hpp"

#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "middleware/auth.hpp"
#include "server/json_body.hpp"
#include "session_auth/session_auth.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLoginPath = "/api/auth/login";

std::string string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

asio::awaitable<Response> auth_login(AppStatePtr state, Request& req) {
  auto request_id = req.request_id_or();
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto config = state->kernel->config();
  const auto& auth = config->auth;
  if (!auth.enabled)
    co_return api_json_error(404, request_id, kLoginPath, "Auth not enabled",
                             "Dashboard username/password auth is disabled in config.");

  auto username = string_member(*body, "username");
  auto password = string_member(*body, "password");
  bool ok = false;
  if (base::constant_time_equals(username, auth.username)) {
    // Named, not written inside the co_await (see the liveness probe).
    auto verify_fn = [hash = auth.password_hash, password = std::move(password)] {
      return verify_password(hash, password);
    };
    auto verified = co_await base::run_blocking(std::move(verify_fn));
    ok = verified && *verified;
  }
  if (!ok) {
    state->kernel->audit("system", AuditAction::AuthAttempt, "dashboard login failed", "username: " + username);
    co_return api_json_error(401, request_id, kLoginPath, "Invalid credentials", "Username or password did not match.");
  }

  auto token = create_session_token(username, session_signing_secret(*config), auth.session_ttl_hours);
  state->kernel->audit("system", AuditAction::AuthAttempt, "dashboard login success", "username: " + username);
  nlohmann::json reply = {{"status", "ok"}, {"token", token}, {"username", username}};
  auto res = Response::json(200, base::compact_json(reply));
  res.headers.add("set-cookie", session_cookie(token, auth.session_ttl_hours));
  co_return res;
}

asio::awaitable<Response> auth_logout(AppStatePtr, Request&) {
  auto res = Response::json(200, R"({"status":"ok"})");
  res.headers.add("set-cookie", std::string(kClearedSessionCookie));
  co_return res;
}

asio::awaitable<Response> auth_check(AppStatePtr state, Request& req) {
  auto config = state->kernel->config();
  if (!config->auth.enabled) {
    // With a key set, only a client that presents it is signed in.
    if (base::utf8::trim(config->api_key).empty())
      co_return Response::json(200, R"({"authenticated":true,"mode":"none"})");
    co_return Response::json(200, request_carries_api_key(config->api_key, req)
                                      ? R"({"authenticated":true,"mode":"api_key"})"
                                      : R"({"authenticated":false,"mode":"api_key"})");
  }
  std::optional<std::string> user;
  if (auto cookie = extract_session_cookie(req.headers))
    user = verify_session_token(*cookie, session_signing_secret(*config));
  if (!user) co_return Response::json(200, R"({"authenticated":false,"mode":"session"})");
  nlohmann::json reply = {{"authenticated", true}, {"mode", "session"}, {"username", *user}};
  co_return Response::json(200, base::compact_json(reply));
}

}  // namespace kestovan::api::routes
