// The polling adapters and the social and forum adapters against their platforms' fakes, one
// table of platforms run through the same journey: refused and accepted start, what was there
// before start left alone, the bot's own and foreign messages skipped, a text and a command
// delivered, a long reply cut at the platform's limit, a refused piece failing the send, stop
// and restart.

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
#include "adapters/rocketchat/rocketchat.hpp"
#include "adapters/signal/signal.hpp"
#include "adapters/telegram/telegram.hpp"
#include "adapters/twist/twist.hpp"
#include "adapters/zulip/zulip.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "support/fake_chat/rooms.hpp"
#include "support/fake_chat/social.hpp"
#include "support/fake_chat/telegram.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using testing::IoThread;
using testing::RecordedSleeps;
namespace fakes = kestovan::test;

const std::string kPlatformSecret = "tok-SECRET-4711";

// One platform as the journey drives it.
struct Platform {
  virtual ~Platform() = default;
  virtual std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions options) = 0;
  // The start error with refused credentials; empty when the platform checks none at start.
  virtual std::string refused_start() const = 0;
  // Sweeps to let pass after start before new messages count (positions recorded first).
  virtual std::size_t priming_sleeps() const { return 0; }
  virtual void before_start(const std::string& text) = 0;
  virtual void from_person(const std::string& text) = 0;
  virtual void from_bot(const std::string& text) = 0;
  virtual void from_outside(const std::string& text) = 0;
  virtual ChannelUser reply_to() const = 0;
  virtual void check(const ChannelMessage& m) const = 0;
  virtual std::size_t limit() const = 0;  // 0: sent unsplit
  // The one text a reply cut at the limit goes out as, for platforms that join the pieces.
  virtual std::optional<std::string> joined(const std::vector<std::string>& pieces) const {
    (void)pieces;
    return std::nullopt;
  }
  // True for adapters whose start after stop hands out a stream that ends at once.
  virtual bool restarts_after_stop() const { return false; }
  virtual void refuse_pieces_with(char c) = 0;
  virtual fakes::FakeChatPlatform& platform() = 0;
};

