// What the social and forum adapters do beyond the shared journey: their parsers, token and
// session lifetimes on a clock the test turns, Mastodon's fall-back from its stream, reply
// chains and thread forms, Gitter's stream cut anywhere, and their rows of the adapter table.

#include <gtest/gtest.h>

#include <atomic>

#include "adapters/adapter_io.hpp"
#include "adapters/adapter_run.hpp"
#include "adapters/bluesky/bluesky.hpp"
#include "adapters/discourse/discourse.hpp"
#include "adapters/gitter/gitter.hpp"
#include "adapters/linkedin/linkedin.hpp"
#include "adapters/mastodon/mastodon.hpp"
#include "adapters/polling_fixture.hpp"
#include "adapters/reddit/reddit.hpp"
#include "kestovan/channels/adapters/adapter_table.hpp"
#include "support/fake_chat/social.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::adapters {
namespace {

using nlohmann::json;
using testing::AdapterIo;
using testing::RecordedSleeps;
using testing::text_of;
namespace fakes = kestovan::test;
using namespace std::chrono_literals;

// A steady clock the test moves forward by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  void advance(std::chrono::seconds s) { *offset_s += s.count(); }
  social::SteadyClock clock() const {
    return [o = offset_s, b = base] { return b + std::chrono::seconds(o->load()); };
  }
};

social::SocialOptions fast_options(const std::shared_ptr<RecordedSleeps>& sleeps, const std::string& host = {}) {
  social::SocialOptions o;
  o.sleep = testing::recorded_options(sleeps).sleep;
  if (!host.empty()) o.api_base = o.auth_base = o.stream_base = host;
  return o;
}

ChannelContent command(std::string name, std::vector<std::string> args) {
  return content::Command{std::move(name), std::move(args)};
}

TEST(SocialParsers, MastodonStatusHtmlBecomesText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>Hello &lt;b&gt; &#65;&#x42; &amp;amp;</p>", "Hello <b> AB &amp;"},
      {"<p>one</p><br><p>two</p>", "one\n\ntwo"},
      {"<P>a<BR/>b</P>", "a\nb"},
      {"<div>x</div><ul><li>y</li></ul>", "x\ny"},
      {R"(<span class="h-card"><a href="https://x/@kbot">@<span>kbot</span></a></span> hi)", "@kbot hi"},
      {"a > b", "a > b"},
      {"&unknown; &#0; &#x1F30D;", "&unknown; \xEF\xBF\xBD \xF0\x9F\x8C\x8D"},
      {"<p> &nbsp;</p>", "\xC2\xA0"},
      {"<p>  </p>", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(MastodonAdapter::html_to_text(html), text) << html;
}

TEST(SocialParsers, MastodonNotifications) {
  const json account = {{"id", "2"}, {"username", "ann"}, {"acct", "ann@x"}};
  auto mention = [&](std::string content) {
    return json{{"id", "n1"},
                {"type", "mention"},
                {"account", account},
                {"status", {{"id", "s1"}, {"content", std::move(content)}}}};
  };
  auto m = MastodonAdapter::parse_notification(mention("<p>/agent coder  fast</p>"), "1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content, command("agent", {"coder", "fast"}));
  EXPECT_EQ(m->sender, (ChannelUser{"2", "ann", std::nullopt}));  // no display name: the username
  EXPECT_FALSE(m->thread_id);
  EXPECT_FALSE(m->metadata.contains("in_reply_to_id"));
  EXPECT_EQ(m->metadata.at("visibility"), "public");
  EXPECT_EQ(m->metadata.at("notification_id"), "n1");

  auto text = MastodonAdapter::parse_notification(mention("<p>@kbot /help</p>"), "1");
  ASSERT_TRUE(text);
  EXPECT_EQ(text_of(*text), "@kbot /help");

  EXPECT_FALSE(MastodonAdapter::parse_notification(mention("<p>hi</p>"), "2"));  // the account itself
  EXPECT_FALSE(MastodonAdapter::parse_notification(mention("<br>"), "1"));
  auto other = mention("<p>hi</p>");
  other["type"] = "favourite";
  EXPECT_FALSE(MastodonAdapter::parse_notification(other, "1"));
  auto no_account = mention("<p>hi</p>");
  no_account.erase("account");
  EXPECT_FALSE(MastodonAdapter::parse_notification(no_account, "1"));
}

TEST(SocialParsers, BlueskyNotifications) {
  auto note = [](std::string reason, std::string text) {
    return json{{"uri", "at://a/p/1"},
                {"cid", "c1"},
                {"reason", std::move(reason)},
                {"indexedAt", "2026-01-01T00:00:00.000Z"},
                {"author", {{"did", "did:plc:ann"}, {"handle", "ann.bsky.social"}}},
                {"record", {{"text", std::move(text)}}}};
  };
  const std::vector<std::pair<std::string, ChannelContent>> contents = {
      {"/agent  coder   fast", command("agent", {"coder", "fast"})},
      {"//help", command("help", {})},
      {"/", command("", {})},
      {"a/b", content::Text{"a/b"}},
  };
  for (const auto& [text, want] : contents) {
    auto m = BlueskyAdapter::parse_notification(note("mention", text), "did:plc:kbot");
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->content, want) << text;
  }
  auto m = BlueskyAdapter::parse_notification(note("reply", "hi"), "did:plc:kbot");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sender, (ChannelUser{"did:plc:ann", "ann.bsky.social", std::nullopt}));
  EXPECT_FALSE(m->metadata.contains("reply_ref"));
  auto with_reply = note("reply", "hi");
  with_reply["record"]["reply"] = json{{"root", {{"uri", "at://r"}}}, {"parent", {{"uri", "at://p"}}}};
  auto r = BlueskyAdapter::parse_notification(with_reply, "did:plc:kbot");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata.at("reply_ref"), with_reply["record"]["reply"]);

  EXPECT_FALSE(BlueskyAdapter::parse_notification(note("like", "hi"), "did:plc:kbot"));
  EXPECT_FALSE(BlueskyAdapter::parse_notification(note("mention", "hi"), "did:plc:ann"));
  EXPECT_FALSE(BlueskyAdapter::parse_notification(note("mention", ""), "did:plc:kbot"));
  auto no_record = note("mention", "hi");
  no_record.erase("record");
  EXPECT_FALSE(BlueskyAdapter::parse_notification(no_record, "did:plc:kbot"));
  EXPECT_EQ(BlueskyAdapter("id", "pw", "http://h///").service_url(), "http://h");
  EXPECT_EQ(BlueskyAdapter("id", "pw", "").service_url(), kBlueskyPublicService);
}

