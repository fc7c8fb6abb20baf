#include "kestovan/channels/bridge/delivery.hpp"

#include <gtest/gtest.h>

#include "bridge/fakes.hpp"
#include "kestovan/channels/formatter/formatter.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

// Keeps every default of the interface.
class PlainAdapter : public ChannelAdapter {
 public:
  explicit PlainAdapter(std::string name) : name_(std::move(name)) {}
  std::vector<std::string> sent;
  std::optional<std::string> fail;

  std::string name() const override { return name_; }
  ChannelType channel_type() const override { return ChannelType::custom(name_); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override {
    co_return std::unexpected(std::string("not startable"));
  }
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& u, ChannelContent c) override {
    sent.push_back(u.platform_id + ": " + fake::RecordingAdapter::text_of(c));
    if (fail) co_return std::unexpected(*fail);
    co_return ChannelResult<>{};
  }
  boost::asio::awaitable<ChannelResult<>> stop() override { co_return ChannelResult<>{}; }

 private:
  std::string name_;
};

const ChannelUser kUser{.platform_id = "chat-1", .display_name = "Ann", .internal_user_id = std::nullopt};

TEST(ChannelAdapterDefaults, DoNothingSuccessfullyAndThreadsFallBackToSend) {
  PlainAdapter a("plain");
  EXPECT_TRUE(kestovan::test::run(a.send_typing(kUser)));
  EXPECT_TRUE(kestovan::test::run(a.send_reaction(kUser, "m1", LifecycleReaction{})));
  EXPECT_FALSE(a.suppress_error_responses());
  EXPECT_EQ(a.status(), ChannelStatus{});
  EXPECT_TRUE(kestovan::test::run(a.send_in_thread(kUser, content::Text{"hi"}, "thread-9")));
  EXPECT_EQ(a.sent, (std::vector<std::string>{"chat-1: hi"}));  // the thread is lost
}

TEST(ReplyDelivery, FormatsByAdapterNameAndSendsOnceWithoutRetry) {
  const std::string md = "**bold** and `code`";
  for (const char* name : {"wecom", "wecom2", "telegram"}) {
    PlainAdapter a(name);
    kestovan::test::run(send_response(a, kUser, md, std::nullopt, types::OutputFormat::PlainText));
    const std::string expected = std::string(name) == "wecom" ? format_for_wecom(md, types::OutputFormat::PlainText)
                                                             : format_for_channel(md, types::OutputFormat::PlainText);
    EXPECT_EQ(a.sent, (std::vector<std::string>{"chat-1: " + expected})) << name;
  }
  // A failed send in a thread is logged once and not sent again outside it.
  auto journal = std::make_shared<fake::Journal>();
  fake::RecordingAdapter threaded(journal);
  threaded.send_error = "HTTP 500";
  kestovan::test::LogCapture logs("channels");
  kestovan::test::run(send_response(threaded, kUser, "hi", std::string("t1"), types::OutputFormat::Markdown));
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"thread t1 chat-1: hi"}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error Failed to send response: HTTP 500"}));
}

TEST(ReplyDelivery, PhaseReactionsDependOnlyOnThePhase) {
  using K = AgentPhase::Kind;
  EXPECT_EQ(phase_emoji({K::ToolUse, "web_search"}), phase_emoji({K::ToolUse, "shell"}));
  EXPECT_EQ(phase_emoji({K::ToolUse, ""}), "\xE2\x9A\x99\xEF\xB8\x8F");
  EXPECT_EQ(phase_emoji({K::Streaming, ""}), "\xE2\x9C\x8D\xEF\xB8\x8F");
  auto journal = std::make_shared<fake::Journal>();
  fake::RecordingAdapter a(journal);
  // The adapter's failure is swallowed.
  kestovan::test::run(send_lifecycle_reaction(a, kUser, "m7", AgentPhase{K::Done, ""}));
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"react m7 \xE2\x9C\x85"}));
}

}  // namespace
}  // namespace kestovan::channels