struct TelegramPlatform : Platform {
  fakes::FakeTelegram f{kPlatformSecret};
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<TelegramAdapter>(base::SecretText(good ? kPlatformSecret : "1:bad"),
                                             std::vector<std::string>{"77"}, std::chrono::seconds(1), f.api_url(),
                                             TelegramAdapter::Options{o});
  }
  std::string refused_start() const override {
    return "Telegram getMe failed: Unauthorized (Check that the bot token is correct. Get it from @BotFather on "
           "Telegram.)";
  }
  void before_start(const std::string& t) override {
    f.add_update(fakes::FakeTelegram::text_message(-9, 77, t, "group"));
  }
  void from_person(const std::string& t) override {
    auto m = fakes::FakeTelegram::text_message(-9, 77, t, "supergroup", 31);
    m["message_thread_id"] = 5;
    if (t.starts_with('/')) m["entities"] = json::array({json{{"type", "bot_command"}, {"offset", 0}, {"length", 7}}});
    f.add_update(m);
  }
  void from_bot(const std::string&) override {}  // Telegram never hands a bot its own messages
  void from_outside(const std::string& t) override {
    f.add_update(fakes::FakeTelegram::text_message(-9, 99, t, "group"));
  }
  ChannelUser reply_to() const override { return {"-9", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType(ChannelType::Kind::Telegram));
    EXPECT_EQ(m.sender, (ChannelUser{"-9", "Ann Lee", std::nullopt}));
    EXPECT_EQ(m.platform_message_id, "31");
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.thread_id, "5");
    EXPECT_EQ(m.metadata.at("sender_user_id"), "77");
  }
  std::size_t limit() const override { return 4096; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](std::string_view, const json& b) { return b.value("text", "").starts_with(std::string(1, c)); });
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct SignalPlatform : Platform {
  fakes::FakeSignal f{"+15550000000"};
  std::shared_ptr<ChannelAdapter> make(bool, polling::PollOptions o) override {
    return std::make_shared<SignalAdapter>(f.http_url(), "+15550000000", std::vector<std::string>{"+15551111111"}, o);
  }
  std::string refused_start() const override { return {}; }
  void before_start(const std::string&) override {}  // the service hands out each message once
  void from_person(const std::string& t) override {
    f.add_item(fakes::FakeSignal::text_envelope("+15551111111", t, "grp-id"));
  }
  void from_bot(const std::string& t) override { f.add_item(fakes::FakeSignal::text_envelope("+15550000000", t)); }
  void from_outside(const std::string& t) override { f.add_item(fakes::FakeSignal::text_envelope("+15559999999", t)); }
  ChannelUser reply_to() const override { return {"+15551111111", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType(ChannelType::Kind::Signal));
    EXPECT_EQ(m.sender, (ChannelUser{"group." + base64("grp-id"), "Ann", std::nullopt}));
    EXPECT_EQ(m.platform_message_id, "1767000000123");
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.metadata.at("sender_user_id"), "+15551111111");
  }
  static std::string base64(const std::string& s);
  std::size_t limit() const override { return 0; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](const std::string& t) { return t.find(c) != std::string::npos; }, 400);
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct MatrixPlatform : Platform {
  fakes::FakeMatrix f{kPlatformSecret};
  MatrixPlatform() {
    f.join_room("!room:x", 5);
    f.join_room("!other:x", 5);
  }
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<MatrixAdapter>(f.http_url(), "@kbot:example.org",
                                           base::SecretText(good ? kPlatformSecret : "bad"),
                                           std::vector<std::string>{"!room:x"}, false, o);
  }
  std::string refused_start() const override { return "Matrix authentication failed"; }
  void before_start(const std::string& t) override { f.add_event("!room:x", "@ann:x", t); }
  void from_person(const std::string& t) override { f.add_event("!room:x", "@ann:x", t); }
  void from_bot(const std::string& t) override { f.add_event("!room:x", "@kbot:example.org", t); }
  void from_outside(const std::string& t) override { f.add_event("!other:x", "@ann:x", t); }
  ChannelUser reply_to() const override { return {"!room:x", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType(ChannelType::Kind::Matrix));
    EXPECT_EQ(m.sender, (ChannelUser{"!room:x", "@ann:x", std::nullopt}));
    EXPECT_TRUE(m.platform_message_id.starts_with("$e"));
    EXPECT_TRUE(m.is_group);
    EXPECT_FALSE(m.metadata.contains("is_dm"));
    EXPECT_EQ(m.metadata.at("sender_user_id"), "@ann:x");
  }
  std::size_t limit() const override { return 4096; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](const std::string& t) { return t.starts_with(std::string(1, c)); });
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct ZulipPlatform : Platform {
  fakes::FakeZulip f{"bot@z.org", kPlatformSecret};
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<ZulipAdapter>(f.http_url() + "/", "bot@z.org",
                                          base::SecretText(good ? kPlatformSecret : "bad"),
                                          std::vector<std::string>{"general"}, o);
  }
  std::string refused_start() const override { return "Zulip authentication failed"; }
  void before_start(const std::string& t) override {
    f.add_message(fakes::FakeZulip::stream_message("general", "ann@z.org", t));
  }
  void from_person(const std::string& t) override {
    f.add_message(fakes::FakeZulip::stream_message("general", "ann@z.org", t, "lunch"));
  }
  void from_bot(const std::string& t) override {
    f.add_message(fakes::FakeZulip::stream_message("general", "bot@z.org", t));
  }
  void from_outside(const std::string& t) override {
    f.add_message(fakes::FakeZulip::stream_message("random", "ann@z.org", t));
  }
  ChannelUser reply_to() const override { return {"general", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("zulip"));
    EXPECT_EQ(m.sender, (ChannelUser{"general", "Ann Lee", std::nullopt}));
    EXPECT_FALSE(m.platform_message_id.empty());
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.thread_id, "lunch");
    EXPECT_EQ(m.metadata.at("sender_id"), "31");
    EXPECT_EQ(m.metadata.at("sender_email"), "ann@z.org");
    EXPECT_EQ(m.metadata.at("sender_user_id"), "ann@z.org");
  }
  std::size_t limit() const override { return 10000; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](const std::string& t) { return t.starts_with(std::string(1, c)); }, 400);
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct RocketPlatform : Platform {
  fakes::FakeRocketChat f{kPlatformSecret, "uid-bot"};
  RocketPlatform() {
    f.add_room("GENERAL");
    f.add_room("other");
  }
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<RocketChatAdapter>(f.http_url() + "//", base::SecretText(good ? kPlatformSecret : "bad"),
                                               "uid-bot", std::vector<std::string>{"GENERAL"}, o);
  }
  std::string refused_start() const override { return "Rocket.Chat authentication failed"; }
  // The cursor starts at the start time, to the millisecond: let a sweep pass first.
  std::size_t priming_sleeps() const override { return 2; }
  void before_start(const std::string& t) override { f.add_message("GENERAL", "ann", t); }
  void from_person(const std::string& t) override { f.add_message("GENERAL", "ann", t, "thread-1"); }
  void from_bot(const std::string& t) override { f.add_message("GENERAL", "kbot", t); }
  void from_outside(const std::string& t) override { f.add_message("other", "ann", t); }
  ChannelUser reply_to() const override { return {"GENERAL", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("rocketchat"));
    EXPECT_EQ(m.sender, (ChannelUser{"GENERAL", "ann", std::nullopt}));
    EXPECT_TRUE(m.platform_message_id.starts_with("m"));
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.thread_id, "thread-1");
    EXPECT_EQ(m.metadata.at("sender_id"), "u-ann");
    EXPECT_EQ(m.metadata.at("sender_user_id"), "u-ann");
  }
  std::size_t limit() const override { return 4096; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](const std::string& t) { return t.starts_with(std::string(1, c)); });
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct NextcloudPlatform : Platform {
  fakes::FakeNextcloud f{kPlatformSecret};
  NextcloudPlatform() {
    f.add_room("room1");
    f.add_room("room2");
  }
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<NextcloudAdapter>(f.http_url() + "/", base::SecretText(good ? kPlatformSecret : "bad"),
                                              std::vector<std::string>{"room1"}, o);
  }
  std::string refused_start() const override { return "Nextcloud authentication failed"; }
  std::size_t priming_sleeps() const override { return 2; }
  void before_start(const std::string& t) override { f.add_message("room1", "ann", t); }
  void from_person(const std::string& t) override { f.add_message("room1", "ann", t); }
  void from_bot(const std::string& t) override {
    f.add_message("room1", "kbot", t);
    f.add_message("room1", "ann", t, "system");
  }
  void from_outside(const std::string& t) override { f.add_message("room2", "ann", t); }
  ChannelUser reply_to() const override { return {"room1", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("nextcloud"));
    EXPECT_EQ(m.sender, (ChannelUser{"room1", "ann Display", std::nullopt}));
    EXPECT_FALSE(m.platform_message_id.empty());
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.metadata.at("actor_id"), "ann");
    EXPECT_EQ(m.metadata.at("room_token"), "room1");
    EXPECT_EQ(m.metadata.at("sender_user_id"), "ann");
  }
  std::size_t limit() const override { return 32000; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](const std::string& t) { return t.starts_with(std::string(1, c)); });
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct TwistPlatform : Platform {
  fakes::FakeTwist f{kPlatformSecret, 7};
  TwistPlatform() {
    f.add_thread(100, 1001);
    f.add_thread(200, 2001);
    types::publish_process_env("KESTOVAN_TWIST_API_URL", f.http_url());
  }
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<TwistAdapter>(base::SecretText(good ? kPlatformSecret : "bad"), "ws1",
                                          std::vector<std::string>{"100"}, o);
  }
  std::string refused_start() const override { return "Twist authentication failed"; }
  std::size_t priming_sleeps() const override { return 2; }
  void before_start(const std::string& t) override { f.add_comment(1001, 8, t); }
  void from_person(const std::string& t) override { f.add_comment(1001, 8, t); }
  void from_bot(const std::string& t) override { f.add_comment(1001, 7, t); }
  void from_outside(const std::string& t) override { f.add_comment(2001, 8, t); }
  ChannelUser reply_to() const override { return {"1001", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("twist"));
    EXPECT_EQ(m.sender, (ChannelUser{"1001", "Person 8", std::nullopt}));
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.thread_id, "1001");
    EXPECT_EQ(m.metadata.at("channel_id"), "100");
    EXPECT_EQ(m.metadata.at("thread_id"), "1001");
    EXPECT_EQ(m.metadata.at("creator_id"), "8");
    EXPECT_EQ(m.metadata.at("workspace_id"), "ws1");
    EXPECT_EQ(m.metadata.at("sender_user_id"), "8");
  }
  std::size_t limit() const override { return 10000; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](const std::string& t) { return t.starts_with(std::string(1, c)); });
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct KeybasePlatform : Platform {
  fakes::FakeKeybase f;
  KeybasePlatform() {
    f.add_conversation("acme", "general");
    f.add_conversation("rivals", "general");
    types::publish_process_env("KESTOVAN_KEYBASE_API_URL", f.http_url());
  }
  std::shared_ptr<ChannelAdapter> make(bool, polling::PollOptions o) override {
    return std::make_shared<KeybaseAdapter>("kbot", base::SecretText(kPlatformSecret), std::vector<std::string>{"acme"},
                                            o);
  }
  std::string refused_start() const override { return {}; }
  std::size_t priming_sleeps() const override { return 2; }
  void before_start(const std::string& t) override { f.add_message("acme", "general", "ann", t); }
  void from_person(const std::string& t) override { f.add_message("acme", "general", "ann", t); }
  void from_bot(const std::string& t) override {
    f.add_message("acme", "general", "kbot", t);
    f.add_message("acme", "general", "ann", "", "attachment");
  }
  void from_outside(const std::string& t) override { f.add_message("rivals", "general", "ann", t); }
  ChannelUser reply_to() const override { return {"acme:general", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("keybase"));
    EXPECT_EQ(m.sender, (ChannelUser{"acme:general", "ann", std::nullopt}));
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.metadata.at("team_name"), "acme");
    EXPECT_EQ(m.metadata.at("topic_name"), "general");
    EXPECT_EQ(m.metadata.at("sender_device"), "laptop");
    EXPECT_EQ(m.metadata.at("sender_user_id"), "ann");
  }
  std::size_t limit() const override { return 10000; }
  void refuse_pieces_with(char c) override {
    f.set_refusal([c](const std::string& t) { return t.starts_with(std::string(1, c)); }, 500);
  }
  fakes::FakeChatPlatform& platform() override { return f; }
};