TEST(SocialParsers, RedditComments) {
  auto comment = [](std::string author, std::string body, std::string kind = "t1") {
    return json{{"kind", std::move(kind)},
                {"data", {{"id", "c9"}, {"name", "t1_c9"}, {"author", std::move(author)}, {"body", std::move(body)}}}};
  };
  const std::vector<std::pair<std::string, ChannelContent>> contents = {
      {"/", command("", {})},
      {"/cmd a  b\nc", command("cmd", {"a", "b", "c"})},
      {"/cmd\nmore", command("cmd\nmore", {})},
      {"plain /text", content::Text{"plain /text"}},
  };
  for (const auto& [body, want] : contents) {
    auto m = RedditAdapter::parse_comment(comment("ann", body), "kbot");
    ASSERT_TRUE(m) << body;
    EXPECT_EQ(m->content, want) << body;
    EXPECT_EQ(m->sender.platform_id, "t1_c9");  // replies answer the comment itself
    EXPECT_FALSE(m->metadata.contains("permalink"));
  }
  EXPECT_FALSE(RedditAdapter::parse_comment(comment("KBOT", "hi"), "kbot"));
  EXPECT_FALSE(RedditAdapter::parse_comment(comment("[deleted]", "hi"), "kbot"));
  EXPECT_FALSE(RedditAdapter::parse_comment(comment("[removed]", "hi"), "kbot"));
  EXPECT_FALSE(RedditAdapter::parse_comment(comment("ann", ""), "kbot"));
  EXPECT_FALSE(RedditAdapter::parse_comment(comment("ann", "hi", "t3"), "kbot"));
  EXPECT_FALSE(RedditAdapter::parse_comment(json{{"kind", "t1"}}, "kbot"));
}

