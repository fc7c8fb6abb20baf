#include <gtest/gtest.h>

#include "adapters/adapter_io.hpp"
#include "adapters/adapter_run.hpp"
#include "adapters/irc/irc_adapter.hpp"
#include "adapters/polling_fixture.hpp"
#include "support/chat_servers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::channels::adapters {
namespace {

using testing::AdapterIo;
using testing::text_of;

TEST(IrcLines, ParsesTheLineProtocol) {
  struct Case {
    std::string line;
    bool parses;
    std::optional<std::string> prefix;
    std::string command;
    std::vector<std::string> params;
    std::optional<std::string> trailing;
  };
  const std::vector<Case> cases = {
      {"   ", false, {}, "", {}, {}},
      {":nospace", false, {}, "", {}, {}},
      {"CMD a b :c d :e", true, {}, "CMD", {"a", "b"}, "c d :e"},
      {":alice!a@h PRIVMSG #chan :hello\r\n", true, "alice!a@h", "PRIVMSG", {"#chan"}, "hello"},
      {"PING :abc", true, {}, "PING", {}, "abc"},
      {":srv 001 bot :", true, "srv", "001", {"bot"}, ""},
  };
  for (const auto& c : cases) {
    auto l = parse_irc_line(c.line);
    ASSERT_EQ(l.has_value(), c.parses) << c.line;
    if (!l) continue;
    EXPECT_EQ(l->prefix, c.prefix);
    EXPECT_EQ(l->command, c.command);
    EXPECT_EQ(l->params, c.params);
    EXPECT_EQ(l->trailing, c.trailing);
  }
  EXPECT_EQ(nick_from_prefix("alice!a@h"), "alice");
  EXPECT_EQ(nick_from_prefix("server.name"), "server.name");
  auto named = parse_privmsg(*parse_irc_line(":a!b@c PRIVMSG #c :Bot: hi"), "bot");
  EXPECT_EQ(named->metadata.at("was_mentioned"), true);
  auto other = parse_privmsg(*parse_irc_line(":a!b@c PRIVMSG #c :hi all"), "bot");
  EXPECT_EQ(other->metadata.at("was_mentioned"), false);
}

TEST(IrcLines, PrivmsgBecomesAMessage) {
  struct Case {
    std::string line;
    bool yields;
    std::string platform_id;
    bool group;
    ChannelContent content;
  };
  const std::vector<Case> cases = {
      {":alice!a@h PRIVMSG #chan :hello", true, "#chan", true, content::Text{"hello"}},
      {":alice!a@h PRIVMSG bot :psst", true, "alice", false, content::Text{"psst"}},
      {":alice!a@h PRIVMSG &local :x", true, "&local", true, content::Text{"x"}},
      {":BOT!b@h PRIVMSG #chan :mine", false, "", false, content::Text{}},
      {":alice!a@h PRIVMSG #chan :", false, "", false, content::Text{}},
      {":alice!a@h PRIVMSG :no params", false, "", false, content::Text{}},
      {"PRIVMSG #chan :no prefix", false, "", false, content::Text{}},
      {":alice!a@h NOTICE #chan :hi", false, "", false, content::Text{}},
      {":alice!a@h PRIVMSG #c :/agent  coder   now", true, "#c", true, content::Command{"agent", {"coder", "now"}}},
      {":alice!a@h PRIVMSG #c :/", true, "#c", true, content::Command{"", {}}},
      {":alice!a@h PRIVMSG #c ://x", true, "#c", true, content::Command{"/x", {}}},
  };
  for (const auto& c : cases) {
    auto m = parse_privmsg(*parse_irc_line(c.line), "bot");
    ASSERT_EQ(m.has_value(), c.yields) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->sender.platform_id, c.platform_id);
    EXPECT_EQ(m->sender.display_name, "alice");
    EXPECT_EQ(m->is_group, c.group);
    EXPECT_EQ(m->content, c.content);
    EXPECT_EQ(m->metadata.at("sender_user_id"), "alice");
    if (c.group) {
      EXPECT_EQ(m->metadata.count("was_mentioned"), 1u);
    }
  }
}

TEST(IrcLines, RepliesAreCutIntoLines) {
  auto three = irc_reply_lines("#c", std::string(900, 'a'));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], "PRIVMSG #c :" + std::string(400, 'a') + "\r\n");
  EXPECT_EQ(three[2], "PRIVMSG #c :" + std::string(100, 'a') + "\r\n");
  EXPECT_EQ(irc_reply_lines("#c", "one\n\ntwo\r\nthree"),
            (std::vector<std::string>{"PRIVMSG #c :one\r\n", "PRIVMSG #c :two\r\n", "PRIVMSG #c :three\r\n"}));
  // A target long enough to push a line past 512 bytes is cut to fit.
  auto cut = irc_reply_lines(std::string(300, 't'), std::string(390, 'b'));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].size(), 512u);
  EXPECT_TRUE(cut[0].ends_with("b\r\n"));
}