using testing::social_options;

void refuse_containing(fakes::PollingFake& f, char c, unsigned status = 403) {
  f.set_refusal([c](const std::string& t) { return t.find(c) != std::string::npos; }, status);
}

struct RedditPlatform : Platform {
  fakes::FakeReddit f{"cid", "cs-1", "kbot", kPlatformSecret};
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<adapters::RedditAdapter>("cid", "cs-1", "kbot", good ? kPlatformSecret : "wrong",
                                                     std::vector<std::string>{"r/rust"},
                                                     social_options(o, f.http_url()));
  }
  std::string refused_start() const override { return "Missing access_token in Reddit OAuth2 response"; }
  void before_start(const std::string& t) override { f.add_comment("rust", "ann", t, 120); }
  void from_person(const std::string& t) override { f.add_comment("rust", "ann", t); }
  void from_bot(const std::string& t) override {
    f.add_comment("rust", "KBot", t);
    f.add_comment("rust", "[deleted]", t);
  }
  void from_outside(const std::string& t) override { f.add_comment("python", "ann", t); }
  ChannelUser reply_to() const override { return {"t1_c1", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("reddit"));
    EXPECT_TRUE(m.sender.platform_id.starts_with("t1_c"));
    EXPECT_EQ(m.sender.platform_id, "t1_" + m.platform_message_id);
    EXPECT_EQ(m.sender.display_name, "ann");
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.thread_id, "rust");
    EXPECT_EQ(m.metadata.at("sender_user_id"), "ann");
    EXPECT_EQ(m.metadata.at("fullname"), m.sender.platform_id);
    EXPECT_EQ(m.metadata.at("link_id"), "t3_post1");
    EXPECT_TRUE(m.metadata.contains("permalink"));
  }
  std::size_t limit() const override { return 10000; }
  std::optional<std::string> joined(const std::vector<std::string>& pieces) const override {
    return pieces[0] + "\n\n---\n\n" + pieces[1] + "\n\n---\n\n" + pieces[2];
  }
  bool restarts_after_stop() const override { return true; }
  void refuse_pieces_with(char c) override { refuse_containing(f, c); }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct BlueskyPlatform : Platform {
  fakes::FakeBluesky f{"kbot.bsky.social", kPlatformSecret};
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<adapters::BlueskyAdapter>("kbot.bsky.social", good ? kPlatformSecret : "wrong",
                                                      f.http_url() + "//", social_options(o));
  }
  std::string refused_start() const override {
    return R"(Bluesky createSession failed 401 Unauthorized: {"error":"AuthenticationRequired","message":"Invalid identifier or password"})";
  }
  void before_start(const std::string& t) override { f.add_notification("mention", "did:plc:ann", t, 60000); }
  void from_person(const std::string& t) override { f.add_notification("mention", "did:plc:ann", t); }
  void from_bot(const std::string& t) override { f.add_notification("reply", "did:plc:kbot", t); }
  void from_outside(const std::string& t) override { f.add_notification("like", "did:plc:ann", t); }
  ChannelUser reply_to() const override { return {"did:plc:ann", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("bluesky"));
    EXPECT_EQ(m.sender, (ChannelUser{"did:plc:ann", "Ann Lee", std::nullopt}));
    EXPECT_TRUE(m.platform_message_id.starts_with("at://did:plc:ann/"));
    EXPECT_FALSE(m.is_group);
    EXPECT_EQ(m.metadata.at("handle"), "ann.bsky.social");
    EXPECT_EQ(m.metadata.at("reason"), "mention");
    EXPECT_FALSE(m.metadata.contains("reply_ref"));
  }
  std::size_t limit() const override { return 300; }
  bool restarts_after_stop() const override { return true; }
  void refuse_pieces_with(char c) override { refuse_containing(f, c, 400); }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct MastodonPlatform : Platform {
  fakes::FakeMastodon f{kPlatformSecret};
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<adapters::MastodonAdapter>(f.http_url() + "/", good ? kPlatformSecret : "wrong",
                                                       social_options(o));
  }
  std::string refused_start() const override {
    return R"(Mastodon authentication failed 401 Unauthorized: {"error":"The access token is invalid"})";
  }
  void before_start(const std::string& t) override { f.add_mention("2", "<p>" + t + "</p>", std::nullopt, 60000); }
  void from_person(const std::string& t) override { f.add_mention("2", "<p>" + t + "</p>", "55"); }
  void from_bot(const std::string& t) override { f.add_mention("1", "<p>" + t + "</p>"); }
  void from_outside(const std::string&) override { f.add_notification("favourite", "2"); }
  ChannelUser reply_to() const override { return {"2", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("mastodon"));
    EXPECT_EQ(m.sender, (ChannelUser{"2", "Ann Lee", std::nullopt}));
    EXPECT_FALSE(m.is_group);
    EXPECT_EQ(m.thread_id, "55");
    EXPECT_EQ(m.metadata.at("in_reply_to_id"), "55");
    EXPECT_EQ(m.metadata.at("status_id"), m.platform_message_id);
    EXPECT_EQ(m.metadata.at("acct"), "ann@elsewhere.social");
    EXPECT_EQ(m.metadata.at("visibility"), "public");
  }
  std::size_t limit() const override { return 500; }
  bool restarts_after_stop() const override { return true; }
  void refuse_pieces_with(char c) override { refuse_containing(f, c, 422); }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct DiscoursePlatform : Platform {
  fakes::FakeDiscourse f{kPlatformSecret};
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<adapters::DiscourseAdapter>(f.http_url() + "///", good ? kPlatformSecret : "wrong",
                                                        "system", std::vector<std::string>{"support"},
                                                        social_options(o));
  }
  std::string refused_start() const override { return "Discourse auth failed (HTTP 403 Forbidden)"; }
  void before_start(const std::string& t) override { f.add_post(7, "ann", t); }
  void from_person(const std::string& t) override { f.add_post(7, "ann", t); }
  void from_bot(const std::string& t) override {
    f.add_post(7, "kbot", t);
    f.add_post(7, "system", t);
    f.add_post(7, "ann", "");
  }
  void from_outside(const std::string& t) override {
    f.add_post(8, "ann", t, "general");
    f.add_post(8, "ann", t, "");
  }
  ChannelUser reply_to() const override { return {"7", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("discourse"));
    EXPECT_EQ(m.sender, (ChannelUser{"ann", "Ann Lee", std::nullopt}));
    EXPECT_TRUE(m.platform_message_id.starts_with("discourse-post-"));
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.thread_id, "topic-7");
    EXPECT_EQ(m.metadata.at("topic_id"), 7);
    EXPECT_EQ(m.metadata.at("topic_slug"), "printer-trouble");
    EXPECT_EQ(m.metadata.at("post_number"), 3);
    EXPECT_EQ(m.metadata.at("category"), "support");
  }
  std::size_t limit() const override { return 32000; }
  bool restarts_after_stop() const override { return true; }
  void refuse_pieces_with(char c) override { refuse_containing(f, c, 422); }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct GitterPlatform : Platform {
  fakes::FakeGitter f{kPlatformSecret};
  GitterPlatform() {
    f.add_room("room1", "acme/general");
    f.add_room("room2", "acme/random");
  }
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<adapters::GitterAdapter>(good ? kPlatformSecret : "wrong", "room1",
                                                     social_options(o, f.http_url()));
  }
  std::string refused_start() const override { return "Gitter auth failed (HTTP 401 Unauthorized)"; }
  void before_start(const std::string&) override {}  // the stream carries only what is posted while it is open
  void from_person(const std::string& t) override { f.add_message("room1", "ann", t, "Ann Lee"); }
  void from_bot(const std::string& t) override { f.add_message("room1", "kbot", t); }
  void from_outside(const std::string& t) override { f.add_message("room2", "ann", t); }
  ChannelUser reply_to() const override { return {"ann", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("gitter"));
    EXPECT_EQ(m.sender, (ChannelUser{"ann", "Ann Lee", std::nullopt}));
    EXPECT_TRUE(m.platform_message_id.starts_with("5f"));
    EXPECT_TRUE(m.is_group);
    EXPECT_EQ(m.metadata.at("room_id"), "room1");
  }
  std::size_t limit() const override { return 4096; }
  bool restarts_after_stop() const override { return true; }
  void refuse_pieces_with(char c) override { refuse_containing(f, c); }
  fakes::FakeChatPlatform& platform() override { return f; }
};

