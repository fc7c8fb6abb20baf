// Mastodon and Gitter through the real daemon: the bridge builds each adapter from config.toml
// with its token from the environment, a person's mention on the platform's fake reaches the
// agent (fake provider), and the answer is posted back where that person reads it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_daemon.hpp"
#include "support/fake_chat/social.hpp"

namespace kestovan::e2e {
namespace {

TEST(SocialHttpChannelsDaemon, AMastodonMentionIsAnsweredUnderIt) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("hello from the agent"));
  test::FakeMastodon mastodon("mast-token");
  const std::string config = fake_model_config(provider) + "\n[channels.mastodon]\ninstance_url = \"" +
                             mastodon.http_url() + "/\"\ndefault_agent = \"assistant\"\n";
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"},
               {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"},
               {"MASTODON_ACCESS_TOKEN", "mast-token"}},
              config);
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(mastodon.server().wait_for_requests(1, std::chrono::seconds(20))) << d.daemon->log();
  mastodon.add_mention("2", "<p><span class=\"h-card\">@kbot</span> what is new?</p>");
  ASSERT_TRUE(mastodon.wait_for_sent(1, std::chrono::seconds(60))) << d.daemon->log();
  const auto sent = mastodon.sent().front();
  EXPECT_EQ(sent.text, "hello from the agent");
  EXPECT_EQ(sent.thread, "");  // the mention answered no status, so neither does the reply
  EXPECT_EQ(sent.chat, "unlisted");
  EXPECT_EQ(d.daemon->log().find("mast-token"), std::string::npos);
}

TEST(SocialHttpChannelsDaemon, AGitterLineNamingTheBotIsAnsweredInTheRoom) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("the answer, in the room"));
  test::FakeGitter gitter("gitter-token");
  gitter.add_room("room1", "acme/general");
  const std::string config =
      fake_model_config(provider) + "\n[channels.gitter]\nroom_id = \"room1\"\ndefault_agent = \"assistant\"\n";
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"},
               {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"},
               {"GITTER_TOKEN", "gitter-token"},
               {"KESTOVAN_GITTER_API_URL", gitter.http_url()}},
              config);
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(gitter.server().wait_for_requests(3, std::chrono::seconds(20))) << d.daemon->log();
  gitter.add_message("room1", "ann", "just chatting");  // not addressed: the group policy leaves it
  gitter.add_message("room1", "ann", "@kbot what is new?");
  ASSERT_TRUE(gitter.wait_for_sent(1, std::chrono::seconds(60))) << d.daemon->log();
  const auto sent = gitter.sent().front();
  EXPECT_EQ(sent.chat, "room1");
  EXPECT_EQ(sent.text, "the answer, in the room");
  EXPECT_EQ(gitter.sent().size(), 1u);
  EXPECT_EQ(d.daemon->log().find("gitter-token"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::e2e
