#include "adapters/dingtalk_stream/dingtalk_stream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/adapter_run.hpp"
#include "support/fake_chat/platform.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using test::ScriptedResponse;
using testing::AdapterRun;
using namespace std::chrono_literals;

TEST(DingTalkStream, TokenCacheRenewsWithinItsMargin) {
  std::atomic<std::int64_t> now{1'000'000};
  test::FakeChatPlatform platform;
  auto& server = platform.server();
  server.replace("POST", "/v1.0/oauth2/accessToken",
                 ScriptedResponse::json(200, R"({"accessToken":"at-1","expireIn":3600})"));
  DingTalkOptions options;
  options.api_base = server.base_url();
  options.clock = [&] { return now.load(); };
  DingTalkStreamAdapter adapter("key", "secret", "robot", options);
  AdapterRun run;
  ASSERT_EQ(run.call(adapter.get_token()), "at-1");
  EXPECT_EQ(adapter.token_cache().expires_at(), 1'000'000 + 3600);
  EXPECT_EQ(json::parse(server.requests()[0].body), (json{{"appKey", "key"}, {"appSecret", "secret"}}));
  now = 1'000'000 + 3600 - 301;  // one second more than the margin left: reused
  ASSERT_EQ(run.call(adapter.get_token()), "at-1");
  EXPECT_EQ(server.request_count(), 1u);
  now += 1;  // exactly the margin left: renewed
  server.replace("POST", "/v1.0/oauth2/accessToken", ScriptedResponse::json(200, R"({"accessToken":"at-2"})"));
  ASSERT_EQ(run.call(adapter.get_token()), "at-2");
  EXPECT_EQ(adapter.token_cache().expires_at(), now + 7200);
  server.replace("POST", "/v1.0/oauth2/accessToken", ScriptedResponse::json(200, R"({"accessToken":5})"));
  now += 10'000;
  EXPECT_EQ(run.call(adapter.get_token()).error(), "missing accessToken");
}

TEST(DingTalkStream, FramesAreAcknowledgedAndPingsAnswered) {
  EXPECT_EQ(dingtalk_ws_url("wss://gw/connect", "t+1"), "wss://gw/connect?ticket=t+1");
  EXPECT_EQ(dingtalk_ws_url("wss://gw/connect?a=1", "t"), "wss://gw/connect?a=1&ticket=t");

  test::FakeChatPlatform platform;
  auto& server = platform.server();
  test::LogCapture logs("channels");
  server.replace("POST", "/v1.0/oauth2/accessToken", ScriptedResponse::json(200, R"({"accessToken":"at-1"})"));
  server.replace(
      "POST", "/v1.0/gateway/connections/open",
      ScriptedResponse::json(200, json{{"endpoint", server.ws_url() + "/connect"}, {"ticket", "tk"}}.dump()));
  server.on_websocket("/connect", {});
  DingTalkOptions options;
  options.api_base = server.base_url();
  DingTalkStreamAdapter adapter("key", "secret", "robot", options);
  AdapterRun run;
  ASSERT_TRUE(run.start(adapter));
  ASSERT_TRUE(server.wait_for_websockets(1, 10s));
  auto open = server.requests_to("/v1.0/gateway/connections/open")[0];
  EXPECT_EQ(open.header("x-acs-dingtalk-access-token"), "at-1");
  EXPECT_EQ(
      open.body,
      R"({"clientId":"key","clientSecret":"secret","subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}],"ua":"duskwell/0.3","localIp":""})");
  auto ws = server.websockets()[0];
  EXPECT_EQ(ws->upgrade().query, "ticket=tk");

  const json payload = {{"msgtype", "text"},       {"text", {{"content", "  /help  a  b "}}},
                        {"senderStaffId", ""},     {"senderId", "s-1"},
                        {"senderNick", "Ann"},     {"conversationId", "cv"},
                        {"conversationType", "2"}, {"messageId", "dm-1"}};
  ws->send_text(
      json{{"type", "SYSTEM"}, {"headers", {{"topic", "ping"}, {"messageId", "p-1"}}}, {"data", "{}"}}.dump());
  ws->send_text(json{{"type", "CALLBACK"},
                     {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "c-1"}}},
                     {"data", payload.dump()}}
                    .dump());
  ws->send_text(json{{"type", "SYSTEM"}, {"headers", {{"topic", "disconnect"}}}}.dump());
  ws->send_text("not a frame");
  ws->send_text(
      json{{"type", "EVENT"}, {"headers", {{"topic", "t"}, {"messageId", "e-1"}}}, {"data", {{"msgtype", "picture"}}}}
          .dump());
  ASSERT_TRUE(ws->wait_for_frames(4, 10s));
  auto acks = ws->received();
  EXPECT_EQ(
      acks[0].data,
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"p-1","topic":"pong"},"message":"OK","data":""})");
  EXPECT_EQ(json::parse(acks[1].data)["headers"]["messageId"], "c-1");
  EXPECT_EQ(json::parse(acks[2].data)["headers"]["messageId"], "");
  EXPECT_EQ(json::parse(acks[3].data)["headers"]["messageId"], "e-1");
  ASSERT_TRUE(run.wait_messages(1));
  auto msg = run.messages()[0];
  EXPECT_EQ(msg.sender.platform_id, "s-1");
  EXPECT_TRUE(msg.is_group);
  EXPECT_EQ(std::get<content::Command>(msg.content), (content::Command{"help", {"a", "b"}}));
  EXPECT_EQ(msg.metadata.at("conversation_id"), "cv");
  EXPECT_TRUE(logs.has("warning DingTalk Stream: bad frame"));
  EXPECT_EQ(run.messages().size(), 1u);
}

