#include "support/fake_chat/messenger.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/messenger/messenger_adapter.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;

json fb_event(std::string text, std::string mid = "mid.1") {
  return json{{"sender", {{"id", "PSID1"}}},
              {"recipient", {{"id", "PAGE1"}}},
              {"timestamp", 1700000000123},
              {"message", {{"mid", std::move(mid)}, {"text", std::move(text)}}}};
}
json fb_batch(std::vector<json> events) {
  return json{{"object", "page"}, {"entry", json::array({json{{"id", "PAGE1"}, {"messaging", std::move(events)}}})}};
}

TEST(MessengerEvents, BatchesBecomeMessages) {
  auto echo = fb_event("mine", "mid.e");
  echo["message"]["is_echo"] = true;
  auto not_echo = fb_event("/agent  coder now", "mid.3");
  not_echo["message"]["is_echo"] = false;
  not_echo["message"]["quick_reply"] = {{"payload", "QR"}};
  not_echo["message"]["nlp"] = {{"entities", {{"greetings", 1}}}};
  not_echo["timestamp"] = 1.5;
  auto msgs = messenger_messages(fb_batch({fb_event("hi"), echo, not_echo}));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].sender.platform_id, "PSID1");
  EXPECT_EQ(msgs[0].platform_message_id, "mid.1");
  EXPECT_EQ(msgs[0].metadata.at("recipient_id"), "PAGE1");
  EXPECT_EQ(msgs[0].metadata.at("timestamp"), 1700000000123u);
  EXPECT_FALSE(msgs[0].metadata.contains("quick_reply_payload"));
  EXPECT_EQ(msgs[1].content, (ChannelContent{content::Command{"agent", {"coder", "now"}}}));
  EXPECT_EQ(msgs[1].metadata.at("timestamp"), 0u);
  EXPECT_EQ(msgs[1].metadata.at("quick_reply_payload"), "QR");
  EXPECT_EQ(msgs[1].metadata.at("nlp_entities"), (json{{"greetings", 1}}));

  auto attachment = fb_event("");
  attachment["message"].erase("text");
  attachment["message"]["attachments"] = json::array({{{"type", "image"}}});
  EXPECT_TRUE(messenger_messages(fb_batch({attachment, fb_event(""), json{{"postback", {}}}})).empty());
  auto other = fb_batch({fb_event("hi")});
  other["object"] = "instagram";
  EXPECT_TRUE(messenger_messages(other).empty());
}

class MessengerTest : public HookFixture {
 protected:
  test::FakeMessenger fake;
  std::shared_ptr<MessengerAdapter> adapter(std::string verify = "vt", std::string page = "page-token") {
    hooks::HookOptions o = loopback(fake.api_base());
    o.bind_address.reset();  // its own default: loopback
    return std::make_shared<MessengerAdapter>(std::move(page), std::move(verify), 0, std::move(o));
  }
};

TEST_F(MessengerTest, HandshakeAndEventsOnALoopbackListener) {
  test::LogCapture logs("channels");
  auto fb = adapter();
  auto [stream, port] = start(fb);
  EXPECT_TRUE(logs.has("info Messenger adapter authenticated as Kestovan Page"));
  EXPECT_TRUE(logs.has("info Messenger webhook server listening on 127.0.0.1:0"));
  EXPECT_TRUE(logs.has("info Messenger: events are not signed"));
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"?hub.mode=subscribe&hub.verify_token=vt&hub.challenge=12%2034", 200, "12 34"},
      {"?hub.mode=subscribe&hub.verify_token=vt", 200, ""},
      {"?hub.mode=Subscribe&hub.verify_token=vt&hub.challenge=1", 403, ""},
      {"?hub.mode=subscribe&hub.verify_token=nope&hub.challenge=1", 403, ""},
      {"?hub.mode=subscribe&hub.challenge=1", 403, ""},
      {"?hub.mode=subscribe&hub.verify_token=%zz", 400, "Invalid query string"},
  };
  for (const auto& c : cases) {
    auto answer = request("GET", port, "/webhook" + c.query, "");
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  EXPECT_EQ(post(port, "/webhook", fb_batch({fb_event("a"), fb_event("b")}).dump()).status, 200u);
  auto got = queued(stream);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text_of(got[1].content), "b");
  EXPECT_EQ(post(port, "/webhook", "nope").status, 400u);
}

TEST_F(MessengerTest, WithoutAVerifyTokenTheHandshakeFails) {
  auto fb = adapter("");
  auto [stream, port] = start(fb);
  EXPECT_EQ(request("GET", port, "/webhook?hub.mode=subscribe&hub.verify_token=&hub.challenge=1", "").status, 403u);
}

TEST_F(MessengerTest, SendsAndStartFailure) {
  auto fb = adapter();
  const ChannelUser user{.platform_id = "PSID1", .display_name = "", .internal_user_id = std::nullopt};
  fake.refuse_send(2, 400, R"({"error":{"message":"bad"}})");
  auto failed = on_io(fb->send(user, content::Text{std::string(4500, 'm')}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), R"(Messenger Send API error 400 Bad Request: {"error":{"message":"bad"}})");
  EXPECT_EQ(fake.platform().server().requests_to("/v18.0/me/messages").size(), 2u);
  ASSERT_TRUE(on_io(fb->send(user, content::Text{std::string(4500, 'm')})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 4u);  // the first piece of the failed send, then three
  EXPECT_EQ(sent[1].text.size(), 2000u);
  EXPECT_EQ(sent[3].text.size(), 500u);
  EXPECT_EQ(json::parse(sent[3].request.body)["messaging_type"], "RESPONSE");

  const auto before = fake.platform().server().requests_to("/v18.0/me/messages").size();
  ASSERT_TRUE(on_io(fb->send(user, content::Image{"https://i/p.png", std::string()})).has_value());
  EXPECT_EQ(fake.platform().server().requests_to("/v18.0/me/messages").size() - before, 1u);
  fake.refuse_send(1, 400, "no image");
  auto image = on_io(fb->send(user, content::Image{"https://i/q.png", std::string("cap")}));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "Messenger image send error 400 Bad Request: no image");
  EXPECT_EQ(fake.platform().sent().back().text, "cap");
  ASSERT_TRUE(on_io(fb->send(user, content::Voice{"v", 1})).has_value());
  EXPECT_EQ(fake.platform().sent().back().text, "(Unsupported content type)");
  fake.refuse_send(1, 500, "x");
  EXPECT_TRUE(on_io(fb->send_typing(user)).has_value());
  EXPECT_EQ(json::parse(fake.platform().server().requests_to("/v18.0/me/messages").back().body),
            (json{{"recipient", {{"id", "PSID1"}}}, {"sender_action", "typing_on"}}));

  auto wrong = adapter("vt", "other");
  auto refused = on_io(wrong->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Messenger authentication failed 400 Bad Request: ")) << refused.error();
}

}  // namespace
}  // namespace kestovan::channels::hooktest
