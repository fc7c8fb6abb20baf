// What every WebSocket and gateway adapter shares, over one table: a refused start with the
// platform's text, a connection that reconnects after 1 s, stop ending the task and its
// stream, start after stop refused, a refused piece failing send, and no token in the log.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "adapters/adapter_run.hpp"
#include "adapters/dingtalk_stream/dingtalk_stream.hpp"
#include "adapters/discord/discord.hpp"
#include "adapters/gotify/gotify.hpp"
#include "adapters/guilded/guilded.hpp"
#include "adapters/mattermost/mattermost.hpp"
#include "adapters/nostr/nostr.hpp"
#include "adapters/revolt/revolt.hpp"
#include "adapters/slack/slack.hpp"
#include "adapters/webex/webex.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using test::HttpTestServer;
using test::ScriptedResponse;
using testing::AdapterRun;
using namespace std::chrono_literals;

constexpr const char* kShapeToken = "tok-SECRET-1";
// A valid secp256k1 secret key (hex) and another identity's public key to write to.
constexpr const char* kShapeNostrKey = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr const char* kShapeNostrPeer = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";

struct ShapeRow {
  const char* platform;
  std::function<std::shared_ptr<ChannelAdapter>(HttpTestServer&, bool)> make;  // bool: the working set-up
  std::function<void(HttpTestServer&)> refuse_start;                           // empty: start cannot be refused
  std::string refused_text;
  std::function<void(HttpTestServer&)> accept_start;
  std::string ws_route;
  std::string send_refusal_path;  // a POST there answers 403
  ChannelUser recipient;
  std::string stopped_line;  // empty: the platform logs nothing when stopped while connected
  std::string reconnect_line;
};

void answer(HttpTestServer& s, const char* method, const char* path, unsigned status, std::string body) {
  s.replace(method, path, ScriptedResponse::json(status, std::move(body)));
}

std::vector<ShapeRow> shape_rows() {
  std::vector<ShapeRow> rows;
  rows.push_back(
      {"discord",
       [](HttpTestServer& s, bool) {
         return std::make_shared<DiscordAdapter>(kShapeToken, DiscordFilter{}, 1, s.base_url() + "/api/v10");
       },
       [](HttpTestServer& s) { answer(s, "GET", "/api/v10/gateway/bot", 401, R"({"message":"401: Unauthorized"})"); },
       "Missing 'url' in gateway response",
       [](HttpTestServer& s) {
         answer(s, "GET", "/api/v10/gateway/bot", 200, json{{"url", s.ws_url() + "/gw"}}.dump());
       },
       "/gw*",
       "/api/v10/channels/*",
       {"c1", "x", {}},
       "info Discord shutdown requested",
       "warning Discord: reconnecting in 1s"});
  rows.push_back(
      {"slack",
       [](HttpTestServer& s, bool) {
         SlackOptions o;
         o.api_base = s.base_url() + "/api";
         return std::make_shared<SlackAdapter>(kShapeToken, kShapeToken, o);
       },
       [](HttpTestServer& s) { answer(s, "POST", "/api/auth.test", 200, R"({"ok":false,"error":"invalid_auth"})"); },
       "Slack auth.test failed: invalid_auth",
       [](HttpTestServer& s) {
         answer(s, "POST", "/api/auth.test", 200, R"({"ok":true,"user_id":"UBOT"})");
         answer(s, "POST", "/api/apps.connections.open", 200,
                json{{"ok", true}, {"url", s.ws_url() + "/link/"}}.dump());
       },
       "/link/*",
       "/api/chat.postMessage",
       {"C1", "x", {}},
       "",
       "warning Slack: reconnecting in 1s"});
  rows.push_back(
      {"mattermost",
       [](HttpTestServer& s, bool) {
         return std::make_shared<MattermostAdapter>(s.base_url() + "/", kShapeToken, std::vector<std::string>{});
       },
       [](HttpTestServer& s) { answer(s, "GET", "/api/v4/users/me", 401, "nope"); },
       "Mattermost auth failed 401 Unauthorized: nope",
       [](HttpTestServer& s) { answer(s, "GET", "/api/v4/users/me", 200, R"({"id":"me","username":"bot"})"); },
       "/api/v4/websocket",
       "/api/v4/posts",
       {"ch1", "x", {}},
       "info Mattermost adapter shutting down",
       "warning Mattermost: reconnecting in 1s"});
  rows.push_back(
      {"webex",
       [](HttpTestServer& s, bool) {
         return std::make_shared<WebexAdapter>(kShapeToken, std::vector<std::string>{}, s.base_url() + "/v1",
                                               s.ws_url() + "/v1/apps/wx2/registrations");
       },
       [](HttpTestServer& s) { answer(s, "GET", "/v1/people/me", 401, "{}"); },
       "Webex authentication failed",
       [](HttpTestServer& s) { answer(s, "GET", "/v1/people/me", 200, R"({"id":"me","displayName":"Bot"})"); },
       "/v1/apps/wx2/registrations",
       "/v1/messages",
       {"room1", "x", {}},
       "info Webex adapter shutting down",
       "warning Webex: reconnecting in 1s"});
  rows.push_back({"revolt",
                  [](HttpTestServer& s, bool) {
                    return std::make_shared<RevoltAdapter>(kShapeToken, s.base_url(), s.ws_url() + "/events");
                  },
                  [](HttpTestServer& s) { answer(s, "GET", "/users/@me", 401, "bad"); },
                  "Revolt authentication failed 401 Unauthorized: bad",
                  [](HttpTestServer& s) { answer(s, "GET", "/users/@me", 200, R"({"_id":"me","username":"bot"})"); },
                  "/events/*",
                  "/channels/*",
                  {"ch1", "x", {}},
                  "info Revolt adapter shutting down",
                  "warning Revolt WebSocket disconnected, reconnecting in 1s"});
  rows.push_back({"guilded",
                  [](HttpTestServer& s, bool) {
                    return std::make_shared<GuildedAdapter>(kShapeToken, std::vector<std::string>{},
                                                            s.base_url() + "/api/v1", s.ws_url() + "/websocket/v1");
                  },
                  [](HttpTestServer& s) { answer(s, "GET", "/api/v1/users/@me", 401, "{}"); },
                  "Guilded authentication failed",
                  [](HttpTestServer& s) { answer(s, "GET", "/api/v1/users/@me", 200, R"({"user":{"id":"me"}})"); },
                  "/websocket/v1",
                  "/api/v1/channels/*",
                  {"ch1", "x", {}},
                  "info Guilded adapter shutting down",
                  "warning Guilded: reconnecting in 1s"});
  rows.push_back({"nostr",
                  [](HttpTestServer& s, bool working) {
                    std::vector<std::string> relays;
                    if (working) relays.push_back(s.ws_url() + "/relay");
                    return std::make_shared<NostrAdapter>(kShapeNostrKey, relays, NostrOptions{2s});
                  },
                  [](HttpTestServer&) {},
                  "Nostr: no relay URLs configured",
                  [](HttpTestServer&) {},
                  "/relay*",
                  "",
                  {kShapeNostrPeer, "x", {}},
                  "info Nostr: relay ",
                  "warning Nostr: reconnecting to"});
  rows.push_back(
      {"gotify",
       [](HttpTestServer& s, bool) { return std::make_shared<GotifyAdapter>(s.base_url(), kShapeToken, kShapeToken); },
       [](HttpTestServer& s) { answer(s, "GET", "/current/user", 401, "{}"); },
       "Gotify auth failed (HTTP 401 Unauthorized)",
       [](HttpTestServer& s) { answer(s, "GET", "/current/user", 200, R"({"name":"admin"})"); },
       "/stream*",
       "/message",
       {"app-1", "x", {}},
       "info Gotify adapter shutting down",
       "warning Gotify: reconnecting in 1s..."});
  rows.push_back({"dingtalk_stream",
                  [](HttpTestServer& s, bool) {
                    DingTalkOptions o;
                    o.api_base = s.base_url();
                    return std::make_shared<DingTalkStreamAdapter>("key", kShapeToken, "robot", o);
                  },
                  nullptr,
                  "",
                  [](HttpTestServer& s) {
                    answer(s, "POST", "/v1.0/oauth2/accessToken", 200, R"({"accessToken":"at-1","expireIn":7200})");
                    answer(s, "POST", "/v1.0/gateway/connections/open", 200,
                           json{{"endpoint", s.ws_url() + "/dt"}, {"ticket", "tk"}}.dump());
                  },
                  "/dt*",
                  "/v1.0/robot/oToMessages/batchSend",
                  {"staff1", "x", {}},
                  "info DingTalk Stream: graceful shutdown",
                  "info DingTalk Stream: reconnecting in 2s"});
  return rows;
}

