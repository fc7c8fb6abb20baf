#include "kestovan/channels/adapters/adapter_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

TEST(AdapterTable, OneRowPerPlatformAndOnlyBuiltAdaptersStart) {
  std::set<std::string_view> keys;
  for (const auto& row : adapter_table()) keys.insert(row.key);
  EXPECT_EQ(keys.size(), 43u);
  EXPECT_EQ(adapter_table().front().key, "telegram");
  EXPECT_EQ(adapter_table().back().key, "mqtt");

  types::ChannelsConfig channels;
  EXPECT_TRUE(build_adapters(channels, {}).empty());

  channels.telegram.emplace();
  channels.webhook.emplace();
  channels.webhook->default_agent = "hooks";
  std::vector<std::string> asked;
  TokenReader read = [&](const std::string& env, std::string_view label) -> std::optional<std::string> {
    asked.push_back(std::string(label) + ":" + env);
    return std::string("secret");
  };
  kestovan::test::LogCapture logs("channels");
  auto built = build_adapters(channels, read);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].adapter->name(), "telegram");
  EXPECT_EQ(built[1].adapter->name(), "webhook");
  EXPECT_EQ(built[1].default_agent, "hooks");
  EXPECT_EQ(asked, (std::vector<std::string>{"Telegram:TELEGRAM_BOT_TOKEN", "Webhook:WEBHOOK_SECRET"}));
  EXPECT_FALSE(logs.has("warning"));

  // A secret the reader cannot find (or an empty one) builds nothing.
  EXPECT_TRUE(build_adapters(channels, [](const std::string&, std::string_view) {
                return std::optional<std::string>{};
              }).empty());
  EXPECT_TRUE(build_adapters(channels, [](const std::string&, std::string_view) {
                return std::optional<std::string>("");
              }).empty());
}

}  // namespace
}  // namespace kestovan::channels
