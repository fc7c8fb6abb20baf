#include "support/fake_chat/viber.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/viber/viber_adapter.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;
using test::FakeViber;

const std::string kViberToken = "viber-token";

json viber_text(std::string text) {
  return json{{"event", "message"},
              {"timestamp", 1457764197627},
              {"message_token", 4912661846655238145},
              {"sender", {{"id", "01234567890A="}, {"name", "Jane"}, {"avatar", "http://avatar"}}},
              {"message", {{"type", "text"}, {"text", std::move(text)}, {"tracking_data", "kestovan"}}}};
}

TEST(ViberEvents, SignatureVectorsAndParsing) {
  // From `openssl dgst -sha256 -hmac <token>`.
  EXPECT_EQ(ViberAdapter::signature("viber-token", R"({"event":"message"})"),
            "8662db274ace2789eb542df80a014f1e35af127ee96dbf695bb7cef5eba3e930");
  EXPECT_EQ(ViberAdapter::signature("key", "hello"),
            "9307b3b915efb5171ff14d8cb55fbcc798c6c0ef1456d66ded1a6aa723a58b7b");

  auto msg = parse_viber_event(viber_text("/agent  main  dev"));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->channel, ChannelType::custom("viber"));
  EXPECT_EQ(msg->platform_message_id, "4912661846655238145");
  EXPECT_EQ(msg->sender.platform_id, "01234567890A=");
  EXPECT_EQ(msg->sender.display_name, "Jane");
  EXPECT_EQ(msg->content, (ChannelContent{content::Command{"agent", {"main", "dev"}}}));
  EXPECT_EQ(msg->metadata.at("sender_avatar"), "http://avatar");
  EXPECT_EQ(msg->metadata.at("tracking_data"), "kestovan");
  EXPECT_FALSE(msg->is_group);

  auto bare = viber_text("hi there");
  bare["sender"] = json{{"avatar", ""}};
  bare["message_token"] = "123";
  bare["message"].erase("tracking_data");
  msg = parse_viber_event(bare);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->sender.display_name, "Unknown");
  EXPECT_EQ(msg->sender.platform_id, "");
  EXPECT_EQ(msg->metadata.at("sender_id"), "");
  EXPECT_EQ(msg->platform_message_id, "");
  EXPECT_FALSE(msg->metadata.contains("sender_avatar"));
  EXPECT_FALSE(msg->metadata.contains("tracking_data"));
  EXPECT_EQ(text_of(msg->content), "hi there");

  std::vector<json> skipped = {json{{"event", "conversation_started"}}, json{{"event", "subscribed"}},
                               json{{"event", "delivered"}}, viber_text("")};
  auto picture = viber_text("x");
  picture["message"]["type"] = "picture";
  skipped.push_back(picture);
  auto nobody = viber_text("x");
  nobody.erase("sender");
  skipped.push_back(nobody);
  for (const auto& e : skipped) EXPECT_FALSE(parse_viber_event(e).has_value()) << e.dump();
}

class ViberAdapterTest : public HookFixture {
 protected:
  FakeViber fake;
  std::shared_ptr<ViberAdapter> adapter() {
    return std::make_shared<ViberAdapter>(kViberToken, "https://bot.example/viber/webhook///", 0,
                                          loopback(fake.api_base()));
  }
};

