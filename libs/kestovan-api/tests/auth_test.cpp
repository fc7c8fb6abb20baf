// Access control: the decision as a table over method, path, client address and
// credential; then every route of the table over loopback sockets without, with wrong and
// with the right credentials; clients that are not loopback; foreign origins; and a
// dashboard login against a real Argon2id hash.

#include "middleware/auth.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <set>

#include "api_fixture.hpp"
#include "kestovan/base/utf8.hpp"
#include "server/route_table.hpp"
#include "session_auth/session_auth.hpp"
#include "support/log_capture.hpp"

namespace kestovan::api {
namespace {

using test::HttpClient;
namespace ip = boost::asio::ip;

Request make_request(std::string method, std::string target, std::optional<std::string> peer,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (peer) r.peer = SocketAddress{ip::make_address(*peer), 40000};
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

struct DecisionCase {
  std::string key;
  bool login;
  std::string method;
  std::string target;
  std::optional<std::string> peer;
  std::vector<std::pair<std::string, std::string>> headers;
  AuthVerdict verdict;
  bool credential_present = false;
};

constexpr auto kAdmit = AuthVerdict::Admit;
constexpr auto kDeny = AuthVerdict::Unauthorized;
constexpr auto kForbidden = AuthVerdict::ForbiddenOrigin;
const std::string kLo = "127.0.0.1";
const std::string kLan = "192.168.1.5";
const std::string kMapped = "::ffff:127.0.0.1";

TEST(AuthDecision, PublicPathsExemptionsOpenModeAndCredentialsAsOneTable) {
  const std::vector<DecisionCase> cases = {
      // Open mode: loopback clients only.
      {"", false, "POST", "/api/shutdown", kLo, {}, kAdmit},
      {"", false, "DELETE", "/api/agents/x", kLo, {}, kAdmit},
      {"", false, "DELETE", "/api/agents/x", kLan, {}, kDeny},
      {"", false, "POST", "/api/shutdown", kLan, {}, kDeny},
      {"", false, "GET", "/api/agents", kLan, {}, kDeny},
      {"", false, "GET", "/api/health", kLan, {}, kAdmit},
      {"", false, "GET", "/api/status", std::nullopt, {}, kAdmit},
      {"", false, "GET", "/api/commands", std::nullopt, {}, kDeny},
      {"  ", false, "GET", "/api/commands", kLo, {}, kAdmit},  // a blank key is no key
      // Loopback-only exemptions with a key.
      {"K", false, "POST", "/api/shutdown", kLo, {}, kAdmit},
      {"K", false, "GET", "/api/shutdown", kLo, {}, kAdmit},
      {"K", false, "POST", "/api/shutdown", kLan, {}, kDeny},
      {"K", false, "POST", "/api/shutdown", "127.8.9.10", {}, kAdmit},
      {"K", false, "POST", "/api/shutdown", "::1", {}, kAdmit},
      {"K", false, "POST", "/api/shutdown", kMapped, {}, kDeny},
      {"K", false, "POST", "/api/shutdown", std::nullopt, {}, kDeny},
      {"K", false, "PUT", "/api/schedules/abc", kLo, {}, kAdmit},
      {"K", false, "PUT", "/api/schedules/", kLo, {}, kAdmit},
      {"K", false, "PUT", "/api/schedules/a/b", kLo, {}, kDeny},
      {"K", false, "DELETE", "/api/schedules/abc", kLo, {}, kAdmit},
      {"K", false, "POST", "/api/schedules/abc/run", kLo, {}, kAdmit},
      {"K", false, "POST", "/api/schedules//run", kLo, {}, kDeny},
      {"K", false, "POST", "/api/schedules/a/b/run", kLo, {}, kDeny},
      {"K", false, "POST", "/api/schedules/", kLo, {}, kDeny},
      {"K", false, "POST", "/api/schedules", kLo, {}, kAdmit},
      {"K", false, "GET", "/api/events/stream", kLo, {}, kAdmit},
      {"K", false, "GET", "/api/events/stream", kLan, {}, kDeny},
      {"K", false, "POST", "/api/dashboard/sideload-reload-ack", kLo, {}, kAdmit},
      {"K", false, "GET", "/api/kestovan-home/download", kLo, {}, kAdmit},
      {"K", false, "POST", "/api/kestovan-home/download", kLo, {}, kDeny},
      // Public paths.
      {"K", false, "GET", "/api/agents", kLo, {}, kAdmit},
      {"K", false, "GET", "/api/agents", kLan, {}, kDeny},  // GET-only reads: loopback only
      {"K", false, "POST", "/api/agents", kLo, {}, kDeny},
      {"K", false, "HEAD", "/api/agents", kLo, {}, kDeny},
      {"K", false, "GET", "/a2a/agents", kLan, {}, kAdmit},
      {"K", false, "GET", "/.well-known/agent.json", kLan, {}, kAdmit},
      {"K", false, "POST", "/a2a/tasks/send", kLo, {}, kDeny},
      {"K", false, "GET", "/a2a", kLo, {}, kDeny},
      {"K", false, "GET", "/api/plix/libraryX", kLo, {}, kAdmit},
      {"K", false, "GET", "/api/health/", kLo, {}, kDeny},
      {"K", false, "GET", "/api/%68ealth", kLo, {}, kDeny},
      {"K", false, "GET", "/api/health?token=x", kLan, {}, kAdmit},
      {"K", false, "DELETE", "/api/health", kLan, {}, kAdmit},
      {"K", false, "DELETE", "/api/providers/github-copilot/oauth/poll/1", kLan, {}, kAdmit},
      {"K", false, "GET", "/api/providers/github-copilot/oauth", kLo, {}, kDeny},
      {"K", false, "GET", "/api/hands/active", kLo, {}, kAdmit},
      {"K", false, "GET", "/api/uploads/f1", kLo, {}, kAdmit},
      {"K", false, "GET", "/", kLan, {}, kAdmit},
      // Credentials.
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "Bearer K"}}, kAdmit, true},
      // A key sent in another form is still a key that was sent: the "Invalid API key" texts.
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "bearer K"}}, kDeny, true},
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "Bearer w\xc3\xa9"}}, kDeny, true},
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "Basic abc"}}, kDeny, false},
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "Bearer "}}, kDeny, true},
      {"", false, "GET", "/api/commands", kLan, {{"Authorization", "Bearer wrong"}}, kDeny, true},
      {"", false, "GET", "/api/commands", kLan, {}, kDeny, false},
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "bearer K"}, {"x-api-key", "K"}}, kAdmit, true},
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "Basic abc"}, {"x-api-key", "K"}}, kAdmit, true},
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "Bearer  K"}}, kDeny, true},
      {"K", false, "GET", "/api/commands", kLan, {{"x-api-key", "wrong"}}, kDeny, true},
      {"K", false, "GET", "/api/commands", kLan, {{"x-api-key", "KK"}}, kDeny, true},
      {"K", false, "GET", "/api/commands?x=1&token=K", kLan, {}, kAdmit, true},
      {"K", false, "GET", "/api/commands?token=wrong&token=K", kLan, {}, kDeny, true},
      {"K", false, "GET", "/api/commands?token=%4B", kLan, {}, kDeny, true},
      {"K", false, "GET", "/api/commands?tokens=K", kLan, {}, kDeny, false},
      {"K", false, "GET", "/api/commands", kLan, {{"Authorization", "Bearer wrong"}}, kDeny, true},
      {"K", false, "GET", "/api/commands", kLo, {}, kDeny, false},
      // Dashboard login on and no key: only the cookie admits.
      {"", true, "GET", "/api/commands", kLo, {{"x-api-key", ""}}, kDeny, true},
      {"", true, "GET", "/api/commands?token=", kLo, {}, kDeny, true},
      {"", true, "GET", "/api/commands", kLo, {}, kDeny, false},
      // Origins outside the CORS list may read but not change state or upgrade.
      {"", false, "POST", "/api/shutdown", kLo, {{"Origin", "http://evil.example"}}, kForbidden},
      {"", false, "POST", "/api/shutdown", kLo, {{"Origin", "null"}}, kForbidden},
      {"K", false, "DELETE", "/api/agents/x", kLo, {{"Origin", "http://evil.example"}, {"x-api-key", "K"}}, kForbidden},
      {"", false, "GET", "/api/health", kLo, {{"Origin", "http://evil.example"}}, kAdmit},
      {"",
       false,
       "GET",
       "/api/agents/x/ws",
       kLo,
       {{"Origin", "http://evil.example"}, {"Upgrade", "websocket"}},
       kForbidden},
      {"", false, "POST", "/api/shutdown", kLo, {{"Origin", "http://127.0.0.1:50051"}}, kAdmit},
      {"", false, "POST", "/api/shutdown", kLo, {{"Origin", "http://LOCALHOST:50051"}}, kForbidden},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " from " + tc.peer.value_or("-") + " key=" + tc.key);
    AuthState state{std::string(base::utf8::trim(tc.key)), "secret", tc.login, {}};
    state.allowed_origins = {"http://127.0.0.1:50051", "http://localhost:50051"};
    auto d = decide_auth(state, make_request(tc.method, tc.target, tc.peer, tc.headers));
    EXPECT_EQ(d.verdict, tc.verdict);
    if (tc.verdict == kDeny) {
      EXPECT_EQ(d.credential_present, tc.credential_present);
    }
  }
}

