// The platform-specific parts of Mattermost, Webex, Revolt, Guilded and Gotify, each against
// a loopback server speaking that platform's wire format.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/adapter_run.hpp"
#include "adapters/gotify/gotify.hpp"
#include "adapters/guilded/guilded.hpp"
#include "adapters/mattermost/mattermost.hpp"
#include "adapters/revolt/revolt.hpp"
#include "adapters/webex/webex.hpp"
#include "support/fake_chat/platform.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using test::ScriptedResponse;
using testing::AdapterRun;
using testing::eventually;
using namespace std::chrono_literals;

json mm_posted(json post, json data_extra = json::object()) {
  json data = {{"post", post.dump()}, {"channel_type", "O"}, {"sender_name", "@ann"}};
  data.update(data_extra);
  return {{"event", "posted"}, {"data", data}};
}

TEST(Mattermost, EventsAndUrls) {
  EXPECT_EQ(mattermost_websocket_url("https://chat.example/"), "wss://chat.example/api/v4/websocket");
  EXPECT_EQ(mattermost_websocket_url("http://h:8065"), "ws://h:8065/api/v4/websocket");
  EXPECT_EQ(mattermost_websocket_url("h:8065"), "wss://h:8065/api/v4/websocket");
  EXPECT_EQ(mattermost_websocket_url("HTTPS://h"), "wss://HTTPS://h/api/v4/websocket");

  const json post = {{"id", "p1"}, {"user_id", "u1"}, {"channel_id", "ch1"}, {"message", "hi"}, {"root_id", "r1"}};
  auto msg = parse_mattermost_event(mm_posted(post), std::string("bot"), {});
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->sender.platform_id, "ch1");
  EXPECT_EQ(msg->sender.display_name, "@ann");
  EXPECT_EQ(msg->thread_id, "r1");
  EXPECT_EQ(msg->metadata.at("sender_user_id"), "u1");
  EXPECT_TRUE(msg->is_group);
  EXPECT_FALSE(parse_mattermost_event(mm_posted(post, {{"channel_type", "D"}}), std::string("bot"), {})->is_group);
  EXPECT_FALSE(parse_mattermost_event(mm_posted(post), std::string("u1"), {}));        // own post
  EXPECT_FALSE(parse_mattermost_event(mm_posted(post), std::string("bot"), {"ch9"}));  // other channel
  auto no_root = post;
  no_root["root_id"] = "";
  EXPECT_FALSE(parse_mattermost_event(mm_posted(no_root), std::string("bot"), {})->thread_id);
  json not_json = {{"event", "posted"}, {"data", {{"post", "{broken"}}}};
  EXPECT_FALSE(parse_mattermost_event(not_json, std::string("bot"), {}));
  EXPECT_FALSE(parse_mattermost_event({{"event", "typing"}}, std::string("bot"), {}));
  auto tab = post;
  tab["message"] = "/a\tb";
  EXPECT_EQ(std::get<content::Command>(parse_mattermost_event(mm_posted(tab), std::string("bot"), {})->content).name,
            "a\tb");
}

TEST(Mattermost, ChallengeThenPostsAndThreadReplies) {
  test::FakeChatPlatform platform;
  auto& server = platform.server();
  test::LogCapture logs("channels");
  server.replace("GET", "/api/v4/users/me", ScriptedResponse::json(200, R"({"id":"bot","username":"kb"})"));
  std::atomic<int> refusals{1};
  test::WebSocketRoute route;
  route.on_frame = [&](test::WsTestConnection& ws, const test::WsFrame& f) {
    auto j = json::parse(f.data);
    if (j["action"] != "authentication_challenge") return;
    ws.send_text(refusals-- > 0 ? R"({"status":"FAIL","seq_reply":1})" : R"({"status":"OK","seq_reply":1})");
  };
  server.on_websocket("/api/v4/websocket", route);
  server.handle("POST", "/api/v4/posts", [&](const test::RecordedRequest& req) {
    auto b = json::parse(req.body);
    platform.record_sent({"mattermost", b["channel_id"], b["message"], b.value("root_id", ""), req});
    return ScriptedResponse::json(201, R"({"id":"p9"})");
  });
  MattermostAdapter adapter(server.base_url() + "//", "mm-token", {});
  AdapterRun run;
  ASSERT_TRUE(run.start(adapter));
  // A refused challenge closes that socket and a new one is opened.
  ASSERT_TRUE(server.wait_for_websockets(2, 10s));
  EXPECT_TRUE(logs.has("warning Mattermost WebSocket auth response: FAIL"));
  auto ws = server.websockets()[1];
  ASSERT_TRUE(ws->wait_for_frames(1, 10s));
  EXPECT_EQ(ws->received()[0].data, R"({"action":"authentication_challenge","data":{"token":"mm-token"},"seq":1})");
  ws->send_text(
      mm_posted({{"id", "p1"}, {"user_id", "u1"}, {"channel_id", "ch1"}, {"message", "hi"}, {"root_id", "r1"}}).dump());
  ASSERT_TRUE(run.wait_messages(1));
  auto msg = run.messages()[0];
  ASSERT_TRUE(run.call(adapter.send_in_thread(msg.sender, content::Text{"answer"}, *msg.thread_id)));
  ASSERT_TRUE(run.call(adapter.send(msg.sender, content::Text{"plain"})));
  auto sent = platform.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].thread, "r1");
  EXPECT_EQ(sent[0].request.header("Authorization"), "Bearer mm-token");
  EXPECT_EQ(sent[1].thread, "");
  ASSERT_TRUE(run.call(adapter.stop()));
  ASSERT_TRUE(run.wait_ended());
}

