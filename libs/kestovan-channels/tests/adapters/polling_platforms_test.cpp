// What one polling platform does beyond the shared journey: Matrix invites, repeats and direct
// rooms; Zulip's expired queue; Nextcloud's back-off; Twist's walk; Signal's envelope filter;
// Keybase's conversation addresses; and a stop during the back-off of every adapter that polls
// or streams through the shared pauses, the social ones included.

#include <gtest/gtest.h>

#include "adapters/bluesky/bluesky.hpp"
#include "adapters/discourse/discourse.hpp"
#include "adapters/gitter/gitter.hpp"
#include "adapters/keybase/keybase.hpp"
#include "adapters/linkedin/linkedin.hpp"
#include "adapters/mastodon/mastodon.hpp"
#include "adapters/matrix/matrix.hpp"
#include "adapters/nextcloud/nextcloud.hpp"
#include "adapters/polling_fixture.hpp"
#include "adapters/reddit/reddit.hpp"
#include "adapters/signal/signal.hpp"
#include "adapters/twist/twist.hpp"
#include "adapters/zulip/zulip.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "support/fake_chat/rooms.hpp"
#include "support/fake_chat/social.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::IoThread;
using testing::RecordedSleeps;

struct PlatformFixture : ::testing::Test {
  kestovan::test::LogCapture logs{"channels"};
  std::shared_ptr<RecordedSleeps> sleeps = std::make_shared<RecordedSleeps>();
  IoThread io;
  std::shared_ptr<ChannelAdapter> adapter;
  std::optional<ChannelStream> stream;

  void start(std::shared_ptr<ChannelAdapter> a) {
    adapter = std::move(a);
    auto s = io.on_io(adapter->start());
    ASSERT_TRUE(s) << s.error();
    stream.emplace(std::move(*s));
  }
  ChannelMessage next() {
    auto m = io.next(*stream);
    EXPECT_TRUE(m.has_value());
    return m.value_or(ChannelMessage{});
  }
  static std::string text_of(const ChannelMessage& m) {
    const auto* t = std::get_if<content::Text>(&m.content);
    return t ? t->text : "";
  }
  void TearDown() override {
    if (adapter) io.on_io(adapter->stop());
    // A stopped adapter ends its stream promptly, whatever its loop was doing at the stop.
    if (stream) {
      EXPECT_TRUE(io.ends(*stream)) << "the stream stayed open after stop";
    }
    for (const char* secret : {"mx-token", "zkey", "nc-token", "tw-token", "paper"}) {
      EXPECT_EQ(logs.text().find(secret), std::string::npos) << secret;
    }
  }
};

