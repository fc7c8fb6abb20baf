// Webhook chat platforms through the real daemon: a signed LINE callback posted to the
// adapter's own port reaches the agent and the agent's answer arrives at LINE's push API; a
// channel_send tool call reaches the WhatsApp Web gateway with the gateway's token.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_daemon.hpp"
#include "support/fake_chat/line.hpp"
#include "support/fake_chat/whatsapp.hpp"
#include "support/local_server.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;

std::map<std::string, std::string> model_env(std::map<std::string, std::string> more) {
  more.emplace("E2E_FAKE_KEY", "fake-key");
  more.emplace("KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1");
  return more;
}

TEST(WebhookChatDaemon, ASignedLineCallbackReachesTheAgentAndItsAnswerIsPushed) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("hello from the agent"));
  test::FakeLine line("line-token");
  const std::uint16_t port = test::free_loopback_port();
  ApiDaemon d(
      model_env(
          {{"LINE_SECRET", "line-secret"}, {"LINE_TOKEN", "line-token"}, {"KESTOVAN_LINE_API_URL", line.api_base()}}),
      fake_model_config(provider) +
          "\n[channels.line]\nchannel_secret_env = \"LINE_SECRET\"\naccess_token_env = \"LINE_TOKEN\"\n"
          "webhook_port = " +
          std::to_string(port) + "\ndefault_agent = \"assistant\"\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(d.daemon->wait_for_log("LINE adapter authenticated as Kestovan Bot")) << d.daemon->log();
  ASSERT_TRUE(d.daemon->wait_for_log("LINE webhook server listening")) << d.daemon->log();

  const std::string body = test::FakeLine::text_event("hi agent", R"({"type":"user","userId":"U42"})");
  auto call = [&](std::vector<std::pair<std::string, std::string>> headers) {
    // The listener binds right after its line is written; a refused connection is retried.
    HttpAnswer answer;
    for (int attempt = 0; attempt < 1000 && answer.status == 0; ++attempt)
      answer = http(port, {"POST", "/webhook", headers, body});
    return answer;
  };
  EXPECT_EQ(call({{"Content-Type", "application/json"}}).status, 401u);
  auto accepted =
      call({{"Content-Type", "application/json"}, {"X-Line-Signature", test::FakeLine::sign("line-secret", body)}});
  ASSERT_EQ(accepted.status, 200u) << accepted.body;

  ASSERT_TRUE(line.platform().wait_for_sent(1, std::chrono::seconds(60))) << d.daemon->log();
  const auto sent = line.platform().sent();
  EXPECT_EQ(sent[0].chat, "U42");
  EXPECT_EQ(sent[0].text, "hello from the agent");
  EXPECT_EQ(sent[0].request.header("Authorization"), "Bearer line-token");
  ASSERT_FALSE(provider.model_calls().empty());
  EXPECT_NE(provider.model_calls()[0].body.find("hi agent"), std::string::npos);
}

TEST(WebhookChatDaemon, AChannelSendToolCallReachesTheWhatsAppGatewayWithItsToken) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::tool_call(
      "channel_send",
      Json{{"channel", "whatsapp"}, {"recipient", "+15551234567"}, {"message", "hello over whatsapp"}}));
  provider.push(test::FakeReply::text("sent it"));
  test::FakeWhatsApp gateway("unused-cloud-token", "gw-token");
  ApiDaemon d(model_env({{"WHATSAPP_WEB_GATEWAY_URL", gateway.url() + "/"}, {"WHATSAPP_GATEWAY_TOKEN", "gw-token"}}),
              fake_model_config(provider) + "\n[channels.whatsapp]\nallowed_users = [\"+15551234567\"]\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(d.daemon->wait_for_log("WhatsApp adapter sending through the Web gateway")) << d.daemon->log();
  // An agent whose manifest lists channel_send uses it without asking anybody; with the
  // conversation gate off its first reply may already be the tool call.
  const std::string manifest =
      "name = \"announcer\"\n[capabilities]\ntools = [\"channel_send\"]\n[metadata]\nconversation_tool_gate = "
      "\"off\"\n";
  auto made = d.send("POST", "/api/agents", Json{{"manifest_toml", manifest}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body << d.daemon->log();
  const std::string agent = Json::parse(made.body)["agent_id"];
  auto answer = d.send("POST", "/api/agents/" + agent + "/message/stream",
                       R"({"message":"Please send a WhatsApp message to +15551234567 saying hello over whatsapp"})");
  ASSERT_EQ(answer.status, 200u) << answer.body << d.daemon->log();
  ASSERT_TRUE(gateway.platform().wait_for_sent(1, std::chrono::seconds(30))) << answer.body << d.daemon->log();
  const auto sent = gateway.platform().sent();
  EXPECT_EQ(sent[0].chat, "+15551234567");
  EXPECT_EQ(sent[0].text, "hello over whatsapp");
  EXPECT_EQ(sent[0].request.header("Authorization"), "Bearer gw-token");
}

}  // namespace
}  // namespace kestovan::e2e