TEST(Webex, MercurySocketWithTheBearerAndOneFetchPerActivity) {
  test::FakeChatPlatform platform;
  auto& server = platform.server();
  server.replace("GET", "/v1/people/me", ScriptedResponse::json(200, R"({"id":"bot","displayName":"KB"})"));
  server.replace(
      "GET", "/v1/messages/m1",
      ScriptedResponse::json(
          200, R"({"text":"//help","personEmail":"a@x","personId":"p1","roomId":"r1","roomType":"direct"})"));
  server.on_websocket("/v1/apps/wx2/registrations", {});
  WebexAdapter adapter("wx-token", {"r1"}, server.base_url() + "/v1", server.ws_url() + "/v1/apps/wx2/registrations");
  AdapterRun run;
  ASSERT_TRUE(run.start(adapter));
  ASSERT_TRUE(server.wait_for_websockets(1, 10s));
  auto ws = server.websockets()[0];
  EXPECT_EQ(ws->upgrade().header("Authorization"), "Bearer wx-token");
  auto activity = [](const char* verb, const char* actor, const char* room) {
    return json{
        {"data",
         {{"activity",
           {{"verb", verb}, {"actor", {{"id", actor}}}, {"object", {{"id", "m1"}}}, {"target", {{"id", room}}}}}}}}
        .dump();
  };
  ws->send_text(activity("post", "bot", "r1"));  // the bot's own
  ws->send_text(activity("post", "p1", "r2"));   // another room
  ws->send_text(activity("acknowledge", "p1", "r1"));
  ws->send_text(activity("post", "p1", "r1"));
  ASSERT_TRUE(run.wait_messages(1));
  EXPECT_EQ(server.requests_to("/v1/messages/m1").size(), 1u);
  auto msg = run.messages()[0];
  EXPECT_EQ(std::get<content::Command>(msg.content).name, "help");
  EXPECT_FALSE(msg.is_group);
  EXPECT_EQ(msg.sender.display_name, "a@x");
  EXPECT_EQ(msg.metadata.at("sender_user_id"), "p1");
  EXPECT_EQ(server.requests_to("/v1/messages/m1")[0].header("Authorization"), "Bearer wx-token");
}

TEST(Revolt, AuthenticatesAndPingsAtOnce) {
  test::FakeChatPlatform platform;
  auto& server = platform.server();
  server.replace("GET", "/users/@me", ScriptedResponse::json(200, R"({"_id":"bot","username":"kb"})"));
  server.on_websocket("/ws/*", {});
  RevoltAdapter adapter("rv-token", server.base_url(), server.ws_url() + "/ws");
  AdapterRun run;
  ASSERT_TRUE(run.start(adapter));
  ASSERT_TRUE(server.wait_for_websockets(1, 10s));
  auto ws = server.websockets()[0];
  EXPECT_EQ(ws->upgrade().query, "format=json");
  ASSERT_TRUE(ws->wait_for_frames(2, 10s));
  EXPECT_EQ(json::parse(ws->received()[0].data), (json{{"type", "Authenticate"}, {"token", "rv-token"}}));
  EXPECT_EQ(json::parse(ws->received()[1].data), (json{{"type", "Ping"}, {"data", 0}}));
  ws->send_text(R"({"type":"Message","_id":"m1","author":"000","channel":"c1","content":"x"})");
  ws->send_text(R"({"type":"Message","_id":"m2","author":"bot","channel":"c1","content":"x"})");
  ws->send_text(
      R"({"type":"Message","_id":"m3","author":"u1","channel":"c1","content":"//help","replies":null,"attachments":[]})");
  ASSERT_TRUE(run.wait_messages(1));
  auto msg = run.messages()[0];
  EXPECT_EQ(msg.platform_message_id, "m3");
  EXPECT_EQ(std::get<content::Command>(msg.content).name, "help");
  EXPECT_TRUE(msg.metadata.contains("replies"));
  EXPECT_FALSE(msg.metadata.contains("attachments"));
  EXPECT_FALSE(msg.metadata.contains("nonce"));

  server.replace("POST", "/channels/c1/messages", ScriptedResponse::json(200, "{}"));
  ASSERT_TRUE(run.call(adapter.send(msg.sender, content::Image{"http://i/x.png", std::nullopt})));
  EXPECT_EQ(json::parse(server.requests_to("/channels/c1/messages")[0].body)["content"], "![image](http://i/x.png)");
  EXPECT_EQ(server.requests_to("/channels/c1/messages")[0].header("x-bot-token"), "rv-token");
}

TEST(Guilded, BearerUpgradeAndServerFilter) {
  test::FakeChatPlatform platform;
  auto& server = platform.server();
  server.replace("GET", "/api/v1/users/@me", ScriptedResponse::json(200, R"({"user":{"id":"bot"}})"));
  server.on_websocket("/websocket/v1", {});
  GuildedAdapter adapter("gd-token", {"s1"}, server.base_url() + "/api/v1", server.ws_url() + "/websocket/v1");
  AdapterRun run;
  ASSERT_TRUE(run.start(adapter));
  ASSERT_TRUE(server.wait_for_websockets(1, 10s));
  auto ws = server.websockets()[0];
  EXPECT_EQ(ws->upgrade().header("Authorization"), "Bearer gd-token");
  auto created = [](const char* server_id, const char* author, const char* content) {
    return json{{"t", "ChatMessageCreated"},
                {"d",
                 {{"serverId", server_id},
                  {"message", {{"id", "m1"}, {"channelId", "ch1"}, {"createdBy", author}, {"content", content}}}}}}
        .dump();
  };
  ws->send_text(R"({"op":1,"t":"ChatMessageCreated","d":{}})");
  ws->send_text(created("s2", "u1", "other server"));
  ws->send_text(created("s1", "bot", "own"));
  ws->send_text(created("s1", "u1", "/agent alpha beta"));
  ASSERT_TRUE(run.wait_messages(1));
  auto msg = run.messages()[0];
  EXPECT_EQ(std::get<content::Command>(msg.content), (content::Command{"agent", {"alpha", "beta"}}));
  EXPECT_EQ(msg.sender.platform_id, "ch1");
  EXPECT_EQ(msg.metadata.at("server_id"), "s1");
}

TEST(Gotify, StreamDeliversOthersAndDropsItsOwnPosts) {
  EXPECT_FALSE(parse_gotify_message(R"({"id":-1,"message":"x"})"));
  EXPECT_FALSE(parse_gotify_message(R"({"id":1.5,"message":"x"})"));
  EXPECT_FALSE(parse_gotify_message(R"({"id":1,"message":""})"));
  EXPECT_EQ(parse_gotify_message(R"({"id":1,"message":"x","priority":300})")->priority, 44);

  test::FakeChatPlatform platform;
  auto& server = platform.server();
  test::LogCapture logs("channels");
  server.replace("GET", "/current/user", ScriptedResponse::json(200, R"({"name":"admin"})"));
  server.on_websocket("/stream*", {});
  std::atomic<int> next_id{100};
  server.handle("POST", "/message", [&](const test::RecordedRequest& req) {
    auto b = json::parse(req.body);
    platform.record_sent({"gotify", "", b["message"], "", req});
    return ScriptedResponse::json(200, json{{"id", next_id++}, {"appid", 7}, {"message", b["message"]}}.dump());
  });
  GotifyAdapter adapter(server.base_url() + "/", "app-secret", "client-secret");
  EXPECT_EQ(adapter.stream_url(), server.ws_url() + "/stream?token=client-secret");
  AdapterRun run;
  ASSERT_TRUE(run.start(adapter));
  ASSERT_TRUE(server.wait_for_websockets(1, 10s));
  EXPECT_EQ(server.websockets()[0]->upgrade().query, "token=client-secret");
  ASSERT_TRUE(run.call(adapter.send({"app-3", "x", {}}, content::Text{std::string(70000, 'z')})));
  auto sent = platform.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].request.body)["title"], "Kestovan (1/2)");
  EXPECT_EQ(sent[0].request.query, "token=app-secret");
  auto ws = server.websockets()[0];
  ws->send_text(R"x({"id":100,"appid":7,"message":"echo of our reply","title":"Kestovan (1/2)"})x");
  ws->send_text(R"({"id":55,"appid":7,"message":"also ours: our application"})");
  ws->send_text(R"({"id":56,"appid":3,"message":"/status now","title":""})");
  ASSERT_TRUE(run.wait_messages(1));
  auto msg = run.messages()[0];
  EXPECT_EQ(msg.platform_message_id, "gotify-56");
  EXPECT_EQ(msg.sender.display_name, "app-3");
  EXPECT_EQ(std::get<content::Command>(msg.content), (content::Command{"status", {"now"}}));
  ASSERT_TRUE(run.call(adapter.stop()));
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(run.messages().size(), 1u);
  EXPECT_EQ(logs.text().find("-secret"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::channels