TEST_F(PlatformFixture, MatrixJoinsAdmittedInvitesSkipsRepeatsAndTellsDirectRooms) {
  kestovan::test::FakeMatrix hs{"mx-token"};
  hs.join_room("!dm:x", 2);
  hs.join_room("!big:x", 5);
  start(std::make_shared<MatrixAdapter>(hs.http_url(), "@kbot:example.org", base::SecretText("mx-token"),
                                        std::vector<std::string>{"!dm:x", "!big:x", "!new:x"}, true,
                                        testing::recorded_options(sleeps)));
  EXPECT_TRUE(logs.has("info Matrix: initial sync complete, skipping old messages"));
  hs.invite("!new:x");
  hs.invite("!stranger:x");
  hs.add_event("!dm:x", "@ann:x", "just us");
  auto dm = next();
  EXPECT_EQ(text_of(dm), "just us");
  EXPECT_FALSE(dm.is_group);
  EXPECT_EQ(dm.metadata.at("is_dm"), true);
  EXPECT_EQ(dm.metadata.at("was_mentioned"), true);
  EXPECT_TRUE(logs.has("info Matrix: auto-accepted invite to !new:x"));
  EXPECT_TRUE(logs.has("debug Matrix: ignoring invite to !stranger:x (not in allowed_rooms)"));
  EXPECT_EQ(hs.server().requests_to("/_matrix/client/v3/rooms/!stranger:x/join").size(), 0u);

  // A repeat of a handled event is not delivered again; other event kinds and empty bodies
  // never are; naming the bot marks a mention in a group room.
  auto big_id = hs.add_event("!big:x", "@ann:x", "hello room");
  EXPECT_EQ(text_of(next()), "hello room");
  hs.repeat_event("!big:x", big_id);
  hs.add_event("!big:x", "@ann:x", "", "m.room.message");
  hs.add_event("!big:x", "@ann:x", "a reaction", "m.reaction");
  hs.add_event("!big:x", "@ann:x", "hey @kbot:example.org look");
  auto group = next();
  EXPECT_EQ(text_of(group), "hey @kbot:example.org look");
  EXPECT_TRUE(group.is_group);
  EXPECT_EQ(group.metadata.at("was_mentioned"), true);
  EXPECT_FALSE(group.metadata.contains("is_dm"));
  EXPECT_TRUE(logs.has("debug Matrix: skipping duplicate event " + big_id));
  EXPECT_EQ(MatrixAdapter::kSeenLimit, 500u);

  // Replies are m.text events, each piece under its own transaction id; typing never fails.
  ASSERT_TRUE(io.on_io(adapter->send(ChannelUser{"!big:x", "", {}}, content::Text{std::string(9000, 'x')})));
  auto sent = hs.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].text.size(), 808u);
  EXPECT_NE(sent[0].thread, sent[1].thread);
  EXPECT_EQ(json::parse(sent[0].request.body)["msgtype"], "m.text");
  ASSERT_TRUE(io.on_io(adapter->send(ChannelUser{"!big:x", "", {}}, content::Image{"u", std::nullopt})));
  EXPECT_EQ(hs.sent().back().text, "(Unsupported content type)");
  EXPECT_TRUE(io.on_io(adapter->send_typing(ChannelUser{"!big:x", "", {}})));
}