TEST(SocialParsers, GroupPostsNamingTheAccountAddressIt) {
  auto comment = [](std::string body) {
    return json{{"kind", "t1"}, {"data", {{"id", "c1"}, {"author", "ann"}, {"body", std::move(body)}}}};
  };
  auto post = [](std::string raw) { return json{{"id", 50}, {"username", "ann"}, {"raw", std::move(raw)}}; };
  for (const auto& [text, named] : std::vector<std::pair<std::string, bool>>{
           {"thanks u/KBot", true}, {"thanks kbot", false}, {"@kbot?", false}}) {
    EXPECT_EQ(RedditAdapter::parse_comment(comment(text), "kbot")->metadata.at("was_mentioned"), named) << text;
  }
  for (const auto& [text, named] : std::vector<std::pair<std::string, bool>>{
           {"@KBot can you help", true}, {"kbot can you help", false}}) {
    EXPECT_EQ(DiscourseAdapter::parse_post(post(text), "kbot", "system", {})->metadata.at("was_mentioned"), named)
        << text;
  }
}

TEST(SocialParsers, GitterStreamLines) {
  auto line = GitterAdapter::parse_stream_message(
      R"({"id":"m1","text":"two\nlines","fromUser":{"username":"ann","displayName":"Ann Lee"}})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "two\nlines");
  EXPECT_EQ(line->display_name, "Ann Lee");
  auto plain = GitterAdapter::parse_stream_message(R"({"id":"m2","text":"hi","fromUser":{"username":"ann"}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->display_name, "ann");
  for (std::string_view bad : {R"({"id":"m3","text":"","fromUser":{"username":"ann"}})",
                               R"({"id":"m4","text":"hi"})", R"({"id":5,"text":"hi","fromUser":{"username":"ann"}})",
                               R"({"id":"m6","text":"hi","fromUser":{"username":7}})", "not json", "[1]"}) {
    EXPECT_FALSE(GitterAdapter::parse_stream_message(bad)) << bad;
  }
}

TEST(SocialParsers, LinkedInElementsAndOrganization) {
  auto e = LinkedInAdapter::parse_message_element(
      json{{"id", "m1"}, {"body", {{"text", "hi"}}}, {"senderName", "Ann"}, {"threadId", "t"}, {"createdAt", 5}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sender_urn, "unknown");
  EXPECT_EQ(e->sender_name, "Ann");
  EXPECT_EQ(e->thread, "t");
  EXPECT_EQ(e->created_at, 5);
  auto both = LinkedInAdapter::parse_message_element(
      json{{"id", "m1"}, {"body", {{"text", "hi"}}}, {"conversationId", "c"}, {"threadId", "t"}, {"createdAt", "5"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->thread, "c");
  EXPECT_EQ(both->sender_name, "LinkedIn User");
  EXPECT_EQ(both->created_at, 0);
  EXPECT_FALSE(LinkedInAdapter::parse_message_element(json{{"id", 1}, {"body", {{"text", "hi"}}}}));
  EXPECT_FALSE(LinkedInAdapter::parse_message_element(json{{"id", "m"}, {"body", {{"text", ""}}}}));

  EXPECT_EQ(LinkedInAdapter("t", "12345").organization_urn(), "urn:li:organization:12345");
  EXPECT_EQ(LinkedInAdapter("t", "urn:li:person:9").organization_urn(), "urn:li:person:9");
}

TEST(RedditAdapter, TokenIsReusedUntilFiveMinutesBeforeItsLifetimeEnds) {
  struct Case {
    std::optional<std::int64_t> lifetime;
    std::chrono::seconds still_cached;  // after this long the token is still used
    std::chrono::seconds renewed;       // after this long a new one is asked for
  };
  for (const Case& c : {Case{3600, 3299s, 3300s}, Case{std::nullopt, 3299s, 3300s}, Case{300, 0s, 0s}}) {
    fakes::FakeReddit f("cid", "cs", "kbot", "pw");
    f.set_token_lifetime(c.lifetime);
    ManualClock clock;
    auto options = fast_options(std::make_shared<RecordedSleeps>(), f.http_url());
    options.now = clock.clock();
    RedditAdapter adapter("cid", "cs", "kbot", "pw", {"rust"}, options);
    AdapterIo io;
    ASSERT_TRUE(io.run(adapter.send(ChannelUser{"t1_a", "", {}}, content::Text{"one"})));
    const auto first = f.token_requests();
    EXPECT_EQ(first, 1u);
    clock.advance(c.still_cached);
    ASSERT_TRUE(io.run(adapter.send(ChannelUser{"t1_a", "", {}}, content::Text{"two"})));
    EXPECT_EQ(f.token_requests(), c.still_cached == c.renewed ? 2u : 1u);
    clock.advance(c.renewed - c.still_cached);
    ASSERT_TRUE(io.run(adapter.send(ChannelUser{"t1_a", "", {}}, content::Image{"http://x/y.png", std::nullopt})));
    EXPECT_EQ(f.token_requests(), c.still_cached == c.renewed ? 3u : 2u);
    EXPECT_EQ(f.sent().back().text, kRedditUnsupported);
    EXPECT_EQ(f.sent().back().chat, "t1_a");
  }
}

TEST(RedditAdapter, StartChecksAccountAndSubreddits) {
  fakes::FakeReddit f("cid", "cs", "kbot", "pw");
  AdapterIo io;
  RedditAdapter none("cid", "cs", "kbot", "pw", {}, fast_options(std::make_shared<RecordedSleeps>(), f.http_url()));
  auto refused = io.run(none.start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Reddit adapter: no subreddits configured to monitor");
  EXPECT_EQ(f.server().requests_to("/api/v1/me").size(), 1u);

  RedditAdapter bad_client("cid", "other", "kbot", "pw", {"rust"},
                           fast_options(std::make_shared<RecordedSleeps>(), f.http_url()));
  auto bad = io.run(bad_client.start());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), R"(Reddit OAuth2 token error 401 Unauthorized: {"message": "Unauthorized", "error": 401})");
  const auto token_request = f.server().requests_to("/api/v1/access_token").back();
  EXPECT_EQ(token_request.header("User-Agent"), "duskwell:v1.0.0 (by /u/duskwell-bot)");
  EXPECT_EQ(token_request.body, "grant_type=password&username=kbot&password=pw");
}

TEST(BlueskyAdapter, PostingRefreshesAnOldSessionAndLogsInWhenRefreshIsRefused) {
  fakes::FakeBluesky f("kbot.bsky.social", "pw");
  ManualClock clock;
  auto options = fast_options(std::make_shared<RecordedSleeps>());
  options.now = clock.clock();
  BlueskyAdapter adapter("kbot.bsky.social", "pw", f.http_url(), options);
  AdapterIo io;
  ASSERT_TRUE(io.run(adapter.send(ChannelUser{}, content::Text{"first"})));  // no session yet: a login
  EXPECT_EQ(f.logins(), 1u);
  clock.advance(5099s);
  ASSERT_TRUE(io.run(adapter.send(ChannelUser{}, content::Text{"second"})));
  EXPECT_EQ(f.refreshes(), 0u);
  clock.advance(1s);
  ASSERT_TRUE(io.run(adapter.send(ChannelUser{}, content::Text{"third"})));
  EXPECT_EQ(f.refreshes(), 1u);
  EXPECT_EQ(f.logins(), 1u);

  f.revoke_sessions();
  clock.advance(5100s);
  ASSERT_TRUE(io.run(adapter.send(ChannelUser{}, content::Text{"fourth"})));
  EXPECT_EQ(f.refreshes(), 2u);
  EXPECT_EQ(f.logins(), 2u);
  ASSERT_EQ(f.sent().size(), 4u);
  EXPECT_EQ(f.sent().back().chat, "did:plc:kbot");
  auto record = json::parse(f.sent().back().request.body)["record"];
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record["$type"], "app.bsky.feed.post");
  EXPECT_EQ(record["createdAt"].get<std::string>().size(), 24u);  // 2026-01-01T00:00:00.000Z
}

TEST(BlueskyAdapter, RefusedPollDropsTheSessionAndLogsInAgain) {
  kestovan::test::LogCapture logs("channels");
  fakes::FakeBluesky f("kbot.bsky.social", "pw");
  auto sleeps = std::make_shared<RecordedSleeps>();
  BlueskyAdapter adapter("kbot.bsky.social", "pw", f.http_url(), fast_options(sleeps));
  AdapterIo io;
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(stream);
  f.expire_access_tokens();
  ASSERT_TRUE(testing::eventually([&] { return f.logins() >= 2; }));
  EXPECT_TRUE(logs.has("warning Bluesky: notification fetch returned 401 Unauthorized"));
  f.add_notification("mention", "did:plc:ann", "after the new login");
  auto m = io.next(*stream);
  ASSERT_TRUE(m);
  EXPECT_EQ(text_of(*m), "after the new login");
  // Once a page has been seen, the polls name it and mark it seen.
  ASSERT_TRUE(testing::eventually([&] {
    const auto polls = f.server().requests_to("/xrpc/app.bsky.notification.listNotifications");
    return polls.back().query.find("&seenAt=20") != std::string::npos &&
           !f.server().requests_to("/xrpc/app.bsky.notification.updateSeen").empty();
  }));
  EXPECT_EQ(f.server().requests_to("/xrpc/app.bsky.notification.listNotifications").front().query, "limit=25");
  io.run(adapter.stop());
  io.drain(*stream);
  EXPECT_TRUE(logs.has("info Bluesky polling loop stopped"));
}

TEST(MastodonAdapter, RefusedStreamFallsBackToPollingForGood) {
  kestovan::test::LogCapture logs("channels");
  fakes::FakeMastodon f("tok");
  f.refuse_stream(404);
  f.add_mention("2", "<p>written before the start</p>", std::nullopt, 60000);
  auto sleeps = std::make_shared<RecordedSleeps>();
  MastodonAdapter adapter(f.http_url(), "tok", fast_options(sleeps));
  AdapterIo io;
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(testing::eventually([&] { return f.server().requests_to("/api/v1/notifications").size() >= 2; }));
  f.add_mention("2", "<p>new</p>");
  auto m = io.next(*stream);
  ASSERT_TRUE(m);
  EXPECT_EQ(text_of(*m), "new");
  f.add_mention("2", "<p>newer</p>");
  auto n = io.next(*stream);
  ASSERT_TRUE(n);
  EXPECT_EQ(text_of(*n), "newer");
  EXPECT_EQ(f.stream_requests(), 1u);
  EXPECT_TRUE(logs.has("warning Mastodon SSE: non-success status 404 Not Found, falling back to polling"));
  const auto polls = f.server().requests_to("/api/v1/notifications");
  EXPECT_EQ(polls.front().query, "types[]=mention&limit=30");
  EXPECT_NE(polls.back().query.find("&since_id="), std::string::npos);
  io.run(adapter.stop());
  io.drain(*stream);
}

TEST(MastodonAdapter, ReplyPiecesFormAChainUnderTheThread) {
  fakes::FakeMastodon f("tok");
  MastodonAdapter adapter(f.http_url() + "//", "tok", fast_options(std::make_shared<RecordedSleeps>()));
  EXPECT_TRUE(adapter.suppress_error_responses());
  AdapterIo io;
  ASSERT_TRUE(io.run(adapter.send_in_thread(ChannelUser{}, content::Text{std::string(1200, 'x')}, "77")));
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].thread, "77");
  EXPECT_EQ(sent[1].thread, "100");
  EXPECT_EQ(sent[2].thread, "101");
  for (const auto& s : sent) EXPECT_EQ(s.chat, "unlisted");
  EXPECT_EQ(sent[2].text.size(), 200u);
  ASSERT_TRUE(io.run(adapter.send(ChannelUser{}, content::Image{"http://x/y.png", std::nullopt})));
  EXPECT_EQ(f.sent().back().text, "(Unsupported content type)");
  EXPECT_EQ(f.sent().back().thread, "");
}

TEST(DiscourseAdapter, RepliesGoToTheTopicTheThreadOrRecipientNames) {
  fakes::FakeDiscourse f("key");
  DiscourseAdapter adapter(f.http_url(), "key", "system", {}, fast_options(std::make_shared<RecordedSleeps>()));
  AdapterIo io;
  for (std::string thread : {"topic-42", "42", "+42"}) {
    ASSERT_TRUE(io.run(adapter.send_in_thread(ChannelUser{}, content::Text{"hi"}, thread))) << thread;
    EXPECT_EQ(f.sent().back().chat, "42");
  }
  for (std::string thread : {"topic-", "topic-x", "-1"}) {
    auto r = io.run(adapter.send_in_thread(ChannelUser{}, content::Text{"hi"}, thread));
    ASSERT_FALSE(r) << thread;
    EXPECT_EQ(r.error(), "Discourse: invalid thread_id format");
  }
  for (std::string id : {"0", "abc", "ann"}) {
    auto r = io.run(adapter.send(ChannelUser{id, "", {}}, content::Text{"hi"}));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Discourse: cannot send without topic_id in platform_id");
  }
  const auto posted = json::parse(f.sent().back().request.body);
  EXPECT_EQ(posted.dump(), R"({"raw":"hi","topic_id":42})");
  EXPECT_EQ(f.sent().back().request.header("Api-Username"), "system");
}

TEST(GitterAdapter, StreamLinesCutAnywhereArriveWhole) {
  fakes::FakeGitter f("tok");
  f.add_room("room1", "acme/general");
  auto sleeps = std::make_shared<RecordedSleeps>();
  GitterAdapter adapter("tok", "room1", fast_options(sleeps, f.http_url()));
  AdapterIo io;
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(stream);
  const std::string a = R"({"id":"1","text":"grüße","fromUser":{"username":"ann"}})";
  const std::string b = R"({"id":"2","text":"/help me  now","fromUser":{"username":"bob"}})";
  const std::string c = R"({"id":"3","text":"@KBot third","fromUser":{"username":"cy"}})";
  const std::string bytes = a + "\n \n\n" + b + "\r\n" + c + "\n";
  const auto cut = a.find("ü") + 1;  // inside the character
  f.add_raw_chunks("room1", {bytes.substr(0, cut), bytes.substr(cut, bytes.size() - cut - 10),
                             bytes.substr(bytes.size() - 10)});
  auto m1 = io.next(*stream);
  ASSERT_TRUE(m1);
  EXPECT_EQ(text_of(*m1), "grüße");
  auto m2 = io.next(*stream);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->content, command("help", {"me", "now"}));
  auto m3 = io.next(*stream);
  ASSERT_TRUE(m3);
  EXPECT_EQ(text_of(*m3), "@KBot third");
  EXPECT_EQ(m3->metadata.at("was_mentioned"), true);
  EXPECT_EQ(m1->metadata.at("was_mentioned"), false);
  EXPECT_EQ(f.server().requests_to("/v1/rooms/room1/chatMessages").front().header("Accept"), "application/json");
  io.run(adapter.stop());
  io.drain(*stream);
}

