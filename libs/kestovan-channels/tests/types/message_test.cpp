#include "kestovan/channels/types/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::channels {
namespace {

TEST(SplitMessageTest, CutsAtLineBreaksAndCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", 4, {""}},
      {"abcde", 5, {"abcde"}},
      {"abcdef", 5, {"abcde", "f"}},
      {"abc\ndef", 5, {"abc", "def"}},
      {"abc\r\ndef", 5, {"abc\r", "def"}},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      // Only one line break goes at a cut; further blank lines start the next piece.
      {"ab\n\n\ncd", 4, {"ab\n", "\ncd"}},
      {"abcd\n", 4, {"abcd"}},
      // A cut before "\r\n" drops both bytes.
      {"abcd\r\nef", 4, {"abcd", "ef"}},
      {" a  b c ", 4, {" a  ", "b c "}},
  };
  for (const auto& c : cases) {
    const auto pieces = split_message(c.text, c.max);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.text;
    for (const auto piece : pieces) {
      EXPECT_LE(piece.size(), c.max);
      // Views into the input, not copies.
      EXPECT_TRUE(piece.empty() || (piece.data() >= c.text.data() && piece.data() < c.text.data() + c.text.size()));
    }
  }
}

TEST(ChannelTypeTest, DisplayNamesAndChannelKeys) {
  using K = ChannelType::Kind;
  struct Case {
    ChannelType type;
    std::string display;
    std::string key;
  };
  const std::vector<Case> cases = {
      {K::Telegram, "Telegram", "telegram"},
      {K::WhatsApp, "WhatsApp", "whatsapp"},
      {K::Mattermost, "Mattermost", "mattermost"},
      {K::WebChat, "WebChat", "webchat"},
      {K::CLI, "CLI", "cli"},
      {K::Mqtt, "Mqtt", "mqtt"},
      {ChannelType::custom("webhook"), "Custom(\"webhook\")", "webhook"},
      // A custom name is taken as it is, and quoted with escapes in the display name.
      {ChannelType::custom("My\"Chat"), "Custom(\"My\\\"Chat\")", "My\"Chat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.type), c.display);
    EXPECT_EQ(channel_key(c.type), c.key);
  }
  EXPECT_NE(ChannelType::custom("irc"), ChannelType::custom("xmpp"));
}

TEST(DeliveryReceiptTest, WritesAllSixMembersInOrder) {
  types::DeliveryReceipt r{.message_id = "m1",
                           .channel = "telegram",
                           .recipient = "42",
                           .status = types::DeliveryStatus::BestEffort,
                           .timestamp = *base::Timestamp::parse_rfc3339("2026-01-02T03:04:05Z")};
  EXPECT_EQ(base::to_json(r), R"({"message_id":"m1","channel":"telegram","recipient":"42","status":"best_effort",)"
                              R"("timestamp":"2026-01-02T03:04:05Z","error":null})");
  r.status = types::DeliveryStatus::Failed;
  r.error = "boom";
  auto back = base::from_json<types::DeliveryReceipt>(base::to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(ChannelContentTest, DebugRendering) {
  EXPECT_EQ(debug_text(content::Text{"hi \"x\""}), "Text(\"hi \\\"x\\\"\")");
  EXPECT_EQ(debug_text(content::Image{"u", std::nullopt}), "Image { url: \"u\", caption: None }");
  EXPECT_EQ(debug_text(content::Command{"agent", {"a", "b"}}), "Command { name: \"agent\", args: [\"a\", \"b\"] }");
}

}  // namespace
}  // namespace kestovan::channels
