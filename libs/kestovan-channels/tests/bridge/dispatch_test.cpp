#include "kestovan/channels/bridge/dispatch.hpp"

#include <gtest/gtest.h>

#include "bridge/fakes.hpp"
#include "kestovan/channels/bridge/agent_error.hpp"
#include "kestovan/channels/bridge/commands.hpp"
#include "kestovan/channels/router/router.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using fake::Journal;
using fake::RecordingAdapter;
using fake::ScriptedHandle;
using fake::text_message;
using Lines = std::vector<std::string>;

const std::string kQueued = "\xE2\x8F\xB3", kThinking = "\xF0\x9F\xA4\x94", kDone = "\xE2\x9C\x85",
                  kError = "\xE2\x9D\x8C";

struct DispatchFixture : ::testing::Test {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<ScriptedHandle> handle = std::make_shared<ScriptedHandle>(journal);
  std::shared_ptr<AgentRouter> router = std::make_shared<AgentRouter>();
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>(journal);
  ChannelRateLimiter limiter;

  Lines dispatch(ChannelMessage m, BridgeOptions options = {}) {
    journal->clear();
    DispatchContext ctx{.handle = handle, .router = router, .adapter = adapter, .rate_limiter = limiter,
                        .options = std::move(options)};
    kestovan::test::run(dispatch_message(std::move(m), std::move(ctx)));
    return journal->lines();
  }
  static bool reached_agent(const Lines& lines) {
    return std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("send_message "); });
  }
  static types::ChannelOverrides overrides() { return {}; }
};

TEST_F(DispatchFixture, AdmissionByPolicyAndContent) {
  handle->add_agent("assistant");
  using types::DmPolicy;
  using types::GroupPolicy;
  auto group = [](ChannelMessage m) {
    m.is_group = true;
    return m;
  };
  auto with_meta = [](ChannelMessage m, const char* key, nlohmann::json v) {
    m.metadata[key] = std::move(v);
    return m;
  };
  ChannelMessage image = text_message("");
  image.content = content::Image{"http://127.0.0.1:1/p.png", std::nullopt};
  ChannelMessage command = text_message("");
  command.content = content::Command{"help", {}};
  struct Case {
    const char* what;
    std::optional<types::ChannelOverrides> ov;
    ChannelMessage msg;
    bool reaches_agent;
  };
  auto ov = [](GroupPolicy g, DmPolicy d = DmPolicy::Respond) {
    types::ChannelOverrides o;
    o.group_policy = g;
    o.dm_policy = d;
    return std::optional(o);
  };
  const std::vector<Case> cases = {
      {"no platform record: no policy", std::nullopt, group(text_message("hi")), true},
      {"record defaults: mention_only drops", overrides(), group(text_message("hi")), false},
      {"mentioned as a string is no mention", ov(GroupPolicy::MentionOnly),
       with_meta(group(text_message("hi")), "was_mentioned", "true"), false},
      {"mentioned", ov(GroupPolicy::MentionOnly), with_meta(group(text_message("hi")), "was_mentioned", true), true},
      {"commands_only admits any slash text", ov(GroupPolicy::CommandsOnly), group(text_message("/weather today")),
       true},
      {"commands_only drops plain text", ov(GroupPolicy::CommandsOnly), group(text_message("hi")), false},
      {"commands_only drops an image", ov(GroupPolicy::CommandsOnly), group(image), false},
      {"group ignore", ov(GroupPolicy::Ignore), group(text_message("/help")), false},
      {"group all", ov(GroupPolicy::All), group(text_message("hi")), true},
      {"dm ignore", ov(GroupPolicy::All, DmPolicy::Ignore), text_message("hi"), false},
      {"dm respond", ov(GroupPolicy::Ignore, DmPolicy::Respond), text_message("hi"), true},
      {"dm allowed_only, known sender", ov(GroupPolicy::All, DmPolicy::AllowedOnly), text_message("hi"), true},
  };
  for (const auto& c : cases) {
    handle->overrides = c.ov;
    EXPECT_EQ(reached_agent(dispatch(c.msg)), c.reaches_agent) << c.what;
  }
  // A structured command in a mention_only group passes without a mention.
  handle->overrides = ov(GroupPolicy::MentionOnly);
  EXPECT_EQ(dispatch(group(command)), (Lines{"authorize fake u1 chat", "send u1: " + format_channel_help()}));

  // allowed_only asks the kernel whether it knows the sender; an unknown one is dropped
  // silently, with one warning per channel.
  handle->overrides = ov(GroupPolicy::All, DmPolicy::AllowedOnly);
  handle->refusals["dm_allowed"] = "Unrecognized user. Contact an admin to get access.";
  kestovan::test::LogCapture logs("channels");
  EXPECT_EQ(dispatch(with_meta(text_message("hi"), "sender_user_id", "person-7")),
            (Lines{"authorize fake person-7 dm_allowed"}));
  dispatch(text_message("again"));
  const auto warnings = std::ranges::count_if(logs.lines(), [](auto& l) { return l.starts_with("warning"); });
  EXPECT_EQ(warnings, 1);
}

