// Telegram through the real daemon, at the fake Bot API by `api_url`: an update reaches the
// agent and the answer comes back as HTML; in a group only a message that mentions the bot is
// answered; a photo's link never carries the bot token to the provider, the database or the
// log; a hot reload and a restart answer nothing twice.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_daemon.hpp"
#include "support/fake_chat/telegram.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;

const std::string kBotToken = "424242:E2E-bot-secret-XYZ";

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TelegramDaemon {
  test::FakeProvider provider;
  test::FakeTelegram tg{kBotToken};
  std::optional<ApiDaemon> d;

  TelegramDaemon() {
    const std::string config = fake_model_config(provider) + "\n[web.fetch]\nssrf_allowed_hosts = [\"127.0.0.1\"]\n" +
                               "\n[channels.telegram]\napi_url = \"" + tg.api_url() +
                               "\"\ndefault_agent = \"assistant\"\n";
    d.emplace(std::map<std::string, std::string>{{"E2E_FAKE_KEY", "fake-key"},
                                                 {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"},
                                                 {"TELEGRAM_BOT_TOKEN", kBotToken}},
              config);
  }
};

TEST(TelegramDaemon, UpdatesReachTheAgentAndAnswersComeBackAsHtml) {
  TelegramDaemon t;
  ASSERT_NE(t.d->port, 0) << t.d->daemon->log();
  ASSERT_TRUE(t.d->daemon->wait_for_log("Telegram bot @kestovan_bot connected")) << t.d->daemon->log();

  // A direct message: answered in the chat, as HTML.
  t.provider.push(test::FakeReply::text("pong from the agent"));
  t.tg.add_update(test::FakeTelegram::text_message(555, 555, "ping", "private", 1));
  ASSERT_TRUE(t.tg.wait_for_sent(1, 60s)) << t.d->daemon->log();
  auto sent = t.tg.sent();
  EXPECT_EQ(sent[0].chat, "555");
  EXPECT_NE(sent[0].text.find("pong from the agent"), std::string::npos) << sent[0].text;
  EXPECT_EQ(Json::parse(sent[0].request.body)["parse_mode"], "HTML");
  ASSERT_FALSE(t.provider.model_calls().empty());
  EXPECT_NE(t.provider.model_calls().back().body.find("ping"), std::string::npos);

  // In a group the default overrides answer only a message that mentions the bot.
  t.tg.add_update(test::FakeTelegram::text_message(-100, 555, "hello everybody", "supergroup", 2));
  auto mention = test::FakeTelegram::text_message(-100, 555, "@kestovan_bot are you there", "supergroup", 3);
  mention["entities"] = Json::array({Json{{"type", "mention"}, {"offset", 0}, {"length", 13}}});
  t.provider.push(test::FakeReply::text("here I am"));
  t.tg.add_update(mention);
  ASSERT_TRUE(t.tg.wait_for_sent(2, 60s)) << t.d->daemon->log();
  sent = t.tg.sent();
  EXPECT_EQ(sent[1].chat, "-100");
  EXPECT_NE(sent[1].text.find("here I am"), std::string::npos);

  // A photo: the agent sees the picture, fetched with the real link, yet no text that left
  // the adapter carries the token.
  t.tg.add_file("ph1", "photos/ph1.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  Json photo = test::FakeTelegram::text_message(555, 555, "", "private", 4);
  photo.erase("text");
  photo["photo"] = Json::array({Json{{"file_id", "ph1"}}});
  photo["caption"] = "look at this";
  t.provider.push(test::FakeReply::text("nice picture"));
  t.tg.add_update(photo);
  ASSERT_TRUE(t.tg.wait_for_sent(3, 60s)) << t.d->daemon->log();
  EXPECT_EQ(t.tg.sent().size(), 3u);
  EXPECT_FALSE(t.tg.server().requests_to("/file/bot" + kBotToken + "/photos/ph1.png").empty());
  for (const auto& r : t.provider.requests()) EXPECT_EQ(r.body.find("E2E-bot-secret"), std::string::npos) << r.body;
  EXPECT_EQ(t.provider.model_calls().size(), 3u);

  // A hot reload starts a new adapter: what was answered stays answered.
  auto reload = t.d->send("POST", "/api/channels/reload", "{}");
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(t.d->daemon->count("Telegram: cleared webhook, polling mode active"), 2u) << reload.body;
  t.provider.push(test::FakeReply::text("after the reload"));
  t.tg.add_update(test::FakeTelegram::text_message(555, 555, "and now?", "private", 5));
  ASSERT_TRUE(t.tg.wait_for_sent(4, 60s)) << t.d->daemon->log();
  EXPECT_NE(t.tg.sent()[3].text.find("after the reload"), std::string::npos);
  EXPECT_EQ(t.provider.model_calls().size(), 4u);

  // Everything answered was acknowledged; a restart answers nothing again.
  t.d->daemon->signal(SIGTERM);
  ASSERT_TRUE(t.d->daemon->wait_exit().has_value());
  for (const auto& entry : fs::directory_iterator(t.d->root.path() / "home" / "data")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(file_bytes(entry.path()).find("E2E-bot-secret"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(t.d->daemon->log().find("E2E-bot-secret"), std::string::npos);
  t.d->restart("daemon2.log");
  ASSERT_NE(t.d->port, 0) << t.d->daemon->log();
  ASSERT_TRUE(t.d->daemon->wait_for_log("Telegram bot @kestovan_bot connected")) << t.d->daemon->log();
  t.provider.push(test::FakeReply::text("after the restart"));
  t.tg.add_update(test::FakeTelegram::text_message(555, 555, "still there?", "private", 6));
  ASSERT_TRUE(t.tg.wait_for_sent(5, 60s)) << t.d->daemon->log();
  sent = t.tg.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[4].text.find("after the restart"), std::string::npos);
  EXPECT_EQ(t.provider.model_calls().size(), 5u);
  EXPECT_EQ(t.d->daemon->log().find("E2E-bot-secret"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::e2e
