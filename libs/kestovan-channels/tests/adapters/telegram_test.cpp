#include "adapters/telegram/telegram.hpp"

#include <gtest/gtest.h>

#include "adapters/polling_fixture.hpp"
#include "support/fake_chat/telegram.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using testing::IoThread;
using testing::RecordedSleeps;

const std::string kBotToken = "123456:SECRET-token-abc";

TEST(TelegramHtml, SanitiserKeepsTelegramTagsAndEscapesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<b>bold</b> <i>it</i> <CODE>x</CODE> <a href=\"https://e.org\">l</a>",
       "<b>bold</b> <i>it</i> <CODE>x</CODE> <a href=\"https://e.org\">l</a>"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a<br/>b", "a&lt;br/&gt;b"},
      {"<span class=\"tg-spoiler\">s</span>", "&lt;span class=\"tg-spoiler\"&gt;s&lt;/span&gt;"},
      {"1 < 2", "1 &lt; 2"},
      {"a < b > c", "a &lt; b &gt; c"},
      {"<>", "&lt;&gt;"},
      {"fish & chips > 3", "fish & chips > 3"},
      {"<tg-spoiler>x</tg-spoiler><blockquote>q</blockquote>", "<tg-spoiler>x</tg-spoiler><blockquote>q</blockquote>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_telegram_html(in), out) << in;
}

TEST(TelegramHtml, MentionsAreFoundByUtf16Offsets) {
  auto msg = [](std::string text, int offset, int length, std::string type = "mention") {
    return json{{"text", text},
                {"entities", json::array({json{{"type", type}, {"offset", offset}, {"length", length}}})}};
  };
  EXPECT_TRUE(check_mention_entities(msg("hi @MyBot", 3, 6), "mybot"));
  EXPECT_TRUE(check_mention_entities(msg("hi @mybot", 3, 6), "MyBot"));
  // An emoji outside the BMP counts two UTF-16 units; Cyrillic counts one each.
  EXPECT_TRUE(check_mention_entities(msg("\xF0\x9F\x98\x80 @MyBot", 3, 6), "MyBot"));
  EXPECT_TRUE(check_mention_entities(msg("\xD0\xBF\xD1\x80\xD0\xB8 @MyBot", 4, 6), "MyBot"));
  EXPECT_FALSE(check_mention_entities(msg("hi @MyBot", 3, 6, "bold"), "MyBot"));
  EXPECT_FALSE(check_mention_entities(msg("hi @MyBot", 5, 6), "MyBot"));  // runs past the end
  EXPECT_FALSE(check_mention_entities(msg("hi @Other", 3, 6), "MyBot"));
  EXPECT_FALSE(check_mention_entities(json{{"text", "hi @MyBot"}}, "MyBot"));
  json caption{{"caption", "look @MyBot"},
               {"caption_entities", json::array({json{{"type", "mention"}, {"offset", 5}, {"length", 6}}})}};
  EXPECT_TRUE(check_mention_entities(caption, "mybot"));
}

TEST(TelegramHtml, PiecesAreCutOutsideTagsAndKeepTheirFormatting) {
  auto plain = split_telegram_html(std::string(5000, 'a'), 4096);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].size(), 4096u);
  EXPECT_EQ(plain[1].size(), 904u);

  std::string html =
      "<b>" + std::string(30, 'x') + "</b><a href=\"https://e.org/long\">" + std::string(30, 'y') + "</a>";
  auto pieces = split_telegram_html(html, 40);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined_text;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 40u) << p;
    // Every piece is balanced: what it opens it closes.
    auto count = [&](std::string_view needle) {
      std::size_t n = 0;
      for (auto at = p.find(needle); at != std::string::npos; at = p.find(needle, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("<b>"), count("</b>")) << p;
    EXPECT_EQ(count("<a "), count("</a>")) << p;
    joined_text += telegram_html_to_plain(p);
  }
  EXPECT_EQ(joined_text, std::string(30, 'x') + std::string(30, 'y'));
  EXPECT_TRUE(pieces[1].starts_with("<b>") || pieces[1].starts_with("<a ")) << pieces[1];
  // An escape is never cut in two.
  auto escaped = split_telegram_html(std::string(35, 'z') + "&amp;&amp;", 38);
  ASSERT_EQ(escaped.size(), 2u);
  EXPECT_EQ(escaped[0], std::string(35, 'z'));
  EXPECT_EQ(escaped[1], "&amp;&amp;");
  EXPECT_EQ(telegram_html_to_plain("<b>a &lt; b</b> &amp; c"), "a < b & c");
}