// Records a back-off, then holds far longer than any test runs: only a stop can end it early.
// The adapter's poll interval passes at once, so the loop goes straight to its failing poll.
boost::asio::awaitable<void> held_backoff_sleep(std::shared_ptr<RecordedSleeps> rec, polling::Duration interval,
                                                polling::Duration d) {
  if (d == interval) co_return;
  rec->add(d);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A fake whose every poll fails, kept alive until the adapter is stopped, and the adapter.
struct FailingPlatform {
  std::shared_ptr<void> fake;
  std::shared_ptr<ChannelAdapter> adapter;
};

struct StopDuringBackOffCase {
  const char* platform;
  polling::Duration interval;  // zero for a long poll, which has none
  const char* warning;         // the start of the failed poll's log line
  std::function<FailingPlatform(polling::PollOptions)> make;
};

kestovan::test::ScriptedResponse bad_gateway(const kestovan::test::RecordedRequest&) {
  return kestovan::test::ScriptedResponse::json(502, R"({"error":"down"})");
}
// Keybase and Twist back off only after a request that got no answer at all.
kestovan::test::ScriptedResponse no_answer(const kestovan::test::RecordedRequest&) {
  kestovan::test::ScriptedResponse r;
  r.drop_connection = true;
  return r;
}

// Gitter backs off after a stream that could not be opened, was refused, or ended.
StopDuringBackOffCase gitter_case(const char* platform, const char* warning, kestovan::test::RequestHandler stream) {
  return {platform, polling::Duration(0), warning, [stream](polling::PollOptions options) {
            auto s = std::make_shared<kestovan::test::HttpTestServer>();
            s->enqueue("GET", "/v1/user", kestovan::test::ScriptedResponse::json(200, R"([{"username":"k"}])"));
            s->handle("GET", "/v1/rooms/r1/chatMessages", stream);
            return FailingPlatform{s, std::make_shared<adapters::GitterAdapter>(
                                          "tok", "r1", testing::social_options(options, s->base_url()))};
          }};
}

TEST_F(PlatformFixture, AStopDuringThePollBackOffEndsTheStream) {
  const std::vector<StopDuringBackOffCase> cases = {
      {"Matrix", polling::Duration(0), "warning Matrix sync returned 502 Bad Gateway",
       [](polling::PollOptions options) {
         auto hs = std::make_shared<kestovan::test::FakeMatrix>("mx-token");
         hs->join_room("!big:x", 5);
         hs->server().handle("GET", "/_matrix/client/v3/sync", bad_gateway);
         return FailingPlatform{
             hs, std::make_shared<MatrixAdapter>(hs->http_url(), "@kbot:example.org", base::SecretText("mx-token"),
                                                 std::vector<std::string>{}, true, options)};
       }},
      {"Zulip", polling::Duration(0), "warning Zulip poll returned 502 Bad Gateway",
       [](polling::PollOptions options) {
         auto z = std::make_shared<kestovan::test::FakeZulip>("bot@z.org", "zkey");
         z->server().handle("GET", "/api/v1/events", bad_gateway);
         return FailingPlatform{z, std::make_shared<ZulipAdapter>(z->http_url(), "bot@z.org", base::SecretText("zkey"),
                                                                  std::vector<std::string>{}, options)};
       }},
      // The room's very first poll fails: the back-off comes before any poll succeeded.
      {"Nextcloud", seconds(3), "warning Nextcloud: chat poll returned 502 Bad Gateway for room r1",
       [](polling::PollOptions options) {
         auto nc = std::make_shared<kestovan::test::FakeNextcloud>("nc-token");
         nc->add_room("r1");
         nc->fail_chat(1 << 20, 502);
         return FailingPlatform{nc, std::make_shared<NextcloudAdapter>(nc->http_url(), base::SecretText("nc-token"),
                                                                       std::vector<std::string>{}, options)};
       }},
      {"Keybase", seconds(3), "warning Keybase: failed to list conversations: ",
       [](polling::PollOptions options) {
         auto kb = std::make_shared<kestovan::test::FakeKeybase>();
         types::publish_process_env("KESTOVAN_KEYBASE_API_URL", kb->http_url());
         kb->server().handle("POST", "/api", no_answer);
         return FailingPlatform{kb, std::make_shared<KeybaseAdapter>("kbot", base::SecretText("paper"),
                                                                     std::vector<std::string>{}, options)};
       }},
      {"Twist", seconds(5), "warning Twist: thread fetch error for channel 1: ",
       [](polling::PollOptions options) {
         auto tw = std::make_shared<kestovan::test::FakeTwist>("tw-token", 7);
         types::publish_process_env("KESTOVAN_TWIST_API_URL", tw->http_url());
         tw->server().handle("GET", "/api/v3/threads/get", no_answer);
         return FailingPlatform{tw, std::make_shared<TwistAdapter>(base::SecretText("tw-token"), "ws9",
                                                                   std::vector<std::string>{"1"}, options)};
       }},
      // The start's login passes; the first poll is refused, which drops the session, and
      // every later login is refused too.
      {"Bluesky", seconds(5), "warning Bluesky: failed to create session",
       [](polling::PollOptions options) {
         using kestovan::test::ScriptedResponse;
         auto s = std::make_shared<kestovan::test::HttpTestServer>();
         s->enqueue("POST", "/xrpc/com.atproto.server.createSession",
                    ScriptedResponse::json(200, R"({"accessJwt":"a","refreshJwt":"r","did":"did:plc:k"})"));
         s->enqueue("POST", "/xrpc/com.atproto.server.createSession",
                    ScriptedResponse::json(401, R"({"error":"AuthenticationRequired"})"));
         s->enqueue("GET", "/xrpc/app.bsky.notification.listNotifications",
                    ScriptedResponse::json(401, R"({"error":"ExpiredToken"})"));
         return FailingPlatform{s, std::make_shared<adapters::BlueskyAdapter>(
                                       "k.bsky.social", "pw", s->base_url(),
                                       testing::social_options(options, s->base_url()))};
       }},
      {"Discourse", seconds(10), "warning Discourse: poll error: Discourse: HTTP 502 Bad Gateway, backing off 1s",
       [](polling::PollOptions options) {
         auto s = std::make_shared<kestovan::test::HttpTestServer>();
         s->enqueue("GET", "/session/current.json",
                    kestovan::test::ScriptedResponse::json(200, R"({"current_user":{"username":"k"}})"));
         s->handle("GET", "/posts.json", bad_gateway);
         return FailingPlatform{s, std::make_shared<adapters::DiscourseAdapter>(
                                       s->base_url(), "key", "system", std::vector<std::string>{},
                                       testing::social_options(options, s->base_url()))};
       }},
      {"LinkedIn", seconds(10), "warning LinkedIn: poll error: LinkedIn: HTTP 502 Bad Gateway, backing off 1s",
       [](polling::PollOptions options) {
         auto s = std::make_shared<kestovan::test::HttpTestServer>();
         s->enqueue("GET", "/v2/organizations/1",
                    kestovan::test::ScriptedResponse::json(200, R"({"localizedName":"Acme"})"));
         s->handle("GET", "/v2/organizationMessages", bad_gateway);
         auto o = testing::social_options(options, s->base_url());
         o.api_base = s->base_url() + "/v2";
         return FailingPlatform{s, std::make_shared<adapters::LinkedInAdapter>("tok", "1", std::move(o))};
       }},
      // The start's token is spent at once; no later refresh gets one.
      {"Reddit", seconds(5), "warning Reddit: failed to refresh token",
       [](polling::PollOptions options) {
         using kestovan::test::ScriptedResponse;
         auto s = std::make_shared<kestovan::test::HttpTestServer>();
         s->enqueue("POST", "/api/v1/access_token",
                    ScriptedResponse::json(200, R"({"access_token":"t","expires_in":0})"));
         s->enqueue("POST", "/api/v1/access_token", ScriptedResponse::json(200, R"({"error":"invalid_grant"})"));
         s->enqueue("GET", "/api/v1/me", ScriptedResponse::json(200, R"({"name":"k"})"));
         return FailingPlatform{s, std::make_shared<adapters::RedditAdapter>(
                                       "c", "s", "k", "p", std::vector<std::string>{"rust"},
                                       testing::social_options(options, s->base_url()))};
       }},
      // A refused stream falls back to polling, after a back-off.
      {"Mastodon", seconds(5), "warning Mastodon SSE: non-success status 404 Not Found, falling back to polling",
       [](polling::PollOptions options) {
         auto f = std::make_shared<kestovan::test::FakeMastodon>("tok");
         f->refuse_stream(404);
         return FailingPlatform{f, std::make_shared<adapters::MastodonAdapter>(
                                       f->http_url(), "tok", testing::social_options(options, f->http_url()))};
       }},
      gitter_case("Gitter, no answer", "warning Gitter: stream connection error: ", no_answer),
      gitter_case("Gitter, refused", "warning Gitter: stream returned HTTP 502 Bad Gateway", bad_gateway),
      gitter_case("Gitter, ended", "info Gitter: stream ended, reconnecting...",
                  [](const kestovan::test::RecordedRequest&) { return kestovan::test::ScriptedResponse::text(200, ""); }),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto rec = std::make_shared<RecordedSleeps>();
    const auto interval = c.interval;
    auto failing = c.make(
        polling::PollOptions{[rec, interval](polling::Duration d) { return held_backoff_sleep(rec, interval, d); }});
    start(failing.adapter);
    ASSERT_TRUE(rec->wait_for(1, seconds(10))) << "no back-off";
    EXPECT_TRUE(logs.has(c.warning));
    io.on_io(adapter->stop());
    EXPECT_TRUE(io.ends(*stream)) << "the stream stayed open during the back-off";
    adapter.reset();
    stream.reset();
  }
}

TEST_F(PlatformFixture, ZulipRegistersAgainAfterABadQueueAndSendsToTopics) {
  kestovan::test::FakeZulip z{"bot@z.org", "zkey"};
  start(std::make_shared<ZulipAdapter>(z.http_url(), "bot@z.org", base::SecretText("zkey"), std::vector<std::string>{},
                                       testing::recorded_options(sleeps)));
  EXPECT_TRUE(logs.has("info Zulip adapter authenticated as Kestovan Bot"));
  auto narrow = z.server().requests_to("/api/v1/register");
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].body.find("narrow"), std::string::npos);  // no streams: no narrow

  z.expire_queues();
  ASSERT_TRUE(z.wait_for_registrations(2, seconds(10)));
  z.add_message(kestovan::test::FakeZulip::stream_message("any", "ann@z.org", "//status now"));
  auto m = next();
  EXPECT_EQ(std::get<content::Command>(m.content), (content::Command{"status", {"now"}}));
  EXPECT_EQ(z.registrations(), 2u);
  EXPECT_TRUE(logs.has("info Zulip: event queue expired, re-registering"));
  EXPECT_TRUE(logs.has("info Zulip: re-registered queue q1"));
  EXPECT_TRUE(sleeps->all().empty()) << "no back-off before the new queue";

  // A direct message is answered directly; stream replies go to "Kestovan" or the thread's topic.
  json direct{{"type", "private"}, {"sender_email", "ann@z.org"}, {"sender_full_name", "Ann"}, {"content", "hi"}};
  z.add_message(direct);
  auto d = next();
  EXPECT_FALSE(d.is_group);
  EXPECT_EQ(d.sender.platform_id, "ann@z.org");
  ASSERT_TRUE(io.on_io(adapter->send(d.sender, content::Text{"hello"})));
  ASSERT_TRUE(io.on_io(adapter->send(ChannelUser{"general", "", {}}, content::Text{"to the stream"})));
  ASSERT_TRUE(io.on_io(adapter->send_in_thread(ChannelUser{"general", "", {}}, content::Text{"in topic"}, "lunch")));
  auto sent = z.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].request.body.find("type=direct"), std::string::npos);
  EXPECT_EQ(sent[0].thread, "");
  EXPECT_EQ(sent[1].thread, "Kestovan");
  EXPECT_EQ(sent[2].thread, "lunch");
}