TEST(GatewayAdapterShape, EveryAdapterKeepsTheSharedRules) {
  for (const auto& row : shape_rows()) {
    SCOPED_TRACE(row.platform);
    test::LogCapture logs("channels");
    AdapterRun run;
    if (row.refuse_start) {
      HttpTestServer refusing;
      row.refuse_start(refusing);
      auto adapter = row.make(refusing, false);
      auto started = run.call(adapter->start());
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), row.refused_text);
    }

    HttpTestServer server;
    row.accept_start(server);
    test::WebSocketRoute route;
    if (std::string(row.platform) == "nostr") {
      // The relay refuses what is published to it.
      route.on_frame = [](test::WsTestConnection& ws, const test::WsFrame& f) {
        auto j = json::parse(f.data);
        if (j[0] == "EVENT") ws.send_text(json::array({"OK", j[1]["id"], false, "blocked: test"}).dump());
      };
    }
    server.on_websocket(row.ws_route, route);
    auto adapter = row.make(server, true);
    EXPECT_EQ(adapter->name(), row.platform);
    ASSERT_TRUE(run.start(adapter));
    ASSERT_TRUE(server.wait_for_websockets(1, 10s));
    // Nostr subscribes, Mattermost answers the challenge, Revolt authenticates and pings.
    const std::string name = row.platform;
    const std::size_t opening = name == "nostr" || name == "mattermost" ? 1 : name == "revolt" ? 2 : 0;
    ASSERT_TRUE(server.websockets()[0]->wait_for_frames(opening, 10s));
    server.websockets()[0]->close();
    ASSERT_TRUE(server.wait_for_websockets(2, 10s));
    EXPECT_TRUE(logs.has(row.reconnect_line)) << logs.text();

    if (!row.send_refusal_path.empty()) {
      server.replace("POST", row.send_refusal_path, ScriptedResponse::json(403, R"({"ok":false,"error":"forbidden"})"));
    }
    auto sent = run.call(adapter->send(row.recipient, content::Text{"reply"}));
    EXPECT_FALSE(sent);

    ASSERT_TRUE(run.call(adapter->stop()));
    ASSERT_TRUE(run.wait_ended());
    if (!row.stopped_line.empty()) {
      EXPECT_TRUE(logs.has(row.stopped_line)) << logs.text();
    }
    auto again = run.call(adapter->start());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("has been stopped"), std::string::npos);
    EXPECT_EQ(logs.text().find(kShapeToken), std::string::npos);
  }
}

}  // namespace
}  // namespace kestovan::channels