struct TelegramFixture : ::testing::Test {
  kestovan::test::LogCapture logs{"channels"};
  kestovan::test::FakeTelegram fake{kBotToken};
  std::shared_ptr<RecordedSleeps> sleeps = std::make_shared<RecordedSleeps>();
  IoThread io;
  std::shared_ptr<TelegramAdapter> adapter;
  std::optional<ChannelStream> stream;

  std::shared_ptr<TelegramAdapter> make(std::vector<std::string> allowed = {}, std::string api = {}) {
    TelegramAdapter::Options options;
    options.poll = testing::recorded_options(sleeps);
    return std::make_shared<TelegramAdapter>(base::SecretText(kBotToken), std::move(allowed), std::chrono::seconds(1),
                                             api.empty() ? fake.api_url() + "//" : api, options);
  }
  void start(std::vector<std::string> allowed = {}) {
    adapter = make(std::move(allowed));
    auto s = io.on_io(adapter->start());
    ASSERT_TRUE(s) << s.error();
    stream.emplace(std::move(*s));
  }
  ChannelMessage parse(const json& message) {
    auto parsed = io.on_io(adapter->parse_update(json{{"update_id", 9}, {"message", message}}));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(ChannelMessage{});
  }
  void TearDown() override {
    if (adapter) io.on_io(adapter->stop());
    EXPECT_EQ(logs.text().find(kBotToken), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find("SECRET-token"), std::string::npos);
  }
};

TEST_F(TelegramFixture, StartChecksTheTokenClearsTheWebhookAndRegistersTheCommands) {
  fake.add_update(kestovan::test::FakeTelegram::text_message(5, 5, "sent while nobody polled"));
  start();
  EXPECT_EQ(adapter->api_url(), fake.api_url());
  EXPECT_EQ(adapter->bot_username(), "kestovan_bot");
  EXPECT_TRUE(logs.has("info Telegram bot @kestovan_bot connected"));
  EXPECT_TRUE(logs.has("info Telegram: cleared webhook, polling mode active"));
  EXPECT_TRUE(logs.has("info Telegram: registered 27 bot commands"));
  auto cmds = fake.server().requests_to("/bot" + kBotToken + "/setMyCommands");
  ASSERT_EQ(cmds.size(), 1u);
  auto body = json::parse(cmds[0].body);
  ASSERT_EQ(body["commands"].size(), 27u);
  EXPECT_EQ(body["commands"][0], (json{{"command", "start"}, {"description", "Show welcome message"}}));
  // The update queued before start was dropped with the webhook.
  EXPECT_EQ(fake.pending(), 0u);

  // A second start, and one after stop, are refused.
  EXPECT_EQ(io.on_io(adapter->start()).error(), "Telegram adapter already started");
  io.on_io(adapter->stop());
  EXPECT_EQ(io.on_io(adapter->start()).error(), "Telegram adapter was stopped; a new adapter is needed");
}

TEST_F(TelegramFixture, RefusedTokenFailsStartWithTheHint) {
  adapter = std::make_shared<TelegramAdapter>(base::SecretText("999:WRONG"), std::vector<std::string>{},
                                              std::chrono::seconds(1), fake.api_url());
  auto s = io.on_io(adapter->start());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "Telegram getMe failed: Unauthorized (Check that the bot token is correct. Get it from @BotFather on "
            "Telegram.)");
  EXPECT_EQ(s.error().find("WRONG"), std::string::npos);
}