TEST(SocialAdapters, FailuresBackOffDoubling) {
  using kestovan::test::HttpTestServer;
  using kestovan::test::ScriptedResponse;
  using Ms = std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::function<void(HttpTestServer&)> script;
    std::function<std::shared_ptr<ChannelAdapter>(const std::string& url, social::SocialOptions)> make;
    std::vector<Ms> sleeps;  // the first waits the task asks for
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"discourse",
       [](HttpTestServer& s) {
         s.enqueue("GET", "/session/current.json", ScriptedResponse::json(200, R"({"current_user":{"username":"k"}})"));
         s.enqueue("GET", "/posts.json", ScriptedResponse::json(200, R"({"latest_posts":[]})"));
         s.enqueue("GET", "/posts.json", ScriptedResponse::text(500, "oops"));
       },
       [](const std::string& url, social::SocialOptions o) {
         return std::make_shared<DiscourseAdapter>(url, "key", "system", std::vector<std::string>{}, o);
       },
       {10s, 1s, 10s, 2s, 10s, 4s, 10s, 8s},
       "warning Discourse: poll error: Discourse: HTTP 500 Internal Server Error, backing off 4s"},
      {"linkedin",
       [](HttpTestServer& s) {
         s.enqueue("GET", "/v2/organizations/1", ScriptedResponse::json(200, R"({"localizedName":"Acme"})"));
         s.enqueue("GET", "/v2/organizationMessages", ScriptedResponse::text(503, "busy"));
       },
       [](const std::string& url, social::SocialOptions o) {
         o.api_base = url + "/v2";
         return std::make_shared<LinkedInAdapter>("tok", "1", o);
       },
       {10s, 1s, 10s, 2s, 10s, 4s},
       "warning LinkedIn: poll error: LinkedIn: HTTP 503 Service Unavailable, backing off 2s"},
      {"gitter",
       [](HttpTestServer& s) {
         s.enqueue("GET", "/v1/user", ScriptedResponse::json(200, R"([{"username":"k"}])"));
         s.enqueue("GET", "/v1/rooms/r1", ScriptedResponse::json(403, "{}"));
         s.enqueue("GET", "/v1/rooms/r1/chatMessages", ScriptedResponse::text(500, "down"));
       },
       [](const std::string& url, social::SocialOptions o) {
         o.api_base = o.stream_base = url;
         return std::make_shared<GitterAdapter>("tok", "r1", o);
       },
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s},
       "warning Gitter: stream returned HTTP 500 Internal Server Error"},
      {"reddit",
       [](HttpTestServer& s) {
         // The first token serves the start and is spent at once; no later refresh gets one.
         s.enqueue("POST", "/api/v1/access_token", ScriptedResponse::json(200, R"({"access_token":"t","expires_in":0})"));
         s.enqueue("POST", "/api/v1/access_token", ScriptedResponse::json(200, R"({"error":"invalid_grant"})"));
         s.enqueue("GET", "/api/v1/me", ScriptedResponse::json(200, R"({"name":"k"})"));
       },
       [](const std::string& url, social::SocialOptions o) {
         o.api_base = o.auth_base = url;
         return std::make_shared<RedditAdapter>("c", "s", "k", "p", std::vector<std::string>{"rust"}, o);
       },
       {5s, 2s, 5s, 4s, 5s, 8s},
       "warning Reddit: failed to refresh token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestovan::test::LogCapture logs("channels");
    HttpTestServer server;
    c.script(server);
    auto sleeps = std::make_shared<RecordedSleeps>();
    auto adapter = c.make(server.base_url(), fast_options(sleeps));
    AdapterIo io;
    auto stream = io.run(adapter->start());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(sleeps->wait_for(c.sleeps.size()));
    auto all = sleeps->all();
    all.resize(c.sleeps.size());
    EXPECT_EQ(all, c.sleeps);
    EXPECT_TRUE(logs.has(c.warning)) << logs.text();
    io.run(adapter->stop());
    io.drain(*stream);
  }
}

