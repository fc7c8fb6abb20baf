#include "adapters/discord/discord.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/adapter_run.hpp"
#include "support/fake_chat/discord.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using testing::AdapterRun;
using testing::eventually;
using namespace std::chrono_literals;

json discord_event(json author, json extra = json::object()) {
  json d = {{"id", "m1"}, {"channel_id", "c1"}, {"author", std::move(author)}, {"content", "hello"}};
  d.update(extra);
  return d;
}

TEST(DiscordMessageFilter, DropsWhatIsNotForTheBot) {
  struct Case {
    const char* name;
    json d;
    DiscordFilter filter;
    bool delivered;
  };
  const json user = {{"id", "u1"}, {"username", "ann"}, {"discriminator", "0"}};
  const std::vector<Case> cases = {
      {"plain guild message", discord_event(user, {{"guild_id", "g1"}}), {}, true},
      {"own message", discord_event({{"id", "bot-1"}}), {}, false},
      {"another bot", discord_event({{"id", "u2"}, {"bot", true}}), {}, false},
      {"another bot, bots allowed", discord_event({{"id", "u2"}, {"bot", true}}), {{}, {}, false}, true},
      {"listed user", discord_event(user), {{}, {"u1"}, true}, true},
      {"unlisted user", discord_event(user), {{}, {"u9"}, true}, false},
      {"listed guild", discord_event(user, {{"guild_id", "g1"}}), {{"g1"}, {}, true}, true},
      {"unlisted guild", discord_event(user, {{"guild_id", "g2"}}), {{"g1"}, {}, true}, false},
      {"direct message passes a guild list", discord_event(user), {{"g1"}, {}, true}, true},
      {"attachment only", discord_event(user, {{"content", ""}}), {}, false},
      {"no channel", discord_event(user, {{"channel_id", nullptr}}), {}, false},
      {"no author id", discord_event({{"username", "x"}}), {}, false},
  };
  for (const auto& c : cases) {
    auto msg = parse_discord_message(c.d, std::string("bot-1"), c.filter);
    EXPECT_EQ(msg.has_value(), c.delivered) << c.name;
  }
}

TEST(DiscordMessageFilter, FillsTheMessage) {
  auto d = discord_event({{"id", "u1"}, {"username", "ann"}},
                         {{"guild_id", "g1"}, {"content", "<@!bot-1> hi"}, {"timestamp", "2026-01-02T03:04:05+02:00"}});
  auto msg = parse_discord_message(d, std::string("bot-1"), {});
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->sender.platform_id, "c1");
  EXPECT_EQ(msg->sender.display_name, "ann#0000");
  EXPECT_EQ(msg->metadata.at("sender_user_id"), "u1");
  EXPECT_EQ(msg->metadata.at("was_mentioned"), true);
  EXPECT_TRUE(msg->is_group);
  EXPECT_EQ(msg->timestamp.to_rfc3339(), "2026-01-02T01:04:05Z");
  EXPECT_EQ(std::get<content::Text>(msg->content).text, "<@!bot-1> hi");

  d["content"] = "/agent  my   bot";
  d["mentions"] = json::array({{{"id", "bot-1"}}});
  msg = parse_discord_message(d, std::string("bot-1"), {});
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<content::Command>(msg->content), (content::Command{"agent", {"my", "bot"}}));
  EXPECT_EQ(msg->metadata.at("was_mentioned"), true);

  // Before READY nobody is the bot and nothing is a mention.
  msg = parse_discord_message(d, std::nullopt, {});
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->metadata.contains("was_mentioned"));
}

struct DiscordFixture : ::testing::Test {
  test::FakeChatPlatform platform;
  test::LogCapture logs{"channels"};

  std::shared_ptr<DiscordAdapter> make(test::FakeDiscord& fake) {
    return std::make_shared<DiscordAdapter>("discord-secret-token", DiscordFilter{}, 37376, fake.api_base());
  }
};