TEST(AuthDecision, ASessionCookieAdmitsOnlyWhileDashboardLoginIsOn) {
  auto token = create_session_token("admin", "sess", 1);
  std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", "duskwell_session=" + token},
                                                              {"x-api-key", "wrong"}};
  AuthState on{"K", "sess", true, {}};
  EXPECT_EQ(decide_auth(on, make_request("GET", "/api/commands", kLan, headers)).verdict, kAdmit);
  AuthState off{"K", "sess", false, {}};
  auto d = decide_auth(off, make_request("GET", "/api/commands", kLan, headers));
  EXPECT_EQ(d.verdict, kDeny);
  EXPECT_TRUE(d.credential_present);
  // A bad cookie alone is no credential: the "Missing Authorization" texts.
  auto bad = decide_auth(on, make_request("GET", "/api/commands", kLo, {{"Cookie", "duskwell_session=junk"}}));
  EXPECT_EQ(bad.verdict, kDeny);
  EXPECT_FALSE(bad.credential_present);
}

// The open (method, path) pairs for a loopback client with a key, written out here apart from
// the middleware's own lists.
bool open_to_loopback(std::string_view method, std::string_view path) {
  static const std::set<std::string_view> any = {"/",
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
                                                 "/api/auth/logout",
                                                 "/api/shutdown"};
  static const std::set<std::string_view> get = {"/.well-known/agent.json",
                                                 "/api/agents",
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
                                                 "/api/dashboard/sideload-status",
                                                 "/api/support/diagnostics/download",
                                                 "/api/kestovan-home/download",
                                                 "/api/logs/stream",
                                                 "/api/logs/daemon/stream",
                                                 "/api/events/stream"};
  static const std::vector<std::string_view> get_prefixes = {
      "/a2a/",      "/api/budget/agents/", "/api/approvals/",  "/api/hands/",
      "/api/cron/", "/api/uploads/",       "/api/plix/library"};
  static const std::set<std::pair<std::string_view, std::string_view>> pairs = {
      {"POST", "/api/support/diagnostics"},
      {"POST", "/api/schedules"},
      {"POST", "/api/dashboard/sideload-reload-ack"},
      {"POST", "/api/schedules/p-id/run"},
      {"PUT", "/api/schedules/p-id"},
      {"DELETE", "/api/schedules/p-id"}};
  if (any.contains(path) || path.starts_with("/api/providers/github-copilot/oauth/")) return true;
  if (pairs.contains({method, path})) return true;
  if (method != "GET") return false;
  if (get.contains(path)) return true;
  for (auto p : get_prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

class AccessControl : public test::ApiTest {};

TEST_F(AccessControl, EveryProtectedRouteRefusesMissingAndWrongCredentialsAndTakesTheRightKey) {
  set_api_key("right-key-123");
  start();
  HttpClient c("127.0.0.1", port());
  std::size_t protected_routes = 0;
  for (const auto& e : route_table()) {
    auto path = test::concrete_path(e.path);
    std::string method(e.method);
    if (open_to_loopback(method, path)) continue;
    ++protected_routes;
    SCOPED_TRACE(method + " " + path);
    auto none = c.send({method, path, {}, {}});
    ASSERT_EQ(none.status, 401u);
    EXPECT_EQ(none.header("www-authenticate"), "Bearer");
    EXPECT_FALSE(none.header("content-type"));
    auto body = none.json();
    EXPECT_EQ(body["error"], "Missing Authorization: Bearer <api_key> header");
    EXPECT_EQ(body["detail"], "No Bearer token was provided for a protected endpoint.");
    EXPECT_EQ(body["path"], path);
    EXPECT_EQ(body["request_id"], none.header("x-request-id").value_or("?"));
    for (auto wrong : {test::ClientRequest{method, path, {{"Authorization", "Bearer right-key-12"}}, {}},
                       test::ClientRequest{method, path, {{"x-api-key", "right-key-124"}}, {}},
                       test::ClientRequest{method, path + "?token=wrong", {}, {}}}) {
      auto r = c.send(wrong);
      ASSERT_EQ(r.status, 401u);
      EXPECT_EQ(r.json()["error"], "Invalid API key");
      EXPECT_EQ(r.json()["detail"], "Authentication failed for this request (API key mismatch).");
      EXPECT_EQ(r.json()["path"], path);  // never the query string
    }
    auto right = c.send({method, path, {{"Authorization", "Bearer right-key-123"}}, {}});
    EXPECT_NE(right.status, 401u);
  }
  EXPECT_GT(protected_routes, 250u);
}

TEST_F(AccessControl, ClientsOffTheLoopbackInterfaceGetOnlyThePublicPaths) {
  // A dual-stack listener sees an IPv4 client as ::ffff:127.0.0.1, which is not loopback.
  set_api_key("K1");
  start(generous(), "::");
  HttpClient mapped("127.0.0.1", port());
  EXPECT_EQ(mapped.send({"POST", "/api/shutdown", {}, {}}).status, 401u);
  EXPECT_EQ(mapped.get("/api/agents").status, 401u);
  EXPECT_EQ(mapped.get("/api/health").status, 200u);
  EXPECT_EQ(mapped.get("/a2a/agents").status, 200u);  // public to peers
  EXPECT_EQ(mapped.send({"POST", "/a2a", {}, "{}"}).status, 401u);
  EXPECT_EQ(kernel->shutdowns.load(), 0);
  EXPECT_EQ(mapped.send({"POST", "/api/shutdown", {{"x-api-key", "K1"}}, {}}).status, 200u);
  EXPECT_EQ(kernel->shutdowns.load(), 1);
  HttpClient local("::1", port());
  EXPECT_EQ(local.send({"POST", "/api/shutdown", {}, {}}).status, 200u);
}

TEST_F(AccessControl, OpenModeServesOnlyLoopbackClients) {
  start(generous(), "::");
  HttpClient mapped("127.0.0.1", port());
  EXPECT_EQ(mapped.get("/api/commands").status, 401u);
  EXPECT_EQ(mapped.get("/api/health").status, 200u);
  HttpClient local("::1", port());
  EXPECT_EQ(local.get("/api/commands").status, 200u);
}

TEST_F(AccessControl, AWebPageOfAnotherOriginCannotPostToTheDaemon) {
  start();
  HttpClient c("127.0.0.1", port());
  auto evil = c.send({"POST", "/api/shutdown", {{"Origin", "http://evil.example"}}, {}});
  EXPECT_EQ(evil.status, 403u);
  EXPECT_EQ(evil.json()["error"], "Origin not allowed");
  EXPECT_EQ(kernel->shutdowns.load(), 0);
  auto own = c.send({"POST", "/api/shutdown", {{"Origin", "http://127.0.0.1:" + std::to_string(port())}}, {}});
  EXPECT_EQ(own.status, 200u);
  EXPECT_EQ(kernel->shutdowns.load(), 1);
}

TEST(HostCheck, OnlyLoopbackNamesAndTheListenersOwnAddressPass) {
  AuthState lan;
  lan.listen_addr = SocketAddress{ip::make_address("192.168.1.5"), 4200};
  AuthState any;
  any.listen_addr = SocketAddress{ip::make_address("0.0.0.0"), 4200};
  struct Case {
    std::vector<std::string> hosts;
    bool lan_ok;
    bool any_ok;
  };
  const std::vector<Case> cases = {
      {{"localhost:4200"}, true, true},
      {{"LocalHost"}, true, true},
      {{"127.0.0.1:9999"}, true, true},  // a forwarded port
      {{"[::1]:4200"}, true, true},
      {{"192.168.1.5:4200"}, true, false},
      {{"192.168.1.5:4201"}, false, false},
      {{"192.168.1.5"}, false, false},  // port 80
      {{"0.0.0.0:4200"}, false, false},
      {{"attacker.example:4200"}, false, false},
      {{"localhost.attacker.example:4200"}, false, false},
      {{"127.0.0.1.nip.io"}, false, false},
      {{"localhost:"}, false, false},
      {{"localhost:42a"}, false, false},
      {{"[::1"}, false, false},
      {{""}, false, false},
      {{}, false, false},
      {{"localhost", "attacker.example"}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : c.hosts) headers.emplace_back("Host", h);
    auto req = make_request("GET", "/api/agents", kLo, headers);
    EXPECT_EQ(host_allowed(lan, req), c.lan_ok) << ::testing::PrintToString(c.hosts);
    EXPECT_EQ(host_allowed(any, req), c.any_ok) << ::testing::PrintToString(c.hosts);
  }
}

TEST_F(AccessControl, ARequestForAnotherHostNameIsRefusedOnEveryPathAndUpgrade) {
  // No key: without the check, a page re-pointed at 127.0.0.1 would read everything.
  start();
  auto agent = kernel->add_agent("scout");
  HttpClient c("127.0.0.1", port());
  const std::string host = "Host: attacker.example:" + std::to_string(port()) + "\r\n";
  for (const auto& target :
       std::vector<std::string>{"/api/health", "/api/agents/" + agent.to_string() + "/session", "/"}) {
    auto r = c.raw("GET " + target + " HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(r.status, 403u) << target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = r.json();
    EXPECT_EQ(body["error"], "Host not allowed");
    EXPECT_EQ(body["path"], target);
    EXPECT_EQ(body["request_id"], r.header("x-request-id").value_or(""));
    EXPECT_NE(body["detail"].get<std::string>().find("\"attacker.example:"), std::string::npos);
  }
  auto upgrade = c.raw("GET /api/agents/" + agent.to_string() + "/ws HTTP/1.1\r\n" + host +
                       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(upgrade.status, 403u);
  EXPECT_EQ(c.raw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n").status, 200u);
  EXPECT_EQ(c.raw("GET /api/health HTTP/1.1\r\n\r\n").status, 403u);  // no Host at all
}

TEST_F(AccessControl, AuthCheckWithAKeySetSignsInOnlyAClientThatPresentsIt) {
  set_api_key("K9");
  start();
  HttpClient c("127.0.0.1", port());
  EXPECT_EQ(c.get("/api/auth/check").body, R"({"authenticated":false,"mode":"api_key"})");
  EXPECT_EQ(c.get("/api/auth/check", {{"Authorization", "Bearer wrong"}}).body,
            R"({"authenticated":false,"mode":"api_key"})");
  EXPECT_EQ(c.get("/api/auth/check", {{"Authorization", "Bearer K9"}}).body,
            R"({"authenticated":true,"mode":"api_key"})");
  EXPECT_EQ(c.get("/api/auth/check?token=K9").body, R"({"authenticated":true,"mode":"api_key"})");
  // A wrong key is named as such, not as a missing one.
  auto wrong = c.get("/api/commands", {{"Authorization", "bearer wrong"}});
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.json()["detail"], "Authentication failed for this request (API key mismatch).");
}

std::string argon2id_hash(const std::string& password) {
  char encoded[256];
  const char salt[] = "kestovan-salt-16";
  int rc = argon2id_hash_encoded(1, 1024, 1, password.data(), password.size(), salt, 16, 32, encoded, sizeof encoded);
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  return encoded;
}

class DashboardLogin : public test::ApiTest {
 protected:
  void enable_login(std::string key = "") {
    kernel->edit_config([&](types::KernelConfig& c) {
      c.api_key = key;
      c.auth.enabled = true;
      c.auth.username = "admin";
      c.auth.password_hash = argon2id_hash("correct horse");
    });
  }
  test::ClientResponse login(HttpClient& c, const std::string& user, const std::string& password) {
    nlohmann::json body = {{"username", user}, {"password", password}};
    return c.post_json("/api/auth/login", body.dump());
  }
  static std::string cookie_token(const test::ClientResponse& r) {
    auto cookie = r.header("set-cookie").value_or("");
    auto eq = cookie.find('=');
    return cookie.substr(eq + 1, cookie.find(';') - eq - 1);
  }
};

TEST_F(DashboardLogin, ARealArgon2idLoginYieldsACookieThatPassesAndBadTokensFail) {
  enable_login("api-key-1");
  start();
  HttpClient c("127.0.0.1", port());
  auto ok = login(c, "admin", "correct horse");
  ASSERT_EQ(ok.status, 200u);
  auto token = cookie_token(ok);
  EXPECT_EQ(ok.header("set-cookie"),
            "duskwell_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800");
  EXPECT_EQ(ok.json(), (nlohmann::json{{"status", "ok"}, {"token", token}, {"username", "admin"}}));
  auto user = verify_session_token(token, "api-key-1");
  EXPECT_EQ(user, "admin");

  auto with_cookie = [&](const std::string& t) {
    return c.get("/api/commands", {{"Cookie", "a=1; duskwell_session=" + t + "; b=2"}}).status;
  };
  EXPECT_EQ(with_cookie(token), 200u);
  std::string tampered = token;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(with_cookie(tampered), 401u);
  EXPECT_EQ(with_cookie(create_session_token("admin", "api-key-1", 1, unix_now() - 7200)), 401u);
  EXPECT_EQ(with_cookie(create_session_token("admin", "another-secret", 1)), 401u);

  EXPECT_EQ(kernel->audits(), (std::vector<test::AuditRecord>{
                                  {"system", AuditAction::AuthAttempt, "dashboard login success", "username: admin"}}));

  auto check = c.get("/api/auth/check", {{"Cookie", "duskwell_session=" + token}});
  EXPECT_EQ(check.body, R"({"authenticated":true,"mode":"session","username":"admin"})");
  EXPECT_EQ(c.get("/api/auth/check").body, R"({"authenticated":false,"mode":"session"})");
  auto out = c.send({"POST", "/api/auth/logout", {}, {}});
  EXPECT_EQ(out.header("set-cookie"), "duskwell_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(out.body, R"({"status":"ok"})");
  EXPECT_EQ(with_cookie(token), 200u);  // no server-side revocation: valid until it expires
}

TEST_F(DashboardLogin, FailedLoginsSayNothingAboutWhichPartWasWrongAndAreAudited) {
  enable_login();
  start();
  HttpClient c("127.0.0.1", port());
  for (auto [user, password] : {std::pair{"Admin", "correct horse"}, std::pair{"admin", "wrong"}}) {
    auto r = login(c, user, password);
    EXPECT_EQ(r.status, 401u);
    auto body = r.json();
    EXPECT_EQ(body["error"], "Invalid credentials");
    EXPECT_EQ(body["detail"], "Username or password did not match.");
    EXPECT_EQ(body["path"], "/api/auth/login");
    EXPECT_FALSE(r.header("set-cookie"));
  }
  auto audits = kernel->audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].detail, "dashboard login failed");
  EXPECT_EQ(audits[0].outcome, "username: Admin");
  // Not JSON: the extractor's refusal comes first.
  EXPECT_EQ(c.send({"POST", "/api/auth/login", {{"Content-Type", "application/json"}}, "{nope"}).status, 400u);
  EXPECT_EQ(c.send({"POST", "/api/auth/login", {}, "{}"}).status, 415u);
  EXPECT_EQ(c.send({"POST",
                    "/api/auth/login",
                    {{"Content-Type", "application/json"}},
                    R"({"username":"x","username":"admin","password":"correct horse"})"})
                .status,
            400u);
  EXPECT_EQ(kernel->audits().size(), 2u);
}

TEST_F(DashboardLogin, WithoutAKeyTheTokenSecretIsNotTheHashFromTheConfigFile) {
  enable_login();
  start();
  HttpClient c("127.0.0.1", port());
  auto token = cookie_token(login(c, "admin", "correct horse"));
  auto hash = kernel->config()->auth.password_hash;
  // Anyone who reads config.toml has the hash; a token signed with it must not pass.
  EXPECT_EQ(c.get("/api/commands", {{"Cookie", "duskwell_session=" + create_session_token("admin", hash, 1)}}).status,
            401u);
  EXPECT_EQ(c.get("/api/commands", {{"Cookie", "duskwell_session=" + token}}).status, 200u);
}

TEST_F(DashboardLogin, LoginIsRefusedWhileDisabledAndAHashOfAnotherKindWarnsAtStart) {
  kernel->edit_config([](types::KernelConfig& c) {
    c.auth.enabled = false;
    c.auth.password_hash = argon2id_hash("pw");
  });
  {
    start();
    HttpClient c("127.0.0.1", port());
    auto r = login(c, "admin", "pw");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.json()["error"], "Auth not enabled");
    EXPECT_EQ(r.json()["detail"], "Dashboard username/password auth is disabled in config.");
    EXPECT_EQ(c.get("/api/auth/check").body, R"({"authenticated":true,"mode":"none"})");
    server.reset();
  }
  kernel->edit_config([](types::KernelConfig& c) {
    c.auth.enabled = true;
    c.auth.password_hash = "$2b$12$abcdefghijklmnopqrstuv";
  });
  kestovan::test::LogCapture log("api");
  start();
  EXPECT_EQ(log.count("warning Dashboard auth password_hash is not in Argon2id format. Login will fail. Regenerate "
                      "with: duskwell auth hash-password"),
            1u);
  HttpClient c("127.0.0.1", port());
  EXPECT_EQ(login(c, "admin", "pw").status, 401u);
}

}  // namespace
}  // namespace kestovan::api
