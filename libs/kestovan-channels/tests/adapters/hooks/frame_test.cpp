#include "adapters/webhook_frame/frame.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace kestovan::channels::hooks {
namespace {

TEST(HookFrame, InboundTextBecomesCommandOrText) {
  struct Case {
    std::string text;
    ChannelContent want;
  };
  const std::vector<Case> cases = {
      {"hello /there", content::Text{"hello /there"}},
      {"/", content::Command{"", {}}},
      {"/cmd a  b", content::Command{"cmd", {"a", "b"}}},
      {"//agent coder", content::Command{"agent", {"coder"}}},
      {"/cmd\targ", content::Command{"cmd\targ", {}}},
      {"/agent  coder\u3000now", content::Command{"agent", {"coder", "now"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(inbound_content(c.text), c.want) << c.text;
}

TEST(HookFrame, FullQueueAnswersBusyAfterItsWaitAndClosedQueueDrops) {
  auto [tx, rx] = base::make_channel<ChannelMessage>(1);
  ChannelMessage m;
  m.platform_message_id = "a";
  EXPECT_EQ(test::run(enqueue(tx, m, std::chrono::milliseconds(10))), Queued::Yes);
  EXPECT_EQ(test::run(enqueue(tx, m, std::chrono::milliseconds(50))), Queued::Full);
  EXPECT_EQ(rx.try_receive()->platform_message_id, "a");
  EXPECT_FALSE(rx.try_receive().has_value());
  {
    auto gone = std::move(rx);
  }
  EXPECT_EQ(test::run(enqueue(tx, m, std::chrono::milliseconds(10))), Queued::Closed);
  EXPECT_EQ(busy_response().status, 503u);
}

TEST(HookFrame, HelpersForSignatures) {
  EXPECT_EQ(hex_decode("00ff10Ab"), std::string("\x00\xff\x10\xab", 4));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  EXPECT_EQ(hex_encode(std::string("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(abbreviate("abcdefghij"), "abcd...ghij");
  EXPECT_EQ(abbreviate("abc"), "abc...abc");
  EXPECT_TRUE(printable_header("sha256=ab\tcd"));
  EXPECT_FALSE(printable_header("ab\x7f"));
  EXPECT_EQ(trimmed_secret(" \u00a0key\n").value(), "key");
}

}  // namespace
}  // namespace kestovan::channels::hooks
