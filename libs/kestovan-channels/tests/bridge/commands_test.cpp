#include "kestovan/channels/bridge/commands.hpp"

#include <gtest/gtest.h>

#include "bridge/fakes.hpp"
#include "kestovan/channels/router/router.hpp"
#include "support/async.hpp"

namespace kestovan::channels {
namespace {

using fake::Journal;
using fake::ScriptedHandle;

TEST(ChatCommands, TableHelpAndTheCommandWord) {
  EXPECT_EQ(CHAT_COMMANDS.size(), 27u);
  EXPECT_TRUE(is_channel_command("help"));
  EXPECT_TRUE(is_channel_command("a2a"));
  for (const char* no : {"Help", "/help", "help ", "", "weather"}) EXPECT_FALSE(is_channel_command(no)) << no;

  const std::string help = format_channel_help();
  EXPECT_TRUE(help.starts_with(
      "Kestovan Bot Commands:\n\nGeneral:\n/start - show welcome message\n/help - show this help\n\nSession:\n"))
      << help;
  EXPECT_TRUE(help.ends_with("\n/a2a - list discovered external A2A agents")) << help;
  EXPECT_NE(help.find("\n\nMonitoring:\n/budget"), std::string::npos);
}

TEST(ChatCommands, SlashRuleSplitsAtTheFirstSpaceOnly) {
  struct Case {
    std::string text;
    bool every_slash;
    std::optional<std::string> name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/agent  coder", false, "agent", {"coder"}},
      {"/", false, "", {}},
      {"/Help", false, "Help", {}},
      {"/help\nme", false, "help\nme", {}},
      {"/help\tme", false, "help\tme", {}},
      {"//agent x", false, "/agent", {"x"}},
      {"//agent x", true, "agent", {"x"}},
      {"/cmd a   b", true, "cmd", {"a", "b"}},
      {" /help", false, std::nullopt, {}},
      {"hello", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = split_slash_command(c.text, c.every_slash);
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name) << c.text;
    EXPECT_EQ(got->args, c.args) << c.text;
  }
}

struct CommandFixture : ::testing::Test {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<ScriptedHandle> handle = std::make_shared<ScriptedHandle>(journal);
  std::shared_ptr<AgentRouter> router = std::make_shared<AgentRouter>();
  ChannelUser sender{.platform_id = "chat-1", .display_name = "Ann", .internal_user_id = std::nullopt};
  ChannelType channel{ChannelType::Kind::Telegram};