TEST_F(PlatformFixture, NextcloudBacksOffAfterFailedPollsAndResetsOnAnswer) {
  kestovan::test::FakeNextcloud nc{"nc-token"};
  nc.add_room("r1");
  nc.add_message("r1", "ann", "before the start");
  start(std::make_shared<NextcloudAdapter>(nc.http_url(), base::SecretText("nc-token"), std::vector<std::string>{},
                                           testing::recorded_options(sleeps)));
  EXPECT_TRUE(logs.has("info Nextcloud Talk adapter authenticated as kbot"));
  ASSERT_TRUE(sleeps->wait_for(2));
  nc.fail_chat(3, 502);
  ASSERT_TRUE(sleeps->wait_for(8));
  nc.add_message("r1", "ann", "after the failures");
  auto m = next();
  EXPECT_EQ(text_of(m), "after the failures");
  auto all = sleeps->all();
  // Interval, back-offs 1, 2, 4 after the three failures, each followed by the interval.
  std::vector<polling::Duration> backoffs;
  for (auto d : all) {
    if (d != seconds(3)) backoffs.push_back(d);
  }
  ASSERT_GE(backoffs.size(), 3u);
  EXPECT_EQ(std::vector<polling::Duration>(backoffs.begin(), backoffs.begin() + 3),
            (std::vector<polling::Duration>{seconds(1), seconds(2), seconds(4)}));
  EXPECT_TRUE(logs.has("warning Nextcloud: chat poll returned 502 Bad Gateway for room r1"));
  // The chat request is a long poll after the room's last known id.
  auto polls = nc.server().requests_to("/ocs/v2.php/apps/spreed/api/v4/room/r1/chat");
  ASSERT_FALSE(polls.empty());
  EXPECT_NE(polls.back().query.find("lookIntoFuture=1"), std::string::npos);
  EXPECT_NE(polls.back().query.find("lastKnownMessageId="), std::string::npos);
}