TEST(IrcAdapter, SendNeedsAStartedAdapter) {
  AdapterIo io;
  IrcAdapter adapter("127.0.0.1", 1, "bot", std::nullopt, {}, false);
  auto sent = io.run(adapter.send(ChannelUser{"#c", "", std::nullopt}, content::Text{"x"}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "IRC adapter not started — call start() first");
}

TEST(IrcAdapter, StopDuringTheReconnectBackOffEndsTheStream) {
  kestovan::test::LogCapture logs("channels");
  // Nothing listens on port 1: every connection is refused at once.
  IrcAdapter adapter("127.0.0.1", 1, "bot", std::nullopt, {}, false);
  testing::IoThread loop;
  auto stream = loop.on_io(adapter.start());
  ASSERT_TRUE(stream);
  // The second refusal starts a back-off of two seconds, twice the time the stream has to end.
  ASSERT_TRUE(testing::eventually([&] { return logs.count("warning IRC connection failed: ") >= 2; }));
  loop.on_io(adapter.stop());
  EXPECT_TRUE(loop.ends(*stream, std::chrono::seconds(1))) << "the stream stayed open during the back-off";
  EXPECT_TRUE(logs.has("info IRC connection loop stopped"));
}

// Real ngircd, plain and over TLS, with a python3-irc user in the channel.
struct IrcServers : ::testing::Test {
  kestovan::test::TempDir dir;
  kestovan::test::TestCertificate cert = kestovan::test::make_test_certificate(dir.path());
  kestovan::test::EnvGuard trust{"SSL_CERT_FILE", cert.cert.string()};
  kestovan::test::IrcServer server{dir.path(), cert};
  AdapterIo io;

  void round_trip(IrcAdapter& adapter, std::uint16_t port, const std::string& bot) {
    auto stream = io.run(adapter.start());
    ASSERT_TRUE(stream);
    auto user = kestovan::test::irc_user(port, "alice", "#room", bot, "hello " + bot, "welcome alice");
    auto m = io.next(*stream);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sender.platform_id, "#room");
    EXPECT_EQ(m->sender.display_name, "alice");
    EXPECT_EQ(text_of(*m), "hello " + bot);
    ASSERT_TRUE(io.run(adapter.send(m->sender, content::Text{"welcome alice\nsecond line"})));
    EXPECT_EQ(user.get(), "welcome alice\n");
    io.run(adapter.stop());
    io.drain(*stream);
  }
};

TEST_F(IrcServers, PlainConnectionJoinsAfterTheWelcomeAndAnswers) {
  ASSERT_TRUE(server.ready());
  IrcAdapter adapter("127.0.0.1", server.plain_port(), "bot", std::nullopt, {"#room"}, false);
  round_trip(adapter, server.plain_port(), "bot");
}

TEST_F(IrcServers, TlsConnectionIsVerifiedAndATakenNickGetsAnUnderscore) {
  ASSERT_TRUE(server.ready());
  kestovan::test::LogCapture logs("channels");
  IrcAdapter first("localhost", server.tls_port(), "bot", std::nullopt, {"#room"}, true);
  auto first_stream = io.run(first.start());
  // The second one meets the nick in use and goes on as bot_.
  IrcAdapter second("localhost", server.tls_port(), "bot", std::nullopt, {"#room"}, true);
  // Only once the first holds the nick: its join answer comes after registration.
  auto probe = kestovan::test::irc_user(server.plain_port(), "probe", "#room", "bot", "ping bot", "pong probe");
  auto seen = io.next(*first_stream);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(io.run(first.send(seen->sender, content::Text{"pong probe"})));
  EXPECT_EQ(probe.get(), "pong probe\n");
  round_trip(second, server.plain_port(), "bot_");
  EXPECT_TRUE(logs.has("warning IRC: nickname 'bot' is already in use"));
  EXPECT_TRUE(logs.has("info IRC registered as bot_"));
  io.run(first.stop());
  io.drain(*first_stream);

  // A certificate the client does not trust ends the attempt before registration.
  kestovan::test::EnvGuard distrust{"SSL_CERT_FILE", (dir.path() / "none.pem").string()};
  IrcAdapter untrusting("localhost", server.tls_port(), "eve", std::nullopt, {}, true);
  auto stream = io.run(untrusting.start());
  io.run(untrusting.stop());
  io.drain(*stream);
  EXPECT_TRUE(logs.has("warning IRC connection failed: TLS handshake failed"));
}

}  // namespace
}  // namespace kestovan::channels::adapters