TEST_F(ViberAdapterTest, StartRegistersTheWebhookAndChecksCallbacks) {
  auto viber = adapter();
  auto [stream, port] = start(viber);
  auto reg = fake.platform().server().requests_to("/pa/set_webhook");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(json::parse(reg[0].body),
            (json{{"url", "https://bot.example/viber/webhook"},
                  {"event_types",
                   {"delivered", "seen", "failed", "subscribed", "unsubscribed", "conversation_started", "message"}},
                  {"send_name", true},
                  {"send_photo", true}}));
  const std::string body = viber_text("hello").dump();
  struct Case {
    std::string name, body;
    std::optional<std::string> signature;
    unsigned status;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"right", body, FakeViber::sign(kViberToken, body), 200, 1},
      {"missing", body, std::nullopt, 401, 0},
      {"wrong", body, FakeViber::sign("other", body), 401, 0},
      {"upper-case hex", body,
       [&] {
         auto s = FakeViber::sign(kViberToken, body);
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       401, 0},
      {"not JSON", "nope", FakeViber::sign(kViberToken, "nope"), 400, 0},
      {"other event", R"({"event":"seen"})", FakeViber::sign(kViberToken, R"({"event":"seen"})"), 200, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.signature) headers.emplace_back("X-Viber-Content-Signature", *c.signature);
    EXPECT_EQ(post(port, "/viber/webhook", c.body, headers).status, c.status) << c.name;
    EXPECT_EQ(queued(stream).size(), c.queued) << c.name;
  }
}

TEST_F(ViberAdapterTest, StartFailures) {
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/pa/get_account_info", 401, "no", "Viber authentication failed 401 Unauthorized: no"},
      {"/pa/get_account_info", 200, R"({"status":2})", "Viber API error: unknown error"},
      {"/pa/get_account_info", 200, R"({"status":"0"})", "Viber API error: unknown error"},
      {"/pa/set_webhook", 500, "down", "Viber set_webhook failed 500 Internal Server Error: down"},
      {"/pa/set_webhook", 200, R"({"status":1,"status_message":"invalidUrl"})", "Viber set_webhook error: invalidUrl"},
  };
  for (const auto& c : cases) {
    FakeViber f;
    f.answer(c.path, c.status, c.body);
    auto viber = std::make_shared<ViberAdapter>(kViberToken, "https://x", 0, loopback(f.api_base()));
    auto got = on_io(viber->start());
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(ViberAdapterTest, SendsPiecesPicturesAndPlaceholders) {
  auto viber = adapter();
  const ChannelUser user{.platform_id = "01234567890A=", .display_name = "Jane", .internal_user_id = std::nullopt};
  std::string text(15000, 'v');
  ASSERT_TRUE(on_io(viber->send(user, content::Text{text})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text.size(), 7000u);
  EXPECT_EQ(sent[2].text.size(), 1000u);
  EXPECT_EQ(json::parse(sent[0].request.body)["sender"], (json{{"name", "Kestovan"}}));

  // A refusal inside a 200 answer is logged and the rest still goes out; a 500 stops the send.
  {
    test::LogCapture logs("channels");
    fake.answer("/pa/send_message", 200, R"({"status":6,"status_message":"notSubscribed"})");
    ASSERT_TRUE(on_io(viber->send(user, content::Text{text})).has_value());
    EXPECT_EQ(logs.count("warning Viber send_message API error: notSubscribed"), 3u);
  }
  fake.answer("/pa/send_message", 500, "oops");
  const auto before = fake.platform().server().requests_to("/pa/send_message").size();
  auto failed = on_io(viber->send(user, content::Text{text}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Viber send_message error 500 Internal Server Error: oops");
  EXPECT_EQ(fake.platform().server().requests_to("/pa/send_message").size() - before, 1u);

  fake.answer("/pa/send_message", 200, R"({"status":0})");
  ASSERT_TRUE(on_io(viber->send(user, content::Image{"https://img/p.jpg", std::nullopt})).has_value());
  auto pic = json::parse(fake.platform().sent().back().request.body);
  EXPECT_EQ(pic["type"], "picture");
  EXPECT_EQ(pic["media"], "https://img/p.jpg");
  EXPECT_EQ(pic["text"], "");
  EXPECT_FALSE(pic.contains("tracking_data"));
  ASSERT_TRUE(on_io(viber->send(user, content::File{"https://f", "f.txt"})).has_value());
  EXPECT_EQ(fake.platform().sent().back().text, "(Unsupported content type)");
}

}  // namespace
}  // namespace kestovan::channels::hooktest