TEST_F(PlatformFixture, TwistWalksChannelsThreadsAndCommentsAndNeverPostsToThreadZero) {
  kestovan::test::FakeTwist tw{"tw-token", 7};
  types::publish_process_env("KESTOVAN_TWIST_API_URL", tw.http_url());
  tw.add_thread(1, 11);
  tw.add_thread(1, 12);
  tw.add_thread(2, 21);
  tw.add_comment(11, 8, "old comment");
  start(std::make_shared<TwistAdapter>(base::SecretText("tw-token"), "ws9", std::vector<std::string>{},
                                       testing::recorded_options(sleeps)));
  EXPECT_TRUE(logs.has("info Twist adapter authenticated as Kestovan Bot (id: 7)"));
  ASSERT_TRUE(sleeps->wait_for(2));
  EXPECT_TRUE(logs.has("info Twist: polling 2 channel(s) in workspace ws9"));
  tw.add_comment(12, 8, "in twelve");
  auto a = next();
  EXPECT_EQ(text_of(a), "in twelve");
  EXPECT_EQ(a.metadata.at("channel_id"), "1");
  tw.add_comment(21, 9, "in twenty-one");
  auto b = next();
  EXPECT_EQ(text_of(b), "in twenty-one");
  EXPECT_EQ(b.sender.platform_id, "21");

  EXPECT_EQ(io.on_io(adapter->send_in_thread(a.sender, content::Text{"x"}, "abc")).error(),
            "Invalid Twist thread id: abc");
  EXPECT_FALSE(io.on_io(adapter->send(ChannelUser{"abc", "", {}}, content::Text{"x"})));
  EXPECT_TRUE(tw.sent().empty());
  ASSERT_TRUE(io.on_io(adapter->send_in_thread(a.sender, content::Text{"reply"}, "-7")));
  EXPECT_EQ(json::parse(tw.sent().back().request.body), (json{{"content", "reply"}, {"thread_id", -7}}));
}

