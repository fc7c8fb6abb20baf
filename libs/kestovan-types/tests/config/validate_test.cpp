#include <gtest/gtest.h>

#include <map>

#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::types {
namespace {

// An environment of our own, never the process one.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

const std::string kTelemetryNotice =
    "conversation_telemetry is enabled \u2014 local SQLite will retain prompts, tool I/O, and errors; protect the "
    "database file like any sensitive log.";

TEST(ValidateTest, DefaultConfigurationHasNothingToReport) {
  FakeEnv env;
  EXPECT_TRUE(KernelConfig{}.validate(env.lookup()).empty());
}

TEST(ValidateTest, ChatPlatformVariables) {
  FakeEnv env;
  KernelConfig c;
  c.channels.telegram = TelegramConfig{};
  EXPECT_EQ(c.validate(env.lookup()),
            (std::vector<std::string>{"Telegram configured but TELEGRAM_BOT_TOKEN is not set"}));
  env.vars["TELEGRAM_BOT_TOKEN"] = "";
  EXPECT_EQ(c.validate(env.lookup()).size(), 1u);
  env.vars["TELEGRAM_BOT_TOKEN"] = std::string("\xff\xfe");  // not UTF-8: missing
  EXPECT_EQ(c.validate(env.lookup()).size(), 1u);
  env.vars["TELEGRAM_BOT_TOKEN"] = "t";
  EXPECT_TRUE(c.validate(env.lookup()).empty());

  KernelConfig s;
  s.channels.slack = SlackConfig{};
  s.channels.dingtalk_stream = DingTalkStreamConfig{};
  s.channels.signal = SignalConfig{};  // never tested
  s.channels.ntfy = NtfyConfig{.token_env = ""};
  s.channels.discord = DiscordConfig{.bot_token_env = ""};
  EXPECT_EQ(s.validate(env.lookup()), (std::vector<std::string>{
                                          "Discord configured but  is not set",
                                          "Slack configured but SLACK_APP_TOKEN is not set",
                                          "Slack configured but SLACK_BOT_TOKEN is not set",
                                          "DingTalk Stream configured but DINGTALK_APP_KEY is not set",
                                          "DingTalk Stream configured but DINGTALK_APP_SECRET is not set",
                                      }));
  s = KernelConfig{};
  s.channels.ntfy = NtfyConfig{.token_env = "NTFY_X"};
  s.channels.rocketchat = RocketChatConfig{};
  s.channels.linkedin = LinkedInConfig{};
  EXPECT_EQ(s.validate(env.lookup()), (std::vector<std::string>{
                                          "Rocket.Chat configured but ROCKETCHAT_TOKEN is not set",
                                          "ntfy configured but NTFY_X is not set",
                                          "LinkedIn configured but LINKEDIN_ACCESS_TOKEN is not set",
                                      }));
}

TEST(ValidateTest, OnlyTheSelectedSearchProviderIsTested) {
  FakeEnv env{{{"BRAVE_API_KEY", "k"}}};
  KernelConfig c;
  c.web.search_provider = SearchProvider::Brave;
  EXPECT_TRUE(c.validate(env.lookup()).empty());  // the Tavily key is missing, but not selected
  c.web.search_provider = SearchProvider::Tavily;
  EXPECT_EQ(c.validate(env.lookup()),
            (std::vector<std::string>{"Tavily search selected but TAVILY_API_KEY is not set"}));
  c.web.search_provider = SearchProvider::Perplexity;
  EXPECT_EQ(c.validate(env.lookup()),
            (std::vector<std::string>{"Perplexity search selected but PERPLEXITY_API_KEY is not set"}));
  c.web.search_provider = SearchProvider::Searxng;
  EXPECT_EQ(c.validate(env.lookup()),
            (std::vector<std::string>{"Searxng search selected but searxng.url is not configured"}));
  c.web.searxng.url = "   ";
  EXPECT_TRUE(c.validate(env.lookup()).empty());
  c.web.search_provider = SearchProvider::DuckDuckGo;
  EXPECT_TRUE(c.validate(env.lookup()).empty());
}

TEST(ValidateTest, TelemetryNoticeComesLastAndResultFollowsTheEnvironment) {
  FakeEnv env;
  KernelConfig c;
  c.conversation_telemetry.enabled = true;
  c.channels.telegram = TelegramConfig{};
  c.web.search_provider = SearchProvider::Brave;
  EXPECT_EQ(c.validate(env.lookup()), (std::vector<std::string>{
                                          "Telegram configured but TELEGRAM_BOT_TOKEN is not set",
                                          "Brave search selected but BRAVE_API_KEY is not set",
                                          kTelemetryNotice,
                                      }));
  env.vars["TELEGRAM_BOT_TOKEN"] = "secret-value";
  env.vars["BRAVE_API_KEY"] = "secret-value";
  auto warnings = c.validate(env.lookup());
  EXPECT_EQ(warnings, (std::vector<std::string>{kTelemetryNotice}));
  for (const auto& w : warnings) EXPECT_EQ(w.find("secret-value"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::types
