#include "adapters/twitch/twitch_adapter.hpp"

#include <gtest/gtest.h>

#include "adapters/adapter_io.hpp"
#include "support/chat_servers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::channels::adapters {
namespace {

using testing::AdapterIo;
using testing::text_of;

const IrcDialect kTwitch{.channel = "twitch", .label = "Twitch", .twitch = true};

TEST(TwitchLines, LoginChannelsAndChatLines) {
  EXPECT_EQ(irc_pass_line("abc123", kTwitch), "PASS oauth:abc123\r\n");
  EXPECT_EQ(irc_pass_line("oauth:abc123", kTwitch), "PASS oauth:abc123\r\n");
  EXPECT_EQ(irc_pass_line("OAuth:abc", kTwitch), "PASS oauth:OAuth:abc\r\n");
  EXPECT_EQ(irc_pass_line("secret", IrcDialect{}), "PASS secret\r\n");
  for (const char* c : {"somechannel", "#somechannel", "##somechannel"}) EXPECT_EQ(twitch_channel(c), "#somechannel");
  EXPECT_EQ(twitch_channel("Loud"), "#Loud");

  struct Case {
    std::string line;
    bool yields;
    ChannelContent content;
  };
  const std::vector<Case> cases = {
      {":alice!alice@alice.tmi.twitch.tv PRIVMSG #somechannel :hello", true, content::Text{"hello"}},
      {":alice!a@h PRIVMSG #c :!agent coder", true, content::Command{"agent", {"coder"}}},
      {":alice!a@h PRIVMSG #c :/!help", true, content::Command{"help", {}}},
      {":alice!a@h PRIVMSG #c :!", true, content::Command{"", {}}},
      {":KBot!k@h PRIVMSG #c :mine", false, {}},
      {":alice!a@h PRIVMSG #c :", false, {}},
      {"@badge-info=;color= :alice!a@h PRIVMSG #c :tagged", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_irc_line(c.line);
    auto m = parsed ? parse_privmsg(*parsed, "kbot", kTwitch) : std::nullopt;
    ASSERT_EQ(m.has_value(), c.yields) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->content, c.content);
    EXPECT_EQ(m->channel, ChannelType::custom("twitch"));
    EXPECT_TRUE(m->is_group);
    EXPECT_EQ(m->sender.display_name, "alice");
    EXPECT_EQ(m->platform_message_id.size(), 36u);
    EXPECT_EQ(m->metadata.at("sender_user_id"), "alice");
  }
}

TEST(TwitchLines, ServerFollowsTheOverride) {
  {
    kestovan::test::EnvGuard none{"KESTOVAN_TWITCH_API_URL", std::nullopt};
    auto s = twitch_server();
    EXPECT_EQ(s.host, "irc.chat.twitch.tv");
    EXPECT_EQ(s.port, 6697);
    EXPECT_TRUE(s.tls);
  }
  kestovan::test::EnvGuard plain{"KESTOVAN_TWITCH_API_URL", "irc://127.0.0.1:7000"};
  auto s = twitch_server();
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 7000);
  EXPECT_FALSE(s.tls);
}

// Real ngircd over TLS, with a python3-irc user in the channel.
TEST(TwitchServers, TlsLoginJoinsAndAnswersInTheChannel) {
  kestovan::test::TempDir dir;
  auto cert = kestovan::test::make_test_certificate(dir.path());
  kestovan::test::EnvGuard trust{"SSL_CERT_FILE", cert.cert.string()};
  // The server checks the token as Twitch would: the bot must log in with "oauth:<token>".
  kestovan::test::IrcServer server{dir.path(), cert, "oauth:abc123"};
  kestovan::test::EnvGuard user_password{"IRC_PASSWORD", "oauth:abc123"};
  ASSERT_TRUE(server.ready());
  kestovan::test::LogCapture logs("channels");
  AdapterIo io;
  auto adapter = make_twitch_adapter("abc123", {"room"}, "kbot",
                                     TwitchServer{.host = "localhost", .port = server.tls_port(), .tls = true});
  EXPECT_EQ(adapter->name(), "twitch");
  auto stream = io.run(adapter->start());
  ASSERT_TRUE(stream);
  auto user = kestovan::test::irc_user(server.plain_port(), "alice", "#room", "kbot", "!ask kbot", "hi alice");
  auto m = io.next(*stream);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sender.platform_id, "#room");
  EXPECT_EQ(m->content, (ChannelContent{content::Command{"ask", {"kbot"}}}));
  ASSERT_TRUE(io.run(adapter->send(m->sender, content::Text{"hi alice"})));
  EXPECT_EQ(user.get(), "hi alice\n");
  io.run(adapter->stop());
  io.drain(*stream);
  EXPECT_TRUE(logs.has("info Twitch registered as kbot"));
  EXPECT_TRUE(logs.has("info Twitch adapter shutting down"));
}

}  // namespace
}  // namespace kestovan::channels::adapters