TEST_F(DispatchFixture, RateLimitRefusesWithAReplyPerSenderAndChannel) {
  handle->add_agent("assistant");
  auto o = overrides();
  o.group_policy = types::GroupPolicy::All;
  o.rate_limit_per_user = 1;
  handle->overrides = o;
  EXPECT_TRUE(reached_agent(dispatch(text_message("one"))));
  EXPECT_EQ(dispatch(text_message("two")), (Lines{"send u1: Rate limit exceeded (1 messages/minute). Please wait."}));
  EXPECT_TRUE(reached_agent(dispatch(text_message("three", "u2"))));
  // The sender user id is what is limited, not the conversation.
  auto m = text_message("four", "u3");
  m.metadata["sender_user_id"] = "u1";
  EXPECT_FALSE(reached_agent(dispatch(m)));
}

TEST_F(DispatchFixture, TheAgentSeesTheTextFormWithTheSendersName) {
  handle->add_agent("assistant");
  struct Case {
    ChannelContent content;
    std::string display_name;
    std::map<std::string, nlohmann::json> meta;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {content::Text{"hi"}, "", {}, "hi"},
      {content::Text{"hi"}, "Ann", {}, "[From: Ann] hi"},
      {content::Text{"hi"}, "Ann", {{"sender_email", "ann@example.org"}}, "[From: Ann <ann@example.org>] hi"},
      {content::Text{"hi"}, "Ann", {{"sender_email", 7}}, "[From: Ann] hi"},
      {content::Text{"hi"}, "", {{"sender_email", "ann@example.org"}}, "hi"},
      // The download is refused (no allowed host), so the agent gets the description.
      {content::Image{"http://10.0.0.1/p.png", std::nullopt}, "", {}, "[User sent a photo: http://10.0.0.1/p.png]"},
      {content::Image{"http://10.0.0.1/p.png", "cat"}, "", {}, "[User sent a photo: http://10.0.0.1/p.png]\nCaption: cat"},
      {content::Image{"http://10.0.0.1/p.png", ""}, "", {}, "[User sent a photo: http://10.0.0.1/p.png]\nCaption: "},
      {content::File{"http://x/f", "a.pdf"}, "", {}, "[User sent a file (a.pdf): http://x/f]"},
      {content::FileData{{1, 2}, "b.txt", "text/plain"}, "", {}, "[User sent a local file: b.txt]"},
      {content::Voice{"http://x/v", 12}, "", {}, "[User sent a voice message (12s): http://x/v]"},
      {content::Location{48.5, 2.0}, "", {}, "[User shared location: 48.5, 2]"},
      {content::Location{0.1, -1e-7}, "", {}, "[User shared location: 0.1, -0.0000001]"},
      {content::Text{"/Help"}, "", {}, "/Help"},
      {content::Text{"/"}, "", {}, "/"},
      {content::Text{"/help\tme"}, "", {}, "/help\tme"},
  };
  for (const auto& c : cases) {
    auto m = text_message("");
    m.content = c.content;
    m.sender.display_name = c.display_name;
    m.metadata = c.meta;
    auto sent = journal->with_prefix("send_message");
    auto lines = dispatch(m);
    auto calls = Journal();
    std::string seen;
    for (const auto& l : lines) {
      if (l.starts_with("send_message assistant: ")) seen = l.substr(24);
    }
    EXPECT_EQ(seen, c.seen) << c.seen;
  }
}