TEST_F(TelegramFixture, UpdatesBecomeMessagesAcrossBatchesAndOffsetsAdvance) {
  start();
  auto id1 = fake.add_update(kestovan::test::FakeTelegram::text_message(-100, 77, "hello", "supergroup", 11));
  auto first = io.next(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel, ChannelType(ChannelType::Kind::Telegram));
  EXPECT_EQ(first->platform_message_id, "11");
  EXPECT_EQ(first->sender.platform_id, "-100");
  EXPECT_EQ(first->sender.display_name, "Ann Lee");
  EXPECT_TRUE(first->is_group);
  EXPECT_EQ(first->metadata.at("sender_user_id"), "77");
  EXPECT_EQ(first->timestamp, base::Timestamp::from_unix_seconds(1767000000));
  EXPECT_EQ(std::get<content::Text>(first->content).text, "hello");

  // A dropped update (no message) is acknowledged all the same.
  fake.add_update(json{{"chat", 1}}, "channel_post");
  fake.add_update(kestovan::test::FakeTelegram::text_message(5, 5, "second"));
  auto second = io.next(*stream);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<content::Text>(second->content).text, "second");

  auto polls = fake.server().requests_to("/bot" + kBotToken + "/getUpdates");
  ASSERT_GE(polls.size(), 2u);
  auto first_body = json::parse(polls[0].body);
  EXPECT_FALSE(first_body.contains("offset"));
  EXPECT_EQ(first_body["timeout"], 30);
  EXPECT_EQ(first_body["allowed_updates"], json::array({"message", "edited_message"}));
  bool saw_offset = false;
  for (const auto& p : polls) saw_offset |= json::parse(p.body).value("offset", std::int64_t{0}) == id1 + 1;
  EXPECT_TRUE(saw_offset);
  // After stop the loop ends with its line.
  io.on_io(adapter->stop());
  EXPECT_FALSE(io.next(*stream).has_value());
  EXPECT_TRUE(logs.has("info Telegram polling loop stopped"));
}

TEST_F(TelegramFixture, UpdateParserTable) {
  start({});
  fake.add_file("p3", "photos/p3.png", "\x89PNG\r\n\x1a\nxx");
  fake.add_file("d1", "docs/report.pdf", "%PDF");
  json base = kestovan::test::FakeTelegram::text_message(5, 5, "");
  base.erase("text");

  auto with = [&](json extra) {
    json m = base;
    for (auto& [k, v] : extra.items()) m[k] = v;
    return parse(m);
  };
  // Commands need the entity; the bot's name after "@" is cut off.
  auto cmd = with(json{{"text", "/start@SomeBot  a   b"},
                       {"entities", json::array({json{{"type", "bot_command"}, {"offset", 0}, {"length", 13}}})}});
  EXPECT_EQ(std::get<content::Command>(cmd.content), (content::Command{"start", {"a", "b"}}));
  EXPECT_EQ(std::get<content::Text>(with(json{{"text", "/start@SomeBot a"}}).content).text, "/start@SomeBot a");

  // Photo: the last size; the link is masked, and the adapter gives the real one back.
  auto photo = with(
      json{{"photo", json::array({{{"file_id", "p1"}}, {{"file_id", "p2"}}, {{"file_id", "p3"}}})}, {"caption", "hi"}});
  const auto& image = std::get<content::Image>(photo.content);
  EXPECT_EQ(image.url, fake.api_url() + "/file/bot***/photos/p3.png");
  EXPECT_EQ(image.caption, "hi");
  EXPECT_EQ(io.on_io(adapter->resolve_media_url(image.url)),
            fake.api_url() + "/file/bot" + kBotToken + "/photos/p3.png");
  EXPECT_EQ(io.on_io(adapter->resolve_media_url("https://elsewhere/x.png")), "https://elsewhere/x.png");

  EXPECT_EQ(
      std::get<content::Text>(with(json{{"photo", json::array({{{"file_id", "nope"}}})}, {"caption", "hi"}}).content)
          .text,
      "[Photo received: hi]");
  EXPECT_EQ(std::get<content::File>(with(json{{"document", {{"file_id", "d1"}, {"file_name", "r.pdf"}}}}).content),
            (content::File{fake.api_url() + "/file/bot***/docs/report.pdf", "r.pdf"}));
  EXPECT_EQ(std::get<content::Text>(with(json{{"document", {{"file_id", "zz"}}}}).content).text,
            "[Document received: document]");
  EXPECT_EQ(std::get<content::Text>(with(json{{"voice", {{"file_id", "zz"}, {"duration", 7}}}}).content).text,
            "[Voice message, 7s]");
  EXPECT_EQ(std::get<content::Location>(with(json{{"location", {{"latitude", 52.5}, {"longitude", 13}}}}).content),
            (content::Location{52.5, 13.0}));

  // Reply context.
  auto reply =
      with(json{{"text", "now"},
                {"reply_to_message", {{"message_id", 3}, {"text", "earlier"}, {"from", {{"first_name", "Ann"}}}}}});
  EXPECT_EQ(std::get<content::Text>(reply.content).text, "[Replying to Ann: earlier]\n\nnow");
  EXPECT_EQ(reply.metadata.at("reply_to_message_id"), 3);
  auto photo_reply = with(json{{"text", "now"}, {"reply_to_message", {{"message_id", 4}, {"photo", json::array()}}}});
  EXPECT_EQ(std::get<content::Text>(photo_reply.content).text, "now");
  EXPECT_EQ(photo_reply.metadata.at("reply_to_message_id"), 4);

  // Channel posts, forum topics, dates.
  json post = base;
  post.erase("from");
  post["sender_chat"] = {{"id", -1009}};
  post["text"] = "news";
  post["message_thread_id"] = 17;
  post["date"] = 0;
  auto posted = parse(post);
  EXPECT_EQ(posted.sender.display_name, "Unknown Channel");
  EXPECT_EQ(posted.metadata.at("sender_user_id"), "-1009");
  EXPECT_EQ(posted.thread_id, "17");
  EXPECT_EQ(posted.timestamp, base::Timestamp::from_unix_seconds(0));

  // Mentions count in groups only.
  json mention = kestovan::test::FakeTelegram::text_message(-5, 8, "hi @kestovan_bot", "group");
  mention["entities"] = json::array({json{{"type", "mention"}, {"offset", 3}, {"length", 13}}});
  EXPECT_EQ(parse(mention).metadata.at("was_mentioned"), true);
  mention["chat"]["type"] = "private";
  EXPECT_FALSE(parse(mention).metadata.contains("was_mentioned"));

  // Drops.
  for (const json& bad : {json{{"update_id", 1}}, json{{"update_id", 2}, {"message", {{"chat", {{"id", 1}}}}}},
                          json{{"update_id", 3}, {"message", {{"from", {{"id", 1}}}, {"chat", {{"id", 1}}}}}}}) {
    EXPECT_FALSE(io.on_io(adapter->parse_update(bad)).has_value()) << bad;
  }
}