  std::string run(std::string name, std::vector<std::string> args = {}) {
    return kestovan::test::run(
        handle_command(std::move(name), std::move(args), handle, router, sender, CommandOrigin{channel, "user-9"}));
  }
};

TEST_F(CommandFixture, RepliesAsTheTableSays) {
  const auto coder = handle->add_agent("coder");
  router->set_user_default("chat-1", coder);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"help", {}, format_channel_help()},
      {"agents", {}, "Running agents:\n  - coder\n"},
      {"new", {"extra"}, "<reset_session coder>"},
      {"compact", {}, "Error: <compact_session coder> failed"},
      {"model", {}, "<set_model coder>"},
      {"model", {"gpt"}, "<set_model coder gpt>"},
      {"think", {}, "<set_thinking coder true>"},
      {"think", {"on"}, "<set_thinking coder true>"},
      {"think", {"On"}, "<set_thinking coder false>"},
      {"think", {"yes"}, "<set_thinking coder false>"},
      {"status", {"x"}, "<uptime_info>"},
      {"workflow", {"run", "daily"}, "<run_workflow_text daily|>"},
      {"workflow", {"run", "daily", "a", "b"}, "<run_workflow_text daily|a b>"},
      {"workflow", {"daily"}, "Usage: /workflow run <name> [input]"},
      {"trigger", {"add", "coder", "all"}, "Usage:\n  /trigger add <agent> <pattern> <prompt>\n  /trigger del <id-prefix>"},
      {"trigger", {"add", "coder", "all", "say", "hi"}, "<create_trigger_text coder|all|say hi>"},
      {"trigger", {"del"}, "Usage:\n  /trigger add <agent> <pattern> <prompt>\n  /trigger del <id-prefix>"},
      {"trigger", {"del", "ab12"}, "<delete_trigger_text ab12>"},
      {"schedule", {"add"}, "<manage_schedule_text add>"},
      {"schedule", {"run", "ab", "x"}, "<manage_schedule_text run|ab|x>"},
      {"schedule", {"list"},
       "Usage:\n  /schedule add <agent> <cron-5-fields> <message>\n  /schedule del <id-prefix>\n  /schedule run "
       "<id-prefix>"},
      {"approve", {}, "Usage: /approve <id-prefix>"},
      {"reject", {}, "Usage: /reject <id-prefix>"},
      {"approve", {"ab"}, "<resolve_approval_text ab approve>"},
      {"reject", {"ab"}, "<resolve_approval_text ab reject>"},
      {"a2a", {}, "<a2a_agents_text>"},
      {"foo", {}, "Unknown command: /foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.args), c.reply) << c.name;
  const std::string start = run("start");
  EXPECT_TRUE(start.starts_with("Welcome to Kestovan! I connect you to AI agents.\n\nAvailable agents:\n  - coder\n"));
  EXPECT_TRUE(start.ends_with("\n/help - show this help"));
}

TEST_F(CommandFixture, AgentScopedCommandsResolveOnTheMessagesChannel) {
  EXPECT_EQ(run("stop"), "No agent selected. Use /agent <name> first.");
  // The channel's default agent counts, so a Telegram chat without a choice still has one.
  const auto helper = handle->add_agent("helper");
  router->set_channel_default_with_name("Telegram", helper, "helper");
  EXPECT_EQ(run("stop"), "<stop_run helper>");
  channel = ChannelType(ChannelType::Kind::Slack);
  EXPECT_EQ(run("usage"), "No agent selected. Use /agent <name> first.");
}

TEST_F(CommandFixture, AgentSelectsOrSpawnsAndRemembersTheChoice) {
  EXPECT_EQ(run("agent"), "No agents running. Usage: /agent <name>");
  handle->list_fails = true;
  EXPECT_EQ(run("agents"), "No agents running.");
  EXPECT_NE(run("start").find("  (none running)\n"), std::string::npos);
  handle->list_fails = false;

  const auto coder = handle->add_agent("coder");
  EXPECT_EQ(run("agent"), "Usage: /agent <name>\n\nAvailable agents:\n  - coder");
  EXPECT_EQ(run("agent", {"coder"}), "Now talking to agent: coder");
  EXPECT_EQ(router->resolve(ChannelType(ChannelType::Kind::CLI), "chat-1", std::nullopt), coder);

  EXPECT_EQ(run("agent", {"writer"}), "Spawned and connected to agent: writer");
  EXPECT_EQ(handle->name_of(*router->resolve(channel, "chat-1", std::nullopt)), "writer");

  handle->spawn_error = "Manifest not found: /x/agents/ghost/agent.toml";
  EXPECT_EQ(run("agent", {"ghost"}),
            "Agent 'ghost' not found and could not spawn: Manifest not found: /x/agents/ghost/agent.toml");
}

TEST_F(CommandFixture, CommandsAskForTheActionTheyNeed) {
  const auto coder = handle->add_agent("coder");
  router->set_user_default("chat-1", coder);
  handle->refusals["configure"] = "no users are configured (set `users` in config.toml)";
  handle->refusals["spawn"] = "spawning needs a known user";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string action;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"help", {}, "chat", false},        {"new", {}, "chat", false},
      {"model", {}, "chat", false},       {"model", {"gpt"}, "configure", true},
      {"workflow", {"run", "x"}, "configure", true},
      {"trigger", {"del", "a"}, "configure", true},
      {"schedule", {"del", "a"}, "configure", true},
      {"approve", {"a"}, "configure", true},
      {"reject", {"a"}, "configure", true},
      {"agent", {"coder"}, "chat", false},
  };
  for (const auto& c : cases) {
    const std::string reply = run(c.name, c.args);
    EXPECT_EQ(journal->lines().front(), "authorize telegram user-9 " + c.action) << c.name;
    if (c.refused) {
      EXPECT_EQ(reply, "Access denied: no users are configured (set `users` in config.toml)") << c.name;
      EXPECT_EQ(journal->lines().size(), 1u) << c.name;  // nothing ran
    }
    journal->clear();
  }
  // Spawning is asked for separately, after the name matched no agent.
  EXPECT_EQ(run("agent", {"writer"}), "Access denied: spawning needs a known user");
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"authorize telegram user-9 chat", "find_agent_by_name writer",
                                                        "authorize telegram user-9 spawn"}));
}

}  // namespace
}  // namespace kestovan::channels
