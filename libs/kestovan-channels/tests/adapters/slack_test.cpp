#include "adapters/slack/slack.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/adapter_run.hpp"
#include "support/fake_chat/slack.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using testing::AdapterRun;
using namespace std::chrono_literals;

struct SlackClock {
  std::chrono::steady_clock::time_point now{};
  SlackThreads::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SlackEvents, MentionsAndFollowedThreads) {
  SlackClock clock;
  SlackState state(clock.fn());
  state.bot_user_id = "UBOT";
  const json base = {{"type", "message"}, {"channel", "C1"}, {"user", "U1"}, {"ts", "1700000000.000100"}};
  auto with = [&](json extra) {
    json e = base;
    e.update(extra);
    return e;
  };
  struct Case {
    const char* name;
    json event;
    bool delivered;
    bool mentioned;
    std::string thread;
  };
  const std::vector<Case> cases = {
      {"top-level message", with({{"text", "hi"}}), true, false, "1700000000.000100"},
      {"app_mention", with({{"type", "app_mention"}, {"text", "hey"}}), true, true, "1700000000.000100"},
      {"mention in a thread follows it", with({{"text", "<@UBOT> look"}, {"thread_ts", "T1"}}), true, true, "T1"},
      {"later message in the followed thread", with({{"text", "and this"}, {"thread_ts", "T1"}}), true, true, "T1"},
      {"message in another thread", with({{"text", "other"}, {"thread_ts", "T2"}}), true, false, "T2"},
      {"own message", with({{"user", "UBOT"}, {"text", "me"}}), false, false, ""},
      {"a bot's message", with({{"bot_id", "B1"}, {"text", "beep"}}), false, false, ""},
      {"an edit", with({{"subtype", "message_changed"}, {"message", {{"text", "x"}, {"user", "U1"}}}}), false, false,
       ""},
      {"a join", with({{"subtype", "channel_join"}, {"text", "joined"}}), false, false, ""},
      {"empty text", with({{"text", ""}}), false, false, ""},
      {"not a message", with({{"type", "reaction_added"}, {"text", "x"}}), false, false, ""},
  };
  for (const auto& c : cases) {
    auto msg = parse_slack_event(c.event, state, {}, true);
    ASSERT_EQ(msg.has_value(), c.delivered) << c.name;
    if (!msg) continue;
    EXPECT_EQ(msg->metadata.contains("was_mentioned"), c.mentioned) << c.name;
    EXPECT_EQ(msg->thread_id, c.thread) << c.name;
    EXPECT_EQ(msg->sender.platform_id, "C1");
    EXPECT_EQ(msg->metadata.at("sender_user_id"), "U1");
    EXPECT_EQ(msg->timestamp.unix_seconds(), 1700000000);
  }
  // Without auto_thread_reply a followed thread is not enough, and a channel list filters.
  EXPECT_FALSE(parse_slack_event(with({{"text", "x"}, {"thread_ts", "T1"}}), state, {}, false)
                   ->metadata.contains("was_mentioned"));
  EXPECT_FALSE(parse_slack_event(with({{"text", "<@UBOT>"}}), state, {"C9"}, true));
  auto cmd = parse_slack_event(with({{"text", "/agent  a   b"}}), state, {}, true);
  EXPECT_EQ(std::get<content::Command>(cmd->content), (content::Command{"agent", {"a", "b"}}));
}

TEST(SlackEvents, TheSweeperForgetsQuietThreads) {
  SlackClock clock;
  SlackThreads threads(clock.fn());
  threads.touch("T1");
  clock.now += 3h;
  threads.touch("T2");
  clock.now += 1h;
  threads.sweep(std::chrono::hours(4));  // T1 is exactly 4 h quiet: gone
  EXPECT_FALSE(threads.contains("T1"));
  EXPECT_TRUE(threads.contains("T2"));
  EXPECT_TRUE(threads.follow_up("T2"));  // activity keeps it
  clock.now += 3h + 59min;
  threads.sweep(std::chrono::hours(4));
  EXPECT_TRUE(threads.contains("T2"));
  threads.sweep(std::chrono::seconds(0));
  EXPECT_FALSE(threads.contains("T2"));
}

TEST(SlackSocketMode, AcknowledgesBeforeDeliveringAndRepliesInTheThread) {
  test::FakeChatPlatform platform;
  test::FakeSlack fake(platform);
  test::LogCapture logs("channels");
  SlackOptions options;
  options.api_base = fake.api_base();
  auto adapter = std::make_shared<SlackAdapter>("xapp-secret", "xoxb-secret", options);
  AdapterRun run;
  ASSERT_TRUE(run.start(*adapter));
  ASSERT_TRUE(platform.server().wait_for_websockets(1, 10s));
  auto auth = platform.server().requests_to("/api/auth.test");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].header("Authorization"), "Bearer xoxb-secret");
  EXPECT_EQ(platform.server().requests_to("/api/apps.connections.open")[0].header("Authorization"),
            "Bearer xapp-secret");

  const auto id = fake.inject_event({{"type", "app_mention"},
                                     {"channel", "C1"},
                                     {"user", "U1"},
                                     {"text", "<@UBOT> hello"},
                                     {"ts", "1700000000.000100"}});
  ASSERT_TRUE(run.wait_messages(1));
  // The ack went out before the message reached the stream; the fake may still be reading it.
  ASSERT_TRUE(fake.connection(0)->wait_for_frames(1, 10s));
  auto frames = fake.connection(0)->received();
  EXPECT_EQ(json::parse(frames[0].data), (json{{"envelope_id", id}}));
  auto msg = run.messages()[0];
  EXPECT_EQ(msg.thread_id, "1700000000.000100");

  // Envelopes of other types are never acknowledged; a disconnect asks for a new address.
  fake.connection(0)->send_text(R"({"type":"slash_commands","envelope_id":"x"})");
  fake.connection(0)->send_text(R"({"type":"disconnect","reason":"refresh_requested"})");
  ASSERT_TRUE(platform.server().wait_for_websockets(2, 10s));
  EXPECT_EQ(fake.connection(0)->received().size(), 1u);
  EXPECT_EQ(platform.server().requests_to("/api/apps.connections.open").size(), 2u);

  ASSERT_TRUE(run.call(adapter->send_in_thread(msg.sender, content::Text{std::string(3001, 'y')}, *msg.thread_id)));
  auto sent = platform.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].thread, "1700000000.000100");
  EXPECT_EQ(sent[1].thread, "1700000000.000100");
  EXPECT_EQ(sent[0].text.size(), 3000u);
  auto body = json::parse(sent[0].request.body);
  EXPECT_EQ(body["unfurl_links"], true);
  EXPECT_EQ(body["unfurl_media"], true);
  ASSERT_TRUE(run.call(adapter->send(msg.sender, content::Text{"plain"})));
  EXPECT_FALSE(json::parse(platform.sent().back().request.body).contains("thread_ts"));

  fake.refuse_next_post("channel_not_found");
  auto refused = run.call(adapter->send(msg.sender, content::Text{"x"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Slack chat.postMessage failed: channel_not_found");

  ASSERT_TRUE(run.call(adapter->stop()));
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(logs.text().find("-secret"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::channels