TEST_F(TelegramFixture, AllowedUsersFilterBySenderId) {
  adapter = make({"12345"});
  auto ok = io.on_io(adapter->parse_update(
      json{{"update_id", 1}, {"message", kestovan::test::FakeTelegram::text_message(-7, 12345, "hi", "group")}}));
  EXPECT_TRUE(ok.has_value());
  auto no = io.on_io(adapter->parse_update(
      json{{"update_id", 2}, {"message", kestovan::test::FakeTelegram::text_message(99, 99, "hi")}}));
  EXPECT_FALSE(no.has_value());
  EXPECT_TRUE(
      logs.has("info Telegram: ignoring inbound message \xE2\x80\x94 sender not in allowed_users; add this "
               "numeric id or clear the list update_id=2 sender_id=99"));
  adapter.reset();
}

TEST_F(TelegramFixture, BackoffSeriesAnd409And429OnTheInjectedClock) {
  kestovan::test::HttpTestServer server;
  const std::string bot = "/bot" + kBotToken;
  server.handle("GET", bot + "/getMe", [](const auto&) {
    return kestovan::test::ScriptedResponse::json(200, R"({"ok":true,"result":{"username":"b"}})");
  });
  server.handle("POST", bot + "/deleteWebhook",
                [](const auto&) { return kestovan::test::ScriptedResponse::json(401, "{}"); });
  server.handle("POST", bot + "/setMyCommands",
                [](const auto&) { return kestovan::test::ScriptedResponse::json(200, R"({"ok":false})"); });
  auto fail = kestovan::test::ScriptedResponse::text(502, "bad gateway");
  for (int i = 0; i < 7; ++i) server.enqueue("POST", bot + "/getUpdates", fail);
  server.enqueue("POST", bot + "/getUpdates", kestovan::test::ScriptedResponse::json(409, "{}"));
  server.enqueue("POST", bot + "/getUpdates",
                 kestovan::test::ScriptedResponse::json(429, R"({"ok":false,"parameters":{"retry_after":17}})"));
  server.enqueue("POST", bot + "/getUpdates", kestovan::test::ScriptedResponse::text(429, "slow down"));
  server.enqueue("POST", bot + "/getUpdates",
                 kestovan::test::ScriptedResponse::json(200, R"({"ok":true,"result":[]})"));
  server.enqueue("POST", bot + "/getUpdates", kestovan::test::ScriptedResponse::json(200, R"({"ok":false})"));
  server.enqueue("POST", bot + "/getUpdates", kestovan::test::ScriptedResponse::text(200, "not json"));
  server.enqueue("POST", bot + "/getUpdates", fail);

  adapter = make({}, server.base_url());
  auto s = io.on_io(adapter->start());
  ASSERT_TRUE(s);
  stream.emplace(std::move(*s));
  EXPECT_TRUE(logs.has("info Telegram: cleared webhook, polling mode active"));
  EXPECT_TRUE(
      logs.has("warning Telegram: setMyCommands failed (non-fatal): Telegram setMyCommands failed: unknown error"));
  ASSERT_TRUE(sleeps->wait_for(16));
  io.on_io(adapter->stop());
  using std::chrono::seconds;
  const std::vector<polling::Duration> expected = {
      seconds(1),  seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(60),  // 502s
      seconds(60),                                                                             // 409
      seconds(17), seconds(5),                                                                 // 429s
      seconds(1),                                                                              // poll interval
      seconds(1),                                                                              // ok=false
      seconds(1),  seconds(2), seconds(4)};  // unparsable resets nothing; then 502s again
  auto got = sleeps->all();
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(logs.has("warning Telegram getUpdates failed (502 Bad Gateway): bad gateway, retrying in 1s"));
  EXPECT_TRUE(logs.has("warning Telegram 409 Conflict \xE2\x80\x94 stale polling session, retrying in 60s"));
  EXPECT_TRUE(logs.has("warning Telegram rate limited, retry after 17s"));
  EXPECT_TRUE(logs.has("warning Telegram rate limited, retry after 5s"));
  EXPECT_TRUE(logs.has("warning Telegram getUpdates returned ok=false"));
  EXPECT_TRUE(logs.has("warning Telegram getUpdates parse error: "));
}