TEST(SignalEnvelopes, TheFilterKeepsTextFromOthersAndAnswersGroupsInTheGroup) {
  SignalAdapter adapter("http://127.0.0.1:1", "+100", {});
  auto parse = [&](json item) { return adapter.parse_item(item); };
  auto bare = parse(json{{"source", "+200"}, {"timestamp", 5}, {"dataMessage", {{"message", "top level"}}}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->sender, (ChannelUser{"+200", "+200", std::nullopt}));
  EXPECT_FALSE(bare->is_group);
  EXPECT_EQ(bare->platform_message_id, "5");
  EXPECT_FALSE(parse(json{{"envelope", {{"source", "+100"}, {"dataMessage", {{"message", "mine"}}}}}}));
  EXPECT_FALSE(parse(json{{"envelope", {{"source", "+200"}, {"receiptMessage", json::object()}}}}));
  EXPECT_FALSE(parse(json{{"envelope", {{"source", "+200"}, {"dataMessage", {{"message", ""}}}}}}));
  EXPECT_FALSE(parse(json{{"envelope", {{"dataMessage", {{"message", "who?"}}}}}}));
  auto group = parse(kestovan::test::FakeSignal::text_envelope("+200", "/x  a", "g1"));
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->is_group);
  EXPECT_EQ(group->sender.platform_id, "group.ZzE=");
  EXPECT_EQ(group->metadata.at("sender_user_id"), "+200");
  EXPECT_EQ(std::get<content::Command>(group->content), (content::Command{"x", {"a"}}));

  SignalAdapter allow("http://127.0.0.1:1", "+100", {"+300"});
  EXPECT_FALSE(allow.parse_item(kestovan::test::FakeSignal::text_envelope("+200", "hi")));
  EXPECT_TRUE(allow.parse_item(kestovan::test::FakeSignal::text_envelope("+300", "hi")));
}

TEST_F(PlatformFixture, KeybaseAddressesTeamTopicsAndReadsDirectConversationsWhateverTheTeams) {
  kestovan::test::FakeKeybase kb;
  types::publish_process_env("KESTOVAN_KEYBASE_API_URL", kb.http_url());
  kb.add_conversation("ann,kbot", "", "impteamnative");
  start(std::make_shared<KeybaseAdapter>("kbot", base::SecretText("paper"), std::vector<std::string>{"acme"},
                                         testing::recorded_options(sleeps)));
  ASSERT_TRUE(sleeps->wait_for(2));
  kb.add_message("ann,kbot", "general", "ann", "a direct word");
  auto m = next();
  EXPECT_EQ(text_of(m), "a direct word");
  EXPECT_EQ(m.sender.platform_id, "ann,kbot:general");
  EXPECT_FALSE(m.is_group);

  for (auto [address, key] :
       {std::pair{"acme:dev", "acme:dev"}, std::pair{"acme", "acme:general"}, std::pair{"a:b:c", "a:b:c:general"}}) {
    ASSERT_TRUE(io.on_io(adapter->send(ChannelUser{address, "", {}}, content::Text{"hi"})));
    EXPECT_EQ(kb.sent().back().chat, key) << address;
  }
  ASSERT_TRUE(io.on_io(adapter->send(ChannelUser{"acme", "", {}}, content::Voice{"u", 1})));
  EXPECT_EQ(kb.sent().back().text, "(Unsupported content type)");
}

}  // namespace
}  // namespace kestovan::channels