TEST_F(DispatchFixture, OneAgentFromFirstContactToDeliveryRecord) {
  handle->add_agent("assistant");
  auto o = overrides();
  o.threading = true;
  handle->overrides = o;
  auto m = text_message("hello");
  m.thread_id = "t1";
  EXPECT_EQ(dispatch(m), (Lines{
                             "find_agent_by_name assistant",
                             "authorize fake u1 chat",
                             "typing u1",
                             "react m1 " + kQueued,
                             "react m1 " + kThinking,
                             "send_message assistant: hello",
                             "react m1 " + kDone,
                             "thread t1 u1: assistant says hello",
                             "record_delivery assistant fake u1 sent thread=t1",
                         }));
  // The first contact set the sender's default; reactions off, no thread.
  o.threading = false;
  o.lifecycle_reactions = false;
  handle->overrides = o;
  handle->answer = [](const std::string&, const std::string&) { return std::string(); };
  EXPECT_EQ(dispatch(m), (Lines{"authorize fake u1 chat", "typing u1", "send_message assistant: hello",
                                "record_delivery assistant fake u1 sent"}));
}

TEST_F(DispatchFixture, FallbacksAutoReplyAndRefusals) {
  EXPECT_EQ(dispatch(text_message("hi")),
            (Lines{"find_agent_by_name assistant",
                   "send u1: No agents available. Start the dashboard at http://127.0.0.1:4200 to create one."}));
  handle->add_agent("first");
  handle->add_agent("second");
  EXPECT_EQ(dispatch(text_message("hi")).back(), "record_delivery first fake u1 sent");
  EXPECT_EQ(dispatch(text_message("hi", "u2")).back(), "record_delivery first fake u2 sent");
  handle->list_fails = true;
  EXPECT_EQ(dispatch(text_message("hi", "u3")).back(),
            "send u3: No agents available. Start the dashboard at http://127.0.0.1:4200 to create one.");
  handle->list_fails = false;

  handle->auto_reply = "I am away";
  EXPECT_EQ(dispatch(text_message("hi")),
            (Lines{"authorize fake u1 chat", "send u1: I am away", "record_delivery first fake u1 sent"}));
  handle->auto_reply.reset();

  handle->refusals["chat"] = "User 'x' (role: viewer) lacks permission";
  EXPECT_EQ(dispatch(text_message("hi")),
            (Lines{"authorize fake u1 chat", "send u1: Access denied: User 'x' (role: viewer) lacks permission"}));
}

TEST_F(DispatchFixture, AgentFailuresReachTheUserSanitisedAndAreRecorded) {
  handle->add_agent("assistant");
  const std::string raw = "LLM driver error: status 429 {\"error\":\"slow down\"}";
  handle->answer = [&](const std::string&, const std::string&) { return "ERR " + raw; };
  kestovan::test::LogCapture logs("channels");
  auto lines = dispatch(text_message("hi"));
  const std::string shown = sanitize_agent_error(raw);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"react m1 " + kError, "send u1: " + shown, "record_delivery assistant fake u1 failed error=" + shown}));
  EXPECT_NE(logs.text().find("warning Agent error for "), std::string::npos);
  EXPECT_NE(logs.text().find(raw), std::string::npos);

  adapter->suppress = true;
  lines = dispatch(text_message("hi"));
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"react m1 " + kError, "record_delivery assistant fake u1 failed error=" + shown}));
}