TEST_F(TelegramFixture, EveryOutboundKindCarriesTheThread) {
  adapter = make();
  const ChannelUser chat{"+42", "Ann", std::nullopt};
  std::vector<ChannelContent> kinds = {
      content::Text{std::string(5000, 'a')},
      content::Image{"https://e.org/p.png", std::nullopt},
      content::Image{"https://e.org/p.png", "<b>cap</b>"},
      content::File{"https://e.org/f.pdf", "f.pdf"},
      content::FileData{{'h', 'i'}, "notes.txt", "text/plain"},
      content::Voice{"https://e.org/v.ogg", 3},
      content::Location{std::nan(""), 13.4},
      content::Command{"status", {}},
      content::Command{"status", {"a", "b"}},
  };
  for (auto& c : kinds) {
    auto r = io.on_io(adapter->send_in_thread(chat, c, "17"));
    EXPECT_TRUE(r) << r.error();
  }
  auto sent = fake.sent();
  ASSERT_EQ(sent.size(), 10u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.chat, "42");
    EXPECT_EQ(s.thread, "17") << s.request.path;
  }
  auto body = [&](std::size_t i) { return json::parse(sent[i].request.body); };
  EXPECT_EQ(sent[0].text.size(), 4096u);
  EXPECT_EQ(sent[1].text.size(), 904u);
  EXPECT_EQ(body(0)["parse_mode"], "HTML");
  EXPECT_FALSE(body(2).contains("caption"));
  EXPECT_FALSE(body(2).contains("parse_mode"));
  EXPECT_EQ(body(3)["caption"], "<b>cap</b>");
  EXPECT_EQ(body(3)["parse_mode"], "HTML");
  EXPECT_EQ(body(4)["caption"], "f.pdf");
  EXPECT_FALSE(body(4).contains("parse_mode"));
  // The upload is a multipart form: chat id, the file with its name and type, the thread.
  const auto& upload = sent[5].request;
  EXPECT_TRUE(upload.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(upload.body.find("name=\"document\"; filename=\"notes.txt\"\r\nContent-Type: text/plain\r\n\r\nhi\r\n"),
            std::string::npos);
  EXPECT_LT(upload.body.find("name=\"chat_id\""), upload.body.find("name=\"document\""));
  EXPECT_EQ(sent[5].text, "notes.txt");
  EXPECT_TRUE(body(7)["latitude"].is_null());
  EXPECT_EQ(sent[8].text, "/status");
  EXPECT_EQ(sent[9].text, "/status a b");

  // A thread id that is no number is left out; a chat id that is no number sends nothing.
  EXPECT_TRUE(io.on_io(adapter->send_in_thread(ChannelUser{"-5", "", {}}, content::Text{"t"}, "topic name")));
  EXPECT_FALSE(json::parse(fake.sent().back().request.body).contains("message_thread_id"));
  EXPECT_EQ(json::parse(fake.sent().back().request.body)["chat_id"], -5);
  for (std::string bad : {"42a", "+", "-", "", "+-1"}) {
    EXPECT_EQ(io.on_io(adapter->send(ChannelUser{bad, "", {}}, content::Text{"t"})).error(),
              "Invalid Telegram chat_id: " + bad);
  }
  EXPECT_EQ(io.on_io(adapter->send(chat, content::FileData{{}, "x", "not a type"})).error(),
            "Invalid MIME type: not a type");
  EXPECT_EQ(fake.sent().size(), 11u);
  EXPECT_TRUE(io.on_io(adapter->send_typing(chat)));
  // The reaction goes out detached: it is waited for at the fake, not left in flight.
  const auto before = fake.server().request_count();
  EXPECT_TRUE(io.on_io(adapter->send_reaction(chat, "9", LifecycleReaction{"\xF0\x9F\x91\x80", {}, true})));
  ASSERT_TRUE(fake.server().wait_for_requests(before + 1, std::chrono::seconds(10)));
  const auto reaction = fake.server().requests().back();
  EXPECT_TRUE(reaction.path.ends_with("/setMessageReaction")) << reaction.path;
  EXPECT_EQ(json::parse(reaction.body),
            (json{{"chat_id", 42},
                  {"message_id", 9},
                  {"reaction", json::array({{{"type", "emoji"}, {"emoji", "\xF0\x9F\x91\x80"}}})}}));
  EXPECT_EQ(io.on_io(adapter->send_reaction(chat, "x", LifecycleReaction{})).error(), "Invalid Telegram message_id: x");
}