struct LinkedInPlatform : Platform {
  fakes::FakeLinkedIn f{kPlatformSecret};
  std::shared_ptr<ChannelAdapter> make(bool good, polling::PollOptions o) override {
    return std::make_shared<adapters::LinkedInAdapter>(good ? kPlatformSecret : "wrong", "12345",
                                                       social_options(o, f.http_url() + "/v2"));
  }
  std::string refused_start() const override { return "LinkedIn auth failed (HTTP 401 Unauthorized)"; }
  // The cursor starts at the start time, to the millisecond: let a poll pass first.
  std::size_t priming_sleeps() const override { return 2; }
  void before_start(const std::string& t) override { f.add_message("urn:li:person:ann", "Ann Lee", t, 60000); }
  void from_person(const std::string& t) override { f.add_message("urn:li:person:ann", "Ann Lee", t); }
  void from_bot(const std::string& t) override { f.add_message("urn:li:organization:12345", "Acme", t); }
  void from_outside(const std::string&) override { f.add_message("urn:li:person:ann", "Ann Lee", ""); }
  ChannelUser reply_to() const override { return {"urn:li:person:ann", "", {}}; }
  void check(const ChannelMessage& m) const override {
    EXPECT_EQ(m.channel, ChannelType::custom("linkedin"));
    EXPECT_EQ(m.sender, (ChannelUser{"urn:li:person:ann", "Ann Lee", std::nullopt}));
    EXPECT_FALSE(m.is_group);
    EXPECT_EQ(m.thread_id, "conv-1");
    EXPECT_EQ(m.metadata.at("sender_urn"), "urn:li:person:ann");
    EXPECT_EQ(m.metadata.at("organization_id"), "urn:li:organization:12345");
  }
  std::size_t limit() const override { return 3000; }
  bool restarts_after_stop() const override { return true; }
  void refuse_pieces_with(char c) override { refuse_containing(f, c); }
  fakes::FakeChatPlatform& platform() override { return f; }
};