TEST_F(DispatchFixture, AMissingChannelDefaultIsFoundAgainByName) {
  const auto gone = types::AgentId::generate();
  router->set_channel_default_with_name(display_name(ChannelType::custom("fake")), gone, "coder");
  handle->add_agent("coder");
  handle->answer = [&](const std::string& agent, const std::string& text) {
    return agent == "coder" ? "fixed: " + text : "ERR Agent not found: " + agent;
  };
  auto lines = dispatch(text_message("hi"));
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{"find_agent_by_name coder", "send_message coder: hi", "react m1 " + kDone, "send u1: fixed: hi",
                   "record_delivery coder fake u1 sent"}));

  // A second failure is final and recorded for the new agent.
  router->set_channel_default_with_name(display_name(ChannelType::custom("fake")), gone, "coder");
  handle->answer = [&](const std::string&, const std::string&) { return std::string("ERR Agent not found: any"); };
  kestovan::test::LogCapture logs("channels");
  lines = dispatch(text_message("hi"));
  EXPECT_EQ(lines.back(), "record_delivery coder fake u1 failed error=Agent error: Agent not found: any");
  EXPECT_NE(logs.text().find("warning Agent error after re-resolution for "), std::string::npos);
}

TEST_F(DispatchFixture, SlashCommandsInTextAreAnsweredWithoutAnAgent) {
  const auto coder = handle->add_agent("coder");
  EXPECT_EQ(dispatch(text_message("/agent  coder")),
            (Lines{"authorize fake u1 chat", "find_agent_by_name coder", "send u1: Now talking to agent: coder"}));
  EXPECT_EQ(router->resolve(ChannelType::custom("fake"), "u1", std::nullopt), coder);
  EXPECT_TRUE(reached_agent(dispatch(text_message("/weather today"))));
}

TEST_F(DispatchFixture, BroadcastAnswersInRouteOrderUnderBothStrategies) {
  router->register_agent("a", handle->add_agent("a"));
  router->register_agent("b", handle->add_agent("b"));
  const std::string raw = "provider overloaded: {\"detail\": 1}";
  handle->answer = [&](const std::string& agent, const std::string& text) {
    if (agent == "b") return "ERR " + raw;
    if (agent == "a") return "a says " + text;
    return std::string();
  };
  for (auto strategy : {types::BroadcastStrategy::Sequential, types::BroadcastStrategy::Parallel}) {
    types::BroadcastConfig cfg;
    cfg.strategy = strategy;
    cfg.routes["u1"] = {"a", "ghost", "b"};
    router->load_broadcast(cfg);
    kestovan::test::LogCapture logs("channels");
    auto lines = dispatch(text_message("hi"));
    EXPECT_EQ(lines.front(), "authorize fake u1 chat");
    EXPECT_EQ(lines.back(), "send u1: [a]: a says hi\n\n[b]: Error: " + sanitize_agent_error(raw));
    EXPECT_EQ(std::ranges::count_if(lines, [](auto& l) { return l.starts_with("record_delivery"); }), 0);
    EXPECT_NE(logs.text().find(raw), std::string::npos);  // the whole error stays in the log
  }
  // Names none of which are known: a short typing indicator and nothing else.
  types::BroadcastConfig cfg;
  cfg.routes["u1"] = {"ghost"};
  router->load_broadcast(cfg);
  EXPECT_EQ(dispatch(text_message("hi")), (Lines{"authorize fake u1 chat", "typing u1"}));
}

TEST_F(DispatchFixture, NoTypingIndicatorOnceTheAgentCallHasReturned) {
  handle->add_agent("assistant");
  // The agent answers only after the typing loop has shown two indicators of its own.
  handle->gate = adapter->typing_count.subscribe();
  handle->gate_extra = 2;
  BridgeOptions fast;
  fast.typing_interval = std::chrono::milliseconds(1);
  // test::run returns only once every task has ended, the typing loop's included.
  auto lines = dispatch(text_message("hi"), fast);
  const auto done = std::ranges::find(lines, "react m1 " + kDone);
  ASSERT_NE(done, lines.end());
  EXPECT_EQ(std::count(lines.begin(), done, std::string("typing u1")), 3);
  EXPECT_EQ(std::count(done, lines.end(), std::string("typing u1")), 0);
}

}  // namespace
}  // namespace kestovan::channels
