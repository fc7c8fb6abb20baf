// Chat channels through the real daemon: a signed webhook platform configured by route
// carries a message to the agent and its answer to a callback server, reloads leave one
// bridge, a broken config.toml keeps it, removal closes its port; bindings survive a restart;
// pairing pushes reach an ntfy server; the test and WhatsApp QR routes talk to fake platforms.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <nlohmann/json.hpp>

#include "api_daemon.hpp"
#include "support/http_server.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A port for the daemon to listen on later, from below the range the kernel hands out for
// port 0 and for outgoing connections: a port from that range, once closed here, can be taken
// by any connection of the tests running beside this one before the daemon binds it.
std::uint16_t free_port() {
  int ephemeral_low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
  const int low = ephemeral_low > 20000 ? 20000 : 1024;
  const int high = ephemeral_low > low + 1 ? ephemeral_low - 1 : 65535;
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

Json parsed(const HttpAnswer& a) { return Json::parse(a.body, nullptr, false); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kSecret = "webhook-hmac-secret";

struct WebhookDaemon {
  test::FakeProvider provider;
  test::HttpTestServer callback;
  std::uint16_t listen = free_port();
  std::optional<ApiDaemon> d;

  WebhookDaemon() {
    d.emplace(
        std::map<std::string, std::string>{{"E2E_FAKE_KEY", "fake-key"}, {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"}},
        fake_model_config(provider));
  }
  HttpAnswer configure() {
    Json fields{{"secret_env", kSecret},
                {"listen_port", std::to_string(listen)},
                {"callback_url", callback.base_url() + "/cb"},
                {"default_agent", "assistant"}};
    return d->send("POST", "/api/channels/webhook/configure", Json{{"fields", fields}}.dump());
  }
  HttpAnswer post_signed(const std::string& body) {
    return http(listen,
                {"POST",
                 "/webhook",
                 {{"Content-Type", "application/json"}, {"X-Webhook-Signature", "sha256=" + hmac_hex(kSecret, body)}},
                 body});
  }
};

TEST(ChannelsDaemon, AWebhookConfiguredByRouteCarriesATurnBothWaysAndClosesWhenRemoved) {
  WebhookDaemon w;
  ASSERT_NE(w.d->port, 0) << w.d->daemon->log();
  w.callback.enqueue("POST", "/cb", test::ScriptedResponse::json(200, "{}"));
  w.provider.push(test::FakeReply::text("pong from the agent"));

  auto configured = w.configure();
  ASSERT_EQ(configured.status, 200) << configured.body;
  Json reply = parsed(configured);
  EXPECT_EQ(reply["activated"], true) << configured.body;
  EXPECT_EQ(reply["started_channels"], Json::array({"webhook"}));
  // The secret went to secrets.env; the section names its variable only.
  const fs::path home = w.d->root.path() / "home";
  EXPECT_NE(read_text(home / "secrets.env").find(std::string("WEBHOOK_SECRET=") + kSecret), std::string::npos);
  const std::string config = read_text(home / "config.toml");
  EXPECT_EQ(config.find(kSecret), std::string::npos) << config;
  EXPECT_NE(config.find("WEBHOOK_SECRET"), std::string::npos) << config;

  auto listed = parsed(w.d->get("/api/channels"));
  EXPECT_EQ(listed["total"], 42);
  EXPECT_EQ(listed["configured_count"], 1);

  const std::string body = R"({"sender_id":"ext-1","sender_name":"Ext","message":"ping"})";
  auto unsigned_post = http(w.listen, {"POST", "/webhook", {{"Content-Type", "application/json"}}, body});
  EXPECT_EQ(unsigned_post.status, 403) << unsigned_post.body;
  auto accepted = w.post_signed(body);
  EXPECT_EQ(accepted.status, 200) << accepted.body;

  ASSERT_TRUE(w.callback.wait_for_requests(1, std::chrono::seconds(60))) << w.d->daemon->log();
  const auto cb = w.callback.requests_to("/cb").at(0);
  EXPECT_EQ(Json::parse(cb.body, nullptr, false)["message"], "pong from the agent") << cb.body;
  EXPECT_EQ(cb.header("X-Webhook-Signature"), "sha256=" + hmac_hex(kSecret, cb.body));

  auto removed = w.d->send("DELETE", "/api/channels/webhook/configure", "");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(parsed(removed)["remaining_channels"], Json::array());
  EXPECT_FALSE(port_open(w.listen));
  EXPECT_EQ(read_text(home / "secrets.env").find("WEBHOOK_SECRET="), std::string::npos);
  EXPECT_EQ(read_text(home / "config.toml").find("[channels.webhook]"), std::string::npos);
}

TEST(ChannelsDaemon, ConcurrentReloadsLeaveOneBridgeAndABrokenConfigKeepsIt) {
  WebhookDaemon w;
  ASSERT_NE(w.d->port, 0) << w.d->daemon->log();
  ASSERT_EQ(parsed(w.configure())["activated"], true);

  // A second bridge beside the first could not bind the webhook's port: every reload that
  // runs at the same time as another still starts the platform.
  std::vector<std::future<HttpAnswer>> reloads;
  for (int i = 0; i < 4; ++i)
    reloads.push_back(std::async(std::launch::async, [&] { return w.d->send("POST", "/api/channels/reload", "{}"); }));
  for (auto& f : reloads) {
    auto r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["started"], Json::array({"webhook"})) << r.body;
    EXPECT_EQ(parsed(r)["errors"], Json::array()) << r.body;
  }
  EXPECT_TRUE(port_open(w.listen));

  const fs::path config = w.d->root.path() / "home" / "config.toml";
  const std::string good = read_text(config);
  std::ofstream(config) << good << "\n[channels.webhook\nbroken = \n";
  auto kept = w.d->send("POST", "/api/channels/reload", "{}");
  ASSERT_EQ(kept.status, 200);
  Json report = parsed(kept);
  ASSERT_EQ(report["errors"].size(), 1u) << kept.body;
  EXPECT_EQ(report["errors"][0]["channel"], "config.toml");
  EXPECT_TRUE(port_open(w.listen)) << "the running bridge stays";
}

TEST(ChannelsDaemon, BindingsAreListedDeletedAndKeptAcrossARestart) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(parsed(d.get("/api/bindings"))["bindings"], Json::array());
  auto a = d.send("POST", "/api/bindings", R"({"agent":"assistant","match_rule":{"channel":"webhook"}})");
  ASSERT_EQ(a.status, 201) << a.body;
  Json report = parsed(a);
  EXPECT_EQ(report["status"], "created");
  EXPECT_EQ(report["channels_reloaded"], true);
  EXPECT_TRUE(report["reload_error"].is_null());
  auto b = d.send("POST", "/api/bindings", R"({"agent":"helper","match_rule":{"peer_id":"p1"}})");
  ASSERT_EQ(b.status, 201) << b.body;
  auto listed = parsed(d.get("/api/bindings"))["bindings"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["agent"], "helper") << "the more specific rule first";
  EXPECT_EQ(d.daemon->count("Binding references unknown agent"), 1u);

  EXPECT_EQ(d.send("DELETE", "/api/bindings/5", "").status, 404);
  EXPECT_EQ(d.send("DELETE", "/api/bindings/x", "").status, 400);
  ASSERT_EQ(d.send("DELETE", "/api/bindings/0", "").status, 200);

  d.daemon->signal(SIGTERM);
  ASSERT_TRUE(d.daemon->wait_exit().has_value());
  d.restart("daemon2.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto after = parsed(d.get("/api/bindings"))["bindings"];
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["agent"], "assistant");
  EXPECT_EQ(after[0]["match_rule"]["channel"], "webhook");
}

TEST(ChannelsDaemon, PairingPushesReachNtfyAndTheCommsViewShowsTheAgents) {
  test::HttpTestServer ntfy;
  ntfy.enqueue("POST", "/alerts", test::ScriptedResponse::json(200, "{}"));
  ApiDaemon d({}, "[pairing]\nenabled = true\npush_provider = \"ntfy\"\nntfy_url = \"" + ntfy.base_url() +
                      "//\"\nntfy_topic = \"alerts\"\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto req = parsed(d.send("POST", "/api/pairing/request", ""));
  ASSERT_TRUE(req["token"].is_string()) << req.dump();
  EXPECT_EQ(req["qr_uri"], "duskwell://pair?token=" + req["token"].get<std::string>());
  auto done = d.send("POST", "/api/pairing/complete",
                     Json{{"token", req["token"]}, {"display_name", "Phone"}, {"platform", "android"}}.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(parsed(done).size(), 4u);
  auto again = d.send("POST", "/api/pairing/complete", Json{{"token", req["token"]}}.dump());
  EXPECT_EQ(again.status, 400);
  auto devices = parsed(d.get("/api/pairing/devices"))["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].contains("push_token"));

  EXPECT_EQ(d.send("POST", "/api/pairing/notify", R"({"message":""})").status, 400);
  auto notified = d.send("POST", "/api/pairing/notify", R"({"message":"build done"})");
  ASSERT_EQ(notified.status, 200) << notified.body;
  EXPECT_EQ(parsed(notified)["notified"], 1);
  auto pushes = ntfy.requests_to("/alerts");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].header("Title"), "Kestovan");
  EXPECT_EQ(pushes[0].body, "build done");

  auto topo = parsed(d.get("/api/comms/topology"));
  ASSERT_EQ(topo["nodes"].size(), 1u) << topo.dump();
  EXPECT_EQ(topo["nodes"][0]["name"], "assistant");
  auto events = d.get("/api/comms/events?limit=0");
  EXPECT_EQ(parsed(events), Json::array());
}

TEST(ChannelsDaemon, TheTestRouteAndTheQrRoutesTalkToFakePlatforms) {
  test::HttpTestServer telegram;
  telegram.enqueue("GET", "/bot123:abc/getMe",
                   test::ScriptedResponse::json(200, R"({"ok":true,"result":{"username":"kestobot"}})"));
  test::HttpTestServer slack;
  slack.enqueue("POST", "/api/chat.postMessage",
                test::ScriptedResponse::json(200, R"({"ok":false,"error":"channel_not_found"})"));
  test::HttpTestServer gateway;
  gateway.enqueue(
      "POST", "/login/start",
      test::ScriptedResponse::json(200, R"({"qr_data_url":"data:image/png;base64,AA","session_id":"s 1"})"));
  gateway.enqueue("GET", "/login/status",
                  test::ScriptedResponse::json(200, R"({"connected":"true","message":"linked?"})"));
  ApiDaemon d(
      {{"TELEGRAM_BOT_TOKEN", "123:abc"},
       {"SLACK_BOT_TOKEN", "xoxb-test"},
       {"SLACK_APP_TOKEN", "xapp-test"},
       {"KESTOVAN_SLACK_API_URL", slack.base_url()},
       {"WHATSAPP_WEB_GATEWAY_URL", gateway.base_url() + "/"},
       {"WHATSAPP_GATEWAY_TOKEN", "gw-token"}},
      "[channels.telegram]\nbot_token_env = \"TELEGRAM_BOT_TOKEN\"\napi_url = \"" + telegram.base_url() + "/\"\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();

  auto tg = parsed(d.send("POST", "/api/channels/telegram/test", ""));
  EXPECT_EQ(tg["status"], "ok") << tg.dump();
  EXPECT_NE(tg["message"].get<std::string>().find("@kestobot"), std::string::npos);
  auto sl = parsed(d.send("POST", "/api/channels/slack/test", R"({"channel_id":"C1"})"));
  EXPECT_EQ(sl["status"], "error") << sl.dump();
  EXPECT_NE(sl["message"].get<std::string>().find("channel_not_found"), std::string::npos);
  EXPECT_EQ(slack.requests_to("/api/chat.postMessage").at(0).header("Authorization"), "Bearer xoxb-test");
  auto mx = parsed(d.send("POST", "/api/channels/matrix/test", ""));
  EXPECT_EQ(mx["message"], "Missing required env vars: MATRIX_ACCESS_TOKEN");
  EXPECT_EQ(d.send("POST", "/api/channels/Telegram/test", "").status, 404);

  auto start = parsed(d.send("POST", "/api/channels/whatsapp/qr/start", ""));
  EXPECT_EQ(start["available"], true) << start.dump();
  EXPECT_EQ(start["qr_data_url"], "data:image/png;base64,AA");
  EXPECT_EQ(start["connected"], false);
  EXPECT_EQ(gateway.requests_to("/login/start").at(0).header("Authorization"), "Bearer gw-token");
  auto status = parsed(d.get("/api/channels/whatsapp/qr/status?session_id=s%201"));
  EXPECT_EQ(status["connected"], false) << "a string is not a boolean";
  EXPECT_EQ(status["message"], "linked?");
  EXPECT_EQ(gateway.requests_to("/login/status").at(0).query, "session_id=s%201");
}

}  // namespace
}  // namespace kestovan::e2e