TEST(SocialAdapterTable, RowsBuildTheAdaptersFromTheirRecords) {
  types::ChannelsConfig channels;
  channels.reddit.emplace();
  channels.reddit->subreddits = {"rust"};
  channels.mastodon.emplace();
  channels.bluesky.emplace();
  channels.bluesky->service_url = "http://127.0.0.1:9/";
  channels.discourse.emplace();
  channels.gitter.emplace();
  channels.linkedin.emplace();
  channels.linkedin->organization_id = "77";
  std::vector<std::string> asked;
  TokenReader read = [&](const std::string& env, std::string_view label) -> std::optional<std::string> {
    asked.push_back(std::string(label) + ":" + env);
    return std::string("secret");
  };
  auto built = build_adapters(channels, read);
  std::vector<std::string> names;
  for (const auto& b : built) names.push_back(b.adapter->name());
  EXPECT_EQ(names, (std::vector<std::string>{"reddit", "mastodon", "bluesky", "discourse", "gitter", "linkedin"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"Reddit (secret):REDDIT_CLIENT_SECRET", "Reddit (password):REDDIT_PASSWORD",
                                             "Mastodon:MASTODON_ACCESS_TOKEN", "Bluesky:BLUESKY_APP_PASSWORD",
                                             "Discourse:DISCOURSE_API_KEY", "Gitter:GITTER_TOKEN",
                                             "LinkedIn:LINKEDIN_ACCESS_TOKEN"}));
  EXPECT_EQ(std::dynamic_pointer_cast<BlueskyAdapter>(built[2].adapter)->service_url(), "http://127.0.0.1:9");
  EXPECT_EQ(std::dynamic_pointer_cast<LinkedInAdapter>(built[5].adapter)->organization_urn(), "urn:li:organization:77");

  // Reddit needs both of its secrets; the password is not asked for without the first.
  types::ChannelsConfig only_reddit;
  only_reddit.reddit.emplace();
  asked.clear();
  TokenReader none = [&](const std::string& env, std::string_view label) -> std::optional<std::string> {
    asked.push_back(std::string(label) + ":" + env);
    return std::nullopt;
  };
  EXPECT_TRUE(build_adapters(only_reddit, none).empty());
  EXPECT_EQ(asked, std::vector<std::string>{"Reddit (secret):REDDIT_CLIENT_SECRET"});
}

}  // namespace
}  // namespace kestovan::channels::adapters