TEST(DingTalkStream, RepliesPrivatelyInPiecesApart) {
  test::FakeChatPlatform platform;
  auto& server = platform.server();
  server.replace("POST", "/v1.0/oauth2/accessToken", ScriptedResponse::json(200, R"({"accessToken":"at-1"})"));
  server.handle("POST", "/v1.0/robot/oToMessages/batchSend", [&](const test::RecordedRequest& req) {
    auto b = json::parse(req.body);
    platform.record_sent(
        {"dingtalk_stream", b["userIds"][0], json::parse(b["msgParam"].get<std::string>())["content"], "", req});
    return ScriptedResponse::json(200, "{}");
  });
  DingTalkOptions options;
  options.api_base = server.base_url();
  DingTalkStreamAdapter adapter("key", "secret", "robot", options);
  AdapterRun run;
  EXPECT_EQ(run.call(adapter.send({"", "x", {}}, content::Text{"hi"})).error(),
            "DingTalk Stream: no platform_id to reply to");
  EXPECT_EQ(server.request_count(), 0u);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.call(adapter.send({"staff-1", "x", {}}, content::Text{std::string(45000, 'q')})));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 600ms);  // a pause after each of the three
  auto sent = platform.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text.size(), 20000u);
  EXPECT_EQ(sent[2].text.size(), 5000u);
  EXPECT_EQ(sent[0].chat, "staff-1");
  auto body = json::parse(sent[0].request.body);
  EXPECT_EQ(body["msgKey"], "sampleText");
  EXPECT_EQ(body["robotCode"], "robot");
  EXPECT_EQ(sent[0].request.header("x-acs-dingtalk-access-token"), "at-1");
  ASSERT_TRUE(run.call(adapter.send({"staff-1", "x", {}}, content::Location{1, 2})));
  EXPECT_EQ(platform.sent().back().text, "(unsupported)");
  server.replace("POST", "/v1.0/robot/oToMessages/batchSend", ScriptedResponse::json(403, "denied"));
  EXPECT_EQ(run.call(adapter.send({"staff-1", "x", {}}, content::Text{"x"})).error(),
            "DingTalk batchSend error 403 Forbidden: denied");
}

}  // namespace
}  // namespace kestovan::channels
