#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/flock/flock_adapter.hpp"
#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/pumble/pumble_adapter.hpp"
#include "support/fake_chat/pumble.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;

TEST(PumbleEvents, MessagesFromEvents) {
  json e = {
      {"type", "message.new"}, {"text", "/agent  main  dev"}, {"user", "U1"}, {"user_name", "Ann"}, {"channel", "C1"},
      {"ts", "111.2"},         {"thread_ts", "100.1"}};
  auto m = pumble_message(e, "BOT1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->content, (ChannelContent{content::Command{"agent", {"main", "dev"}}}));
  EXPECT_EQ(m->sender.platform_id, "C1");
  EXPECT_EQ(m->sender.display_name, "Ann");
  EXPECT_TRUE(m->is_group);
  EXPECT_EQ(m->thread_id, "100.1");
  EXPECT_EQ(m->metadata.at("ts"), "111.2");
  EXPECT_EQ(m->metadata.at("sender_user_id"), "U1");

  json dm = {{"type", "message"},  {"message", {{"text", "inner"}}}, {"user_id", "U2"},
             {"channel_id", "D1"}, {"channel_type", "im"},           {"timestamp", "5"}};
  m = pumble_message(dm, "BOT1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(text_of(m->content), "inner");
  EXPECT_FALSE(m->is_group);
  EXPECT_EQ(m->platform_message_id, "5");
  dm["channel_type"] = "IM";
  EXPECT_TRUE(pumble_message(dm, "BOT1")->is_group);

  auto empty_top = e;
  empty_top["text"] = "";
  empty_top["message"] = {{"text", "inner"}};
  auto own = e;
  own["user"] = "BOT1";
  for (const auto& skipped : {empty_top, own, json{{"type", "reaction"}}, json{{"text", "x"}}})
    EXPECT_FALSE(pumble_message(skipped, "BOT1").has_value()) << skipped.dump();
}

TEST(FlockEvents, MessagesFromEvents) {
  json e = {{"name", "chat.receiveMessage"},
            {"message", {{"text", "hi"}, {"from", "u:ann"}, {"to", "g:team"}, {"uid", "m1"}, {"fromName", "Ann"}}}};
  auto m = flock_message(e, "u:bot1");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->is_group);
  EXPECT_EQ(m->sender.platform_id, "g:team");
  EXPECT_EQ(m->sender.display_name, "Ann");
  EXPECT_EQ(m->metadata.at("sender_user_id"), "u:ann");
  EXPECT_EQ(m->platform_message_id, "m1");

  // A direct chat names the bot in `to`: the reply goes back to the writer.
  json dm = {{"name", "client.messageAction"},
             {"message", {{"text", "yo"}, {"from", "u:ann"}, {"to", "u:bot1"}, {"id", "7"}}}};
  m = flock_message(dm, "u:bot1");
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->is_group);
  EXPECT_EQ(m->sender.platform_id, "u:ann");
  EXPECT_EQ(m->sender.display_name, "u:ann");
  EXPECT_EQ(m->platform_message_id, "7");
  EXPECT_EQ(m->metadata.at("to"), "u:bot1");

  auto own = e;
  own["message"]["from"] = "u:bot1";
  auto blank = e;
  blank["message"]["text"] = "";
  for (const auto& skipped : {own, blank, json{{"name", "app.install"}}, json{{"name", "other"}}})
    EXPECT_FALSE(flock_message(skipped, "u:bot1").has_value()) << skipped.dump();
}

class PumbleFlockTest : public HookFixture {
 protected:
  static hooks::HookOptions own_bind(std::string api) {
    auto o = loopback(std::move(api));
    o.bind_address.reset();
    return o;
  }
};

