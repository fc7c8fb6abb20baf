#include "kestovan/types/config/channels.hpp"

#include <gtest/gtest.h>

namespace kestovan::types {
namespace {

TEST(ChannelsConfigTest, PresenceIsPerPlatformTable) {
  auto empty = base::from_toml<ChannelsConfig>("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ChannelsConfig{});

  auto c = base::from_toml<ChannelsConfig>("[telegram]\n[gitter]\n[foo]\nx = 1\n[ntfy]\ntoken_env = \"\"");
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->telegram);
  EXPECT_EQ(c->telegram->bot_token_env, "TELEGRAM_BOT_TOKEN");
  ASSERT_TRUE(c->gitter);
  EXPECT_EQ(c->gitter->token_env, "GITTER_TOKEN");
  EXPECT_EQ(c->ntfy->token_env, "");
  EXPECT_FALSE(c->discord);
  EXPECT_FALSE(c->mqtt);
}

TEST(ChannelsConfigTest, PositionalFormHasAtMostFortyThreePlatforms) {
  std::string items;
  for (int i = 0; i < 44; ++i) items += i ? ", {}" : "{}";
  auto v = base::parse_toml("c = [" + items + "]");
  ASSERT_TRUE(v);
  auto r = base::from_value<ChannelsConfig>(*v->find("c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 44, expected fewer elements in array");
}

TEST(ChannelNeighboursTest, BindingsBroadcastAndFooter) {
  auto b = base::from_toml<AgentBinding>("agent = \"a\"\nmatch_rule = {}\nextra = 1");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (AgentBinding{"a", {}}));
  auto missing = base::from_toml<AgentBinding>("match_rule = {}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `agent`");

  auto bc = base::from_toml<BroadcastConfig>("routes = { u1 = [\"x\", \"y\"] }");
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->strategy, BroadcastStrategy::Parallel);
  EXPECT_EQ(bc->routes.at("u1"), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace kestovan::types