std::string SignalPlatform::base64(const std::string& s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    auto n = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
             static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
  }
  if (i < s.size()) {
    unsigned n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < s.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

using Maker = std::function<std::unique_ptr<Platform>()>;
struct Row {
  std::string name;
  Maker make;
  friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
};

class PollingAdapters : public ::testing::TestWithParam<Row> {};

TEST_P(PollingAdapters, Journey) {
  kestovan::test::LogCapture logs("channels");
  auto p = GetParam().make();
  auto sleeps = std::make_shared<RecordedSleeps>();
  IoThread io;

  if (auto want = p->refused_start(); !want.empty()) {
    auto bad = p->make(false, testing::recorded_options(sleeps));
    auto s = io.on_io(bad->start());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), want);
  }

  p->before_start("old news");
  auto adapter = p->make(true, testing::recorded_options(sleeps));
  auto started = io.on_io(adapter->start());
  ASSERT_TRUE(started) << started.error();
  auto stream = std::move(*started);
  const std::size_t base_sleeps = sleeps->all().size();
  if (p->priming_sleeps()) {
    ASSERT_TRUE(sleeps->wait_for(base_sleeps + p->priming_sleeps()));
  }

  p->from_bot("my own words");
  p->from_outside("not for us");
  p->from_person("hello there");
  auto first = io.next(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<content::Text>(first->content).text, "hello there");
  p->check(*first);

  p->from_person("/status now");
  auto second = io.next(stream);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<content::Command>(second->content), (content::Command{"status", {"now"}}));

  // A long reply, cut at the platform's limit and sent in order.
  const std::size_t limit = p->limit() ? p->limit() : 5000;
  const std::string reply = std::string(limit, 'a') + std::string(limit, 'b') + std::string(100, 'c');
  const auto before = p->platform().sent().size();
  auto sent = io.on_io(adapter->send(p->reply_to(), content::Text{reply}));
  ASSERT_TRUE(sent) << sent.error();
  auto posted = p->platform().sent();
  std::vector<std::string> pieces;
  for (auto i = before; i < posted.size(); ++i) pieces.push_back(posted[i].text);
  const std::vector<std::string> cut = {std::string(limit, 'a'), std::string(limit, 'b'), std::string(100, 'c')};
  const auto one_text = p->joined(cut);
  if (one_text) {
    EXPECT_EQ(pieces, std::vector<std::string>{*one_text});
  } else if (p->limit()) {
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], std::string(limit, 'a'));
    EXPECT_EQ(pieces[1], std::string(limit, 'b'));
    EXPECT_EQ(pieces[2], std::string(100, 'c'));
  } else {
    EXPECT_EQ(pieces, std::vector<std::string>{reply});
  }
  // A refused piece fails the send, and nothing after it goes out.
  p->refuse_pieces_with('b');
  const auto before_refusal = p->platform().sent().size();
  auto refused = io.on_io(adapter->send(p->reply_to(), content::Text{reply}));
  EXPECT_FALSE(refused);
  EXPECT_EQ(p->platform().sent().size(), before_refusal + (p->limit() && !one_text ? 1 : 0));

  // Nothing else arrived: not the old message, not the bot's own, not the foreign one.
  EXPECT_FALSE(stream.try_receive().has_value());

  ASSERT_TRUE(io.on_io(adapter->stop()));
  EXPECT_FALSE(io.next(stream).has_value());  // the loop ends and lets go of the stream
  auto again = io.on_io(adapter->start());
  if (p->restarts_after_stop()) {
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(io.next(*again).has_value());
  } else {
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("was stopped"), std::string::npos);
  }
  EXPECT_EQ(logs.text().find(kPlatformSecret), std::string::npos) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(All, PollingAdapters,
                         ::testing::Values(Row{"telegram", [] { return std::make_unique<TelegramPlatform>(); }},
                                           Row{"signal", [] { return std::make_unique<SignalPlatform>(); }},
                                           Row{"matrix", [] { return std::make_unique<MatrixPlatform>(); }},
                                           Row{"zulip", [] { return std::make_unique<ZulipPlatform>(); }},
                                           Row{"rocketchat", [] { return std::make_unique<RocketPlatform>(); }},
                                           Row{"nextcloud", [] { return std::make_unique<NextcloudPlatform>(); }},
                                           Row{"twist", [] { return std::make_unique<TwistPlatform>(); }},
                                           Row{"keybase", [] { return std::make_unique<KeybasePlatform>(); }},
                                           Row{"reddit", [] { return std::make_unique<RedditPlatform>(); }},
                                           Row{"bluesky", [] { return std::make_unique<BlueskyPlatform>(); }},
                                           Row{"mastodon", [] { return std::make_unique<MastodonPlatform>(); }},
                                           Row{"discourse", [] { return std::make_unique<DiscoursePlatform>(); }},
                                           Row{"gitter", [] { return std::make_unique<GitterPlatform>(); }},
                                           Row{"linkedin", [] { return std::make_unique<LinkedInPlatform>(); }}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace kestovan::channels