TEST_F(PumbleFlockTest, PumbleListensOnLoopbackAndRepliesInThreads) {
  test::FakePumble fake;
  test::LogCapture logs("channels");
  auto pumble = std::make_shared<PumbleAdapter>("pumble-token", 0, own_bind(fake.api_base()));
  auto [stream, port] = start(pumble);
  EXPECT_TRUE(logs.has("info Pumble adapter authenticated (bot_id: BOT1)"));
  EXPECT_TRUE(logs.has("info Pumble webhook server listening on 127.0.0.1:0"));
  auto challenge = post(port, "/pumble/events", R"({"type":"url_verification","challenge":"abc"})");
  EXPECT_EQ(challenge.status, 200u);
  EXPECT_EQ(json::parse(challenge.body), (json{{"challenge", "abc"}}));
  EXPECT_EQ(post(port, "/pumble/events", R"({"type":"message.new","text":"hey","user":"U1","channel":"C1"})").body,
            "{}");
  EXPECT_EQ(queued(stream).size(), 1u);
  EXPECT_EQ(post(port, "/pumble/events", "{{").status, 400u);

  const ChannelUser chan{.platform_id = "C1", .display_name = "", .internal_user_id = std::nullopt};
  fake.refuse_send(2, 403, "nope");
  auto failed = on_io(pumble->send(chan, content::Text{std::string(9000, 'p')}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Pumble API error 403 Forbidden: nope");
  EXPECT_EQ(fake.platform().sent().size(), 1u);
  ASSERT_TRUE(on_io(pumble->send_in_thread(chan, content::Text{std::string(9000, 'p')}, "100.1")).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].text.size(), 1000u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(sent[i].thread, "100.1");
  fake.refuse_send(1, 500, "x");
  auto thread_failed = on_io(pumble->send_in_thread(chan, content::Image{"u", std::nullopt}, "1"));
  ASSERT_FALSE(thread_failed.has_value());
  EXPECT_EQ(thread_failed.error(), "Pumble thread reply error 500 Internal Server Error: x");

  fake.auth(401, "{}");
  auto wrong = std::make_shared<PumbleAdapter>("pumble-token", 0, own_bind(fake.api_base()));
  auto refused = on_io(wrong->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Pumble authentication failed");
}

TEST_F(PumbleFlockTest, FlockEventsAndSends) {
  test::FakeFlock fake;
  auto flock = std::make_shared<FlockAdapter>("flock-token", 0, own_bind(fake.api_base()));
  auto [stream, port] = start(flock);
  const std::string event = R"({"name":"chat.receiveMessage","message":{"text":"hello","from":"u:ann","to":"u:bot1"}})";
  EXPECT_EQ(post(port, "/flock/events", event).status, 200u);
  EXPECT_EQ(post(port, "/flock/events", R"({"name":"app.install"})").status, 200u);
  auto got = queued(stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender.platform_id, "u:ann");

  const ChannelUser ann{.platform_id = "u:ann", .display_name = "", .internal_user_id = std::nullopt};
  fake.refuse_send(2, 200, "not json");
  ASSERT_TRUE(on_io(flock->send(ann, content::Text{std::string(9000, 'f')})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 2u);  // the second piece's answer was not JSON: ignored
  EXPECT_EQ(sent[0].text.size(), 4096u);
  EXPECT_EQ(sent[1].text.size(), 808u);
  fake.refuse_send(2, 200, R"({"error":"RateLimited"})");
  const auto before = fake.platform().server().requests_to("/v2/chat.sendMessage").size();
  auto failed = on_io(flock->send(ann, content::Text{std::string(9000, 'f')}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), R"(Flock API error: "RateLimited")");
  EXPECT_EQ(fake.platform().server().requests_to("/v2/chat.sendMessage").size() - before, 2u);
  ASSERT_TRUE(on_io(flock->send(ann, content::File{"u", "f"})).has_value());
  EXPECT_EQ(fake.platform().sent().back().text, "(Unsupported content type)");

  auto wrong = std::make_shared<FlockAdapter>("other", 0, own_bind(fake.api_base()));
  auto refused = on_io(wrong->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Flock authentication failed");
}

}  // namespace
}  // namespace kestovan::channels::hooktest
