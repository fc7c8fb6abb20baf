#include "kestovan/channels/router/router.hpp"

#include <gtest/gtest.h>

#include "bridge/fakes.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

using types::AgentBinding;
using types::AgentId;
using types::BindingMatchRule;

AgentBinding bind(std::string agent, BindingMatchRule rule) { return AgentBinding{std::move(agent), std::move(rule)}; }

struct RouterFixture : ::testing::Test {
  AgentRouter router;
  AgentId a = AgentId::generate(), b = AgentId::generate(), c = AgentId::generate();
  void SetUp() override {
    router.register_agent("a", a);
    router.register_agent("b", b);
    router.register_agent("c", c);
  }
};

TEST_F(RouterFixture, BindingsWinByRuleSpecificityThenConfiguredOrder) {
  struct Case {
    const char* what;
    std::vector<AgentBinding> bindings;
    ChannelType channel;
    std::string peer;
    std::optional<AgentId> expected;
  };
  const ChannelType tg(ChannelType::Kind::Telegram);
  std::vector<Case> cases = {
      {"equal specificity: first listed",
       {bind("a", {.channel = "telegram"}), bind("b", {.channel = "telegram"})}, tg, "p", a},
      {"peer beats channel whatever the order",
       {bind("a", {.channel = "telegram"}), bind("b", {.peer_id = "p"})}, tg, "p", b},
      {"account, guild or roles never match a routed message",
       {bind("a", {.account_id = "x"}), bind("b", {.guild_id = "g"}),
        bind("c", {.channel = std::nullopt, .account_id = std::nullopt, .peer_id = std::nullopt,
                   .guild_id = std::nullopt, .roles = {"admin"}})},
       tg, "p", std::nullopt},
      {"channel keys are case-sensitive", {bind("a", {.channel = "Telegram"})}, tg, "p", std::nullopt},
      {"a custom channel matches by its own name", {bind("a", {.channel = "irc"})}, ChannelType::custom("irc"), "p",
       a},
      {"mqtt by its key", {bind("c", {.channel = "mqtt"})}, ChannelType(ChannelType::Kind::Mqtt), "p", c},
      {"an empty rule matches everything and sorts last",
       {bind("a", {}), bind("b", {.channel = "telegram"})}, tg, "q", b},
  };
  for (const auto& tc : cases) {
    AgentRouter r;
    r.register_agent("a", a);
    r.register_agent("b", b);
    r.register_agent("c", c);
    r.load_bindings(tc.bindings);
    EXPECT_EQ(r.resolve(tc.channel, tc.peer, std::nullopt), tc.expected) << tc.what;
  }
}

TEST_F(RouterFixture, FallsBackFromBindingsToUserChannelAndSystemDefaults) {
  const ChannelType tg(ChannelType::Kind::Telegram);
  EXPECT_EQ(router.resolve(tg, "p", std::nullopt), std::nullopt);  // empty router
  router.set_default(c);
  EXPECT_EQ(router.resolve(tg, "p", std::nullopt), c);
  router.set_channel_default_with_name("Telegram", b, "b");
  EXPECT_EQ(router.resolve(tg, "p", std::nullopt), b);
  EXPECT_EQ(router.resolve(ChannelType(ChannelType::Kind::Slack), "p", std::nullopt), c);
  router.set_user_default("p", a);
  EXPECT_EQ(router.resolve(tg, "p", std::nullopt), a);
  // The internal user id wins over the platform id.
  router.set_user_default("internal-7", c);
  EXPECT_EQ(router.resolve(tg, "p", "internal-7"), c);

  // A binding whose agent is unknown warns once per message and routing goes on.
  kestovan::test::LogCapture logs("channels");
  router.load_bindings({bind("ghost", {.channel = "telegram"})});
  EXPECT_EQ(router.resolve(tg, "p", std::nullopt), a);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning Binding matched but agent not found in cache agent=ghost"}));
}

TEST_F(RouterFixture, BroadcastRoutesKeepConfiguredOrderAndUnknownNames) {
  types::BroadcastConfig cfg;
  cfg.strategy = types::BroadcastStrategy::Sequential;
  cfg.routes["p"] = {"b", "ghost", "a"};
  router.load_broadcast(cfg);
  EXPECT_TRUE(router.has_broadcast("p"));
  EXPECT_FALSE(router.has_broadcast("q"));
  EXPECT_EQ(router.broadcast_strategy(), types::BroadcastStrategy::Sequential);
  auto targets = router.resolve_broadcast("p");
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], std::pair(std::string("b"), std::optional(b)));
  EXPECT_EQ(targets[1], std::pair(std::string("ghost"), std::optional<AgentId>{}));
  EXPECT_EQ(targets[2].first, "a");
  EXPECT_TRUE(router.resolve_broadcast("q").empty());
}

TEST(ReResolution, FindsTheChannelDefaultAgainByNameOnlyForMissingAgents) {
  auto journal = std::make_shared<channels::fake::Journal>();
  auto handle = std::make_shared<channels::fake::ScriptedHandle>(journal);
  auto router = std::make_shared<AgentRouter>();
  const ChannelType tg(ChannelType::Kind::Telegram);
  const AgentId old_id = AgentId::generate();
  router->set_channel_default_with_name("Telegram", old_id, "coder");

  // Other failures, and channels without a remembered name, are left alone.
  EXPECT_EQ(kestovan::test::run(try_reresolution("provider overloaded", "Telegram", handle, router)), std::nullopt);
  EXPECT_EQ(kestovan::test::run(try_reresolution("Agent not found", "Slack", handle, router)), std::nullopt);
  EXPECT_TRUE(journal->lines().empty());

  {
    kestovan::test::LogCapture logs("channels");
    EXPECT_EQ(kestovan::test::run(try_reresolution("AGENT NOT FOUND: x", "Telegram", handle, router)), std::nullopt);
    EXPECT_NE(logs.text().find("warning Re-resolution failed"), std::string::npos);
  }
  const AgentId new_id = handle->add_agent("coder");
  EXPECT_EQ(kestovan::test::run(try_reresolution("Agent not found: x", "Telegram", handle, router)), new_id);
  EXPECT_EQ(router->resolve(tg, "p", std::nullopt), new_id);
  EXPECT_EQ(router->channel_default_name("Telegram"), "coder");
}

}  // namespace
}  // namespace kestovan::channels