TEST_F(DiscordFixture, IdentifiesHeartbeatsAndResumesAcrossReconnects) {
  test::FakeDiscord fake(platform, 100);
  auto adapter = make(fake);
  AdapterRun run;
  ASSERT_TRUE(run.start(*adapter));
  auto& server = platform.server();
  ASSERT_TRUE(server.wait_for_websockets(1, 10s));
  auto first = fake.connection(0);
  // IDENTIFY, then the first heartbeat: READY's sequence 1 or, if it beat READY, null.
  ASSERT_TRUE(first->wait_for_frames(2, 10s));
  auto p = fake.payloads(0);
  EXPECT_EQ(p[0]["op"], 2);
  EXPECT_EQ(p[0]["d"]["token"], "discord-secret-token");
  EXPECT_EQ(p[0]["d"]["intents"], 37376);
  EXPECT_EQ(p[0]["d"]["properties"]["browser"], "kestovan");
  EXPECT_EQ(p[1]["op"], 1);
  EXPECT_TRUE(p[1]["d"].is_null() || p[1]["d"] == 1);
  ASSERT_TRUE(eventually([&] { return adapter->session().get(&DiscordSession::session_id).has_value(); }));
  EXPECT_EQ(adapter->session().get(&DiscordSession::bot_user_id), "bot-1");

  ASSERT_TRUE(fake.message_create("c7", "u1", "hi there"));
  ASSERT_TRUE(run.wait_messages(1));
  EXPECT_EQ(run.messages()[0].sender.platform_id, "c7");
  // An edit is not a second message.
  ASSERT_TRUE(fake.dispatch("MESSAGE_UPDATE", discord_event({{"id", "u1"}})));

  // RECONNECT: the next connection goes to READY's resume address and resumes.
  ASSERT_TRUE(fake.send_op(7));
  ASSERT_TRUE(server.wait_for_websockets(2, 10s));
  auto second = fake.connection(1);
  EXPECT_EQ(second->upgrade().path, "/resume/");
  EXPECT_EQ(second->upgrade().query, "v=10&encoding=json");
  ASSERT_TRUE(second->wait_for_frames(1, 10s));
  auto resume = fake.payloads(1)[0];
  EXPECT_EQ(resume["op"], 6);
  EXPECT_EQ(resume["d"]["session_id"], test::FakeDiscord::kSessionId);
  EXPECT_GE(resume["d"]["seq"].get<int>(), 2);

  // A resumable INVALID SESSION resumes again; a final one identifies afresh.
  ASSERT_TRUE(fake.send_op(9, true));
  ASSERT_TRUE(server.wait_for_websockets(3, 10s));
  ASSERT_TRUE(fake.connection(2)->wait_for_frames(1, 10s));
  EXPECT_EQ(fake.payloads(2)[0]["op"], 6);
  ASSERT_TRUE(fake.send_op(9, false));
  ASSERT_TRUE(server.wait_for_websockets(4, 10s));
  ASSERT_TRUE(fake.connection(3)->wait_for_frames(1, 10s));
  EXPECT_EQ(fake.payloads(3)[0]["op"], 2);
  EXPECT_EQ(fake.connection(3)->upgrade().path, "/resume/");

  // A heartbeat left without an ACK means a dead connection: reconnect and resume.
  ASSERT_TRUE(eventually([&] { return adapter->session().get(&DiscordSession::session_id).has_value(); }));
  fake.set_acks(false);
  ASSERT_TRUE(server.wait_for_websockets(5, 10s));
  EXPECT_TRUE(logs.has("warning Discord: heartbeat not acknowledged, reconnecting"));
  fake.set_acks(true);
  ASSERT_TRUE(fake.connection(4)->wait_for_frames(1, 10s));
  EXPECT_EQ(fake.payloads(4)[0]["op"], 6);

  EXPECT_EQ(run.messages().size(), 1u);
  ASSERT_TRUE(run.call(adapter->stop()));
  ASSERT_TRUE(run.wait_ended());
  EXPECT_TRUE(logs.has("info Discord shutdown requested"));
  EXPECT_EQ(logs.text().find("discord-secret-token"), std::string::npos);
}

TEST_F(DiscordFixture, HeartbeatIsNullBeforeAnySequence) {
  test::FakeDiscord fake(platform, 50);
  // A gateway that never answers IDENTIFY, so no sequence arrives on its own.
  test::WebSocketRoute silent;
  silent.on_open = [](test::WsTestConnection& ws) { ws.send_text(R"({"op":10,"d":{"heartbeat_interval":50}})"); };
  silent.on_frame = [](test::WsTestConnection& ws, const test::WsFrame& f) {
    if (json::parse(f.data)["op"] == 1) ws.send_text(R"({"op":11})");
  };
  platform.server().on_websocket("/gateway*", silent);
  auto adapter = make(fake);
  AdapterRun run;
  ASSERT_TRUE(run.start(*adapter));
  ASSERT_TRUE(platform.server().wait_for_websockets(1, 10s));
  auto c = fake.connection(0);
  ASSERT_TRUE(c->wait_for_frames(2, 10s));
  EXPECT_EQ(fake.payloads(0)[1], json::parse(R"({"d":null,"op":1})"));
  c->send_text(R"({"op":11,"s":41})");
  c->send_text(R"({"s":42})");  // no op: unknown, but its sequence counts
  EXPECT_TRUE(eventually([&] { return fake.payloads(0).back()["d"] == 42; }));
  EXPECT_TRUE(logs.has("debug Discord: unknown opcode 999"));
}

TEST_F(DiscordFixture, SendsPiecesOf2000BytesAndFailsOnARefusal) {
  test::FakeDiscord fake(platform);
  auto adapter = make(fake);
  AdapterRun run;
  ASSERT_TRUE(run.call(adapter->send({"c1", "ann", {}}, content::Text{std::string(4500, 'x')})));
  auto sent = platform.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text.size(), 2000u);
  EXPECT_EQ(sent[2].text.size(), 500u);
  EXPECT_EQ(sent[0].chat, "c1");
  EXPECT_EQ(sent[0].request.header("Authorization"), "Bot discord-secret-token");

  ASSERT_TRUE(run.call(adapter->send({"c1", "ann", {}}, content::Location{1, 2})));
  EXPECT_EQ(platform.sent().back().text, "(Unsupported content type)");

  fake.refuse_next_post(429);
  auto refused = run.call(adapter->send({"c1", "ann", {}}, content::Text{"hello"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("429"), std::string::npos);
  EXPECT_TRUE(run.call(adapter->send_typing({"c1", "ann", {}})));
}

}  // namespace
}  // namespace kestovan::channels