TEST_F(TelegramFixture, RefusedHtmlIsResentPlainAndASecondRefusalFailsTheSend) {
  adapter = make();
  const ChannelUser chat{"42", "Ann", std::nullopt};
  fake.set_refusal(
      [](std::string_view method, const json& body) { return method == "sendMessage" && body.contains("parse_mode"); });
  ASSERT_TRUE(io.on_io(adapter->send(chat, content::Text{"<b>bold &lt; x</b>"})));
  ASSERT_EQ(fake.sent().size(), 1u);
  EXPECT_EQ(fake.sent()[0].text, "bold < x");
  EXPECT_TRUE(logs.has("warning Telegram sendMessage failed (400 Bad Request): "));

  fake.set_refusal(
      [](std::string_view method, const json&) { return method == "sendMessage" || method == "sendPhoto"; });
  auto refused = io.on_io(adapter->send(chat, content::Text{"two\npieces"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Telegram sendMessage failed (400 Bad Request): ")) << refused.error();
  auto photo = io.on_io(adapter->send(chat, content::Image{"https://e.org/p.png", std::nullopt}));
  ASSERT_FALSE(photo);
  EXPECT_TRUE(photo.error().starts_with("Telegram sendPhoto failed: ")) << photo.error();
}

}  // namespace
}  // namespace kestovan::channels
