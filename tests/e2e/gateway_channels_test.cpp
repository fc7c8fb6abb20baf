// Gateway chat platforms through the real daemon: a Discord bot on a scripted gateway and a
// Slack app in Socket Mode carry a user's message to the agent (the fake provider answers)
// and post the answer back, each to its fake platform whose hosts the daemon is pointed at
// with KESTOVAN_<KEY>_API_URL.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_daemon.hpp"
#include "support/fake_chat/discord.hpp"
#include "support/fake_chat/slack.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::map<std::string, std::string> gateway_env(std::map<std::string, std::string> extra) {
  extra.emplace("E2E_FAKE_KEY", "fake-key");
  extra.emplace("KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1");
  return extra;
}

TEST(GatewayChannelsDaemon, ADiscordMessageFromAnAllowedUserIsAnsweredInItsChannel) {
  test::FakeProvider provider;
  test::FakeChatPlatform platform;
  test::FakeDiscord discord(platform, 30000);
  provider.push(test::FakeReply::text("hello from the agent"));
  ApiDaemon d(
      gateway_env({{"E2E_DISCORD_TOKEN", "discord-e2e-token"}, {"KESTOVAN_DISCORD_API_URL", discord.api_url()}}),
      fake_model_config(provider) +
          "\n[channels.discord]\nbot_token_env = \"E2E_DISCORD_TOKEN\"\nallowed_users = [\"u-allowed\"]\n"
          "default_agent = \"assistant\"\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(platform.server().wait_for_websockets(1, 60s)) << d.daemon->log();
  auto gw = discord.connection(0);
  ASSERT_TRUE(gw->wait_for_frames(1, 30s)) << d.daemon->log();
  EXPECT_EQ(discord.payloads(0)[0]["op"], 2);
  ASSERT_TRUE(d.daemon->wait_for_log("Discord bot ready")) << d.daemon->log();

  // A stranger's direct message is dropped; the allowed user's reaches the agent.
  ASSERT_TRUE(discord.message_create("dm-stranger", "u-other", "hi"));
  ASSERT_TRUE(discord.message_create("dm-1", "u-allowed", "hello bot"));
  ASSERT_TRUE(platform.wait_for_sent(1, 60s)) << d.daemon->log();
  auto sent = platform.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, "dm-1");
  EXPECT_EQ(sent[0].text, "hello from the agent");
  EXPECT_EQ(sent[0].request.header("Authorization"), "Bot discord-e2e-token");
  EXPECT_EQ(d.daemon->log().find("discord-e2e-token"), std::string::npos);
}

TEST(GatewayChannelsDaemon, ASlackMentionIsAcknowledgedAndAnsweredInItsThread) {
  test::FakeProvider provider;
  test::FakeChatPlatform platform;
  test::FakeSlack slack(platform);
  provider.push(test::FakeReply::text("threaded answer"));
  ApiDaemon d(
      gateway_env(
          {{"E2E_SLACK_APP", "xapp-e2e"}, {"E2E_SLACK_BOT", "xoxb-e2e"}, {"KESTOVAN_SLACK_API_URL", slack.api_url()}}),
      fake_model_config(provider) +
          "\n[channels.slack]\napp_token_env = \"E2E_SLACK_APP\"\nbot_token_env = \"E2E_SLACK_BOT\"\n"
          "default_agent = \"assistant\"\n[channels.slack.overrides]\nthreading = true\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(platform.server().wait_for_websockets(1, 60s)) << d.daemon->log();
  const auto envelope = slack.inject_event({{"type", "app_mention"},
                                            {"channel", "C42"},
                                            {"user", "U7"},
                                            {"text", "<@UBOT> what now?"},
                                            {"ts", "1700000123.000400"}});
  ASSERT_TRUE(slack.connection(0)->wait_for_frames(1, 30s)) << d.daemon->log();
  EXPECT_EQ(Json::parse(slack.connection(0)->received()[0].data), (Json{{"envelope_id", envelope}}));
  ASSERT_TRUE(platform.wait_for_sent(1, 60s)) << d.daemon->log();
  auto sent = platform.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, "C42");
  EXPECT_EQ(sent[0].thread, "1700000123.000400");
  EXPECT_EQ(sent[0].text, "threaded answer");
}

}  // namespace
}  // namespace kestovan::e2e
