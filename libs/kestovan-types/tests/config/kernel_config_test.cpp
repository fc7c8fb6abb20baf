#include "kestovan/types/config/kernel_config.hpp"

#include <gtest/gtest.h>

#include "kestovan/base/file.hpp"
#include "support/temp_dir.hpp"
#include "support/values.hpp"

namespace kestovan::types {
namespace {

namespace fs = std::filesystem;
using kestovan::test::read_toml;
using kestovan::test::TempHomeTest;

// Every field, in declaration order, as JSON: a whole-record comparison.
std::string all_fields(const KernelConfig& c) { return base::emit_json(base::write_record(c, {})).value(); }

using KernelConfigReadTest = TempHomeTest;

TEST_F(KernelConfigReadTest, EmptyFileReadsAsTheDefaultRecordWithSchemaVersionZero) {
  KernelConfig read = read_toml<KernelConfig>("");
  KernelConfig def = KernelConfig::defaults();
  EXPECT_EQ(def.config_schema_version, 1u);
  EXPECT_EQ(read.config_schema_version, 0u);
  EXPECT_EQ(def.home_dir, temp_home.data_home());
  EXPECT_EQ(def.data_dir, temp_home.data_home() / "data");
  def.config_schema_version = 0;
  EXPECT_EQ(all_fields(read), all_fields(def));

  EXPECT_EQ(read.mode, KernelMode::Default);
  EXPECT_EQ(read.api_listen, "127.0.0.1:50051");
  EXPECT_EQ(read.usage_footer, UsageFooterMode::Full);
  EXPECT_EQ(read.channels, ChannelsConfig{});
  EXPECT_FALSE(read.a2a || read.webhook_triggers || read.thinking);
  EXPECT_EQ(read.max_cron_jobs, 500u);
  EXPECT_EQ(read.efficient_mode, "off");
  EXPECT_EQ(read.language, "en");
}

TEST_F(KernelConfigReadTest, FullFixtureReadsEverySection) {
  auto text = base::read_file(fs::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / "config_full.toml");
  ASSERT_TRUE(text.has_value());
  KernelConfig c = read_toml<KernelConfig>(*text);

  EXPECT_EQ(c.home_dir, fs::path("/srv/kestovan"));
  EXPECT_EQ(c.config_schema_version, 1u);
  EXPECT_EQ(c.data_dir, fs::path("/srv/kestovan/data"));
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_EQ(c.api_listen, "127.0.0.1:4200");  // through the alias
  EXPECT_TRUE(c.network_enabled);
  EXPECT_EQ(c.api_key, "api-key-value");
  EXPECT_EQ(c.mode, KernelMode::Dev);
  EXPECT_EQ(c.language, "de");
  EXPECT_EQ(c.workspaces_dir, fs::path("/srv/kestovan/ws"));
  EXPECT_EQ(c.max_cron_jobs, 50u);
  EXPECT_EQ(c.include, (std::vector<std::string>{"providers.toml", "channels.toml"}));
  EXPECT_EQ(c.usage_footer, UsageFooterMode::Tokens);
  EXPECT_EQ(c.workflows_dir, fs::path("/srv/kestovan/workflows"));
  EXPECT_EQ(c.efficient_mode, "Balanced");  // kept as written

  EXPECT_EQ(c.default_model.provider, "anthropic");
  EXPECT_EQ(c.default_model.base_url, "https://api.example.test");
  EXPECT_EQ(c.memory.sqlite_path, fs::path("/srv/kestovan/data/duskwell.db"));
  EXPECT_FLOAT_EQ(c.memory.decay_rate, 0.25f);
  EXPECT_EQ(c.memory.http_token_env, "MEMORY_TOKEN");
  EXPECT_EQ(c.memory.shard_mode, "per_agent");
  EXPECT_EQ(c.network.max_peers, 5u);
  EXPECT_FALSE(c.network.mdns_enabled);

  ASSERT_TRUE(c.channels.telegram);
  EXPECT_EQ(c.channels.telegram->bot_token_env, "MY_TG_TOKEN");
  ASSERT_TRUE(c.channels.slack);
  EXPECT_EQ(c.channels.slack->app_token_env, "SLACK_APP_TOKEN");
  ASSERT_TRUE(c.channels.ntfy);
  EXPECT_EQ(c.channels.ntfy->token_env, "");
  EXPECT_FALSE(c.channels.discord);

  ASSERT_EQ(c.users.size(), 1u);
  EXPECT_EQ(c.users[0].role, "owner");
  EXPECT_EQ(c.users[0].channel_bindings.at("telegram"), "12345");

  ASSERT_EQ(c.mcp_servers.size(), 2u);
  const auto& stdio = std::get<McpStdioTransport>(c.mcp_servers[0].transport);
  EXPECT_EQ(stdio.command, "mcp-files");
  EXPECT_EQ(stdio.args, (std::vector<std::string>{"--root", "/srv"}));
  EXPECT_EQ(c.mcp_servers[0].config_env.at("FILES_TOKEN"), "from-config");
  EXPECT_EQ(c.mcp_servers[0].timeout_secs, 30u);
  EXPECT_EQ(std::get<McpHttpTransport>(c.mcp_servers[1].transport).url, "https://mcp.example.test");

  ASSERT_TRUE(c.a2a);
  EXPECT_EQ(c.a2a->listen_path, "/a2a");
  ASSERT_EQ(c.a2a->external_agents.size(), 1u);

  EXPECT_EQ(c.web.search_provider, SearchProvider::Tavily);
  EXPECT_EQ(c.web.tavily.max_results, 10u);
  EXPECT_EQ(c.web.tavily.api_key_env, "TAVILY_API_KEY");
  EXPECT_EQ(c.web.searxng.url, "https://searx.example.test");
  EXPECT_EQ(c.web.fetch.ssrf_allowed_hosts, (std::vector<std::string>{"intranet.local"}));
  ASSERT_EQ(c.fallback_providers.size(), 1u);
  EXPECT_EQ(c.fallback_providers[0].api_key_env, "GROQ_API_KEY");
  EXPECT_EQ(c.browser.attach_port, 9333u);
  EXPECT_EQ(c.terminal.default_mode, "assist");
  EXPECT_EQ(c.terminal.operator_.shell, "/bin/zsh");
  EXPECT_EQ(c.terminal.agent_write.mode, "propose_only");
  EXPECT_TRUE(c.terminal.agent_write.require_approval);
  EXPECT_EQ(c.extensions.reconnect_max_attempts, 3u);
  EXPECT_EQ(c.vault.path, fs::path("/srv/kestovan/vault.enc"));
  EXPECT_TRUE(c.media.video_description);
  EXPECT_EQ(c.media.max_concurrency, 4u);
  EXPECT_EQ(c.links.max_links, 2u);
  EXPECT_EQ(c.reload.mode, ReloadMode::Hot);
  ASSERT_TRUE(c.webhook_triggers);
  EXPECT_EQ(c.webhook_triggers->token_env, "DUSKWELL_WEBHOOK_TOKEN");
  EXPECT_EQ(c.approval.timeout_secs, 120u);
  EXPECT_EQ(c.exec_policy.mode, ExecSecurityMode::Allowlist);
  EXPECT_EQ(c.exec_policy.safe_bins, default_safe_bins());
  EXPECT_EQ(c.security.shell_path_guard, ShellPathGuardMode::Warn);
  ASSERT_EQ(c.bindings.size(), 1u);
  EXPECT_EQ(c.bindings[0].match_rule.channel, "telegram");
  EXPECT_EQ(c.broadcast.strategy, BroadcastStrategy::Sequential);
  EXPECT_EQ(c.broadcast.routes.at("12345"), (std::vector<std::string>{"helper", "scribe"}));
  EXPECT_EQ(c.auto_reply.suppress_patterns, (std::vector<std::string>{"/quiet"}));
  EXPECT_EQ(c.canvas.allowed_tags.size(), 2u);
  EXPECT_EQ(c.tts.openai.voice, "nova");
  EXPECT_EQ(c.tts.openai.model, "tts-1");
  EXPECT_EQ(c.docker.mode, DockerSandboxMode::NonMain);
  EXPECT_EQ(c.docker.scope, DockerScope::Agent);
  EXPECT_TRUE(c.docker.tmpfs.empty());
  EXPECT_EQ(c.pairing.ntfy_topic, "kestovan");
  ASSERT_EQ(c.auth_profiles.at("openai").size(), 2u);
  ASSERT_TRUE(c.thinking);
  EXPECT_EQ(c.thinking->budget_tokens, 2048u);
  EXPECT_FALSE(c.thinking->stream_thinking);
  EXPECT_DOUBLE_EQ(c.budget.max_daily_usd, 5.5);
  EXPECT_DOUBLE_EQ(c.budget.alert_threshold, 0.8);
  EXPECT_EQ(c.provider_urls.at("ollama"), "http://127.0.0.1:11434");
  EXPECT_EQ(c.provider_api_keys.at("openrouter"), "OR_KEY");
  EXPECT_EQ(c.oauth.github_client_id, "gh-client");
  EXPECT_FALSE(c.oauth.google_client_id);
  EXPECT_TRUE(c.auth.enabled);
  EXPECT_EQ(c.auth.username, "admin");
  EXPECT_EQ(c.heartbeat.reactive_idle_timeout_secs, 600u);
  EXPECT_EQ(c.turn_watchdog.tool_use_secs, 3600u);
  EXPECT_EQ(c.marrowix_workspace.workspace_path, fs::path("/srv/skills"));  // both aliases
  EXPECT_EQ(c.dashboard.home_editable_globs, (std::vector<std::string>{"*.md"}));
  EXPECT_EQ(c.llm.driver_isolation, "isolated");
  EXPECT_FLOAT_EQ(c.adaptive_eco.semantic_floor, 0.9f);
  EXPECT_EQ(c.local_voice.piper_binary, fs::path("/usr/local/bin/piper"));
  EXPECT_EQ(c.local_voice.kokoro.voice, "am_adam");
  ASSERT_EQ(c.agent_pools.size(), 1u);
  EXPECT_EQ(c.agent_pools[0].max_instances, 8u);
  EXPECT_TRUE(c.conversation_telemetry.enabled);
  EXPECT_EQ(c.conversation_telemetry.max_event_payload_bytes, 1024u);
}

TEST_F(KernelConfigReadTest, AliasesSetTheirField) {
  EXPECT_EQ(read_toml<KernelConfig>("listen_addr = \"0.0.0.0:1\"").api_listen, "0.0.0.0:1");
  EXPECT_EQ(read_toml<KernelConfig>("[approval_policy]\ntimeout_secs = 5").approval.timeout_secs, 5u);
  EXPECT_EQ(read_toml<KernelConfig>("[skills_workspace]\nenabled = false").marrowix_workspace.enabled, false);
  EXPECT_EQ(
      read_toml<KernelConfig>("[marrowix_workspace]\nskills_workspace_path = \"/s\"").marrowix_workspace.workspace_path,
      fs::path("/s"));
}

TEST_F(KernelConfigReadTest, OtherRootFieldsAndUnknownKeys) {
  // A home of another folder leaves data_dir under the default data home.
  KernelConfig c = read_toml<KernelConfig>("home_dir = \"/elsewhere\"");
  EXPECT_EQ(c.home_dir, fs::path("/elsewhere"));
  EXPECT_EQ(c.data_dir, temp_home.data_home() / "data");

  EXPECT_EQ(read_toml<KernelConfig>("max_cron_jobs = 0").max_cron_jobs, 0u);
  EXPECT_EQ(read_toml<KernelConfig>("[thinking]").thinking, ThinkingConfig{});
  EXPECT_EQ(read_toml<KernelConfig>("thinking = [5000, true]").thinking, (ThinkingConfig{5000, true}));

  KernelConfig u = read_toml<KernelConfig>(R"(
nonsense = 5
[future_section]
x = 1
[[more_future]]
y = 2
[[users]]
name = "bob"
extra = { deep = true }
[[agent_pools]]
name = "p"
manifest_path = "/m"
color = "red"
[[auth_profiles.openai]]
name = "a"
api_key_env = "K"
weight = 3
[canvas]
theme = "dark"
[oauth]
apple_client_id = "x"
[heartbeat]
interval = 1
[turn_watchdog]
foo = []
[thinking]
bar = 1
)");
  ASSERT_EQ(u.users.size(), 1u);
  EXPECT_EQ(u.users[0], (UserConfig{"bob", "user", {}, std::nullopt}));
  EXPECT_EQ(u.agent_pools.at(0).max_instances, 8u);
  EXPECT_EQ(u.auth_profiles.at("openai").at(0).priority, 0u);
  EXPECT_EQ(u.canvas, CanvasConfig{});
  EXPECT_EQ(u.oauth, OAuthConfig{});
  EXPECT_EQ(u.heartbeat, HeartbeatSettings{});
  EXPECT_EQ(u.turn_watchdog, TurnWatchdogSettings{});
  EXPECT_EQ(u.thinking, ThinkingConfig{});
}

TEST_F(KernelConfigReadTest, ReadingPreparesTheDataHomeWhenNoVariableNamesIt) {
  kestovan::test::EnvGuard k("KESTOVAN_HOME", std::nullopt);
  KernelConfig c = read_toml<KernelConfig>("home_dir = \"/given\"\ndata_dir = \"/given/data\"");
  EXPECT_EQ(c.home_dir, fs::path("/given"));
  // The default record is still computed, and with it ~/.kestovan.
  EXPECT_TRUE(fs::is_directory(temp_home.home() / ".kestovan"));
}

struct ConfigBadCase {
  const char* toml;
  const char* message;
  const char* key_path;
};

TEST_F(KernelConfigReadTest, BadValuesFailTheWholeReadWithTextAndKeyPath) {
  const ConfigBadCase cases[] = {
      {"listen_addr = \"a\"\napi_listen = \"b\"", "duplicate field `api_listen`", ""},
      {"[approval]\n[approval_policy]", "duplicate field `approval`", ""},
      {"[skills_workspace]\n[marrowix_workspace]", "duplicate field `marrowix_workspace`", ""},
      {"[marrowix_workspace]\nworkspace_path = \"/a\"\nskills_workspace_path = \"/b\"",
       "duplicate field `workspace_path`", "marrowix_workspace"},
      {"mode = \"Dev\"", "unknown variant `Dev`, expected one of `stable`, `default`, `dev`", "mode"},
      {"usage_footer = \"none\"", "unknown variant `none`, expected one of `off`, `tokens`, `cost`, `full`",
       "usage_footer"},
      {"max_cron_jobs = -1", "invalid value: integer `-1`, expected u64", "max_cron_jobs"},
      {"config_schema_version = 4294967296", "invalid value: integer `4294967296`, expected u32",
       "config_schema_version"},
      {"canvas = 5", "invalid type: integer `5`, expected struct CanvasConfig", "canvas"},
      {"home_dir = 5", "invalid type: integer `5`, expected path string", "home_dir"},
      {"include = \"x.toml\"", "invalid type: string \"x.toml\", expected a sequence", "include"},
      {"provider_urls = [1]", "invalid type: sequence, expected a map", "provider_urls"},
      {"network_enabled = \"yes\"", "invalid type: string \"yes\", expected a boolean", "network_enabled"},
      {"log_level = 2\napi_listen = 1", "invalid type: integer `1`, expected a string", "api_listen"},
      {"thinking = [1, true, 3]", "invalid length 3, expected fewer elements in array", "thinking"},
      {"[[users]]\nrole = \"admin\"", "missing field `name`", "users[0]"},
      {"[[agent_pools]]\nname = \"p\"", "missing field `manifest_path`", "agent_pools[0]"},
      {"[[auth_profiles.openai]]\nname = \"a\"", "missing field `api_key_env`", "auth_profiles.openai[0]"},
      {"[memory]\nmax_connections = -1\nbackend = 1", "invalid type: integer `1`, expected a string", "memory.backend"},
      {"[memory]\nmax_connections = -5", "invalid value: integer `-5`, expected u64", "memory.max_connections"},
      {"[network]\nmax_peers = 4294967296", "invalid value: integer `4294967296`, expected u32", "network.max_peers"},
      {"[reload]\nmode = \"HOT\"", "unknown variant `HOT`, expected one of `off`, `restart`, `hot`, `hybrid`",
       "reload.mode"},
      {"[web]\nsearch_provider = \"duckduckgo\"",
       "unknown variant `duckduckgo`, expected one of `brave`, `tavily`, `perplexity`, `duck_duck_go`, "
       "`searxng`, `auto`",
       "web.search_provider"},
      {"[web.brave]\nmax_results = \"5\"", "invalid type: string \"5\", expected u64", "web.brave.max_results"},
      {"[docker]\nscope = \"global\"", "unknown variant `global`, expected one of `session`, `agent`, `shared`",
       "docker.scope"},
      {"[docker]\nmode = \"main\"", "unknown variant `main`, expected one of `off`, `non_main`, `all`", "docker.mode"},
      {"[browser]\nattach_port = 70000", "invalid value: integer `70000`, expected u16", "browser.attach_port"},
      {"[[mcp_servers]]\nname = \"x\"\ntransport = { type = \"sse\" }", "missing field `url`",
       "mcp_servers[0].transport"},
      {"[[mcp_servers]]\nname = \"x\"\ntransport = { type = \"ws\", url = \"u\" }",
       "unknown variant `ws`, expected one of `stdio`, `sse`, `http`", "mcp_servers[0].transport.type"},
      {"[[mcp_servers]]\nname = \"x\"\ntransport = { command = \"c\" }", "missing field `type`",
       "mcp_servers[0].transport"},
      {"[[mcp_servers]]\nname = \"x\"", "missing field `transport`", "mcp_servers[0]"},
      {"[[fallback_providers]]\nprovider = \"p\"", "missing field `model`", "fallback_providers[0]"},
      {"[a2a]\nexternal_agents = [{ name = \"n\" }]", "missing field `url`", "a2a.external_agents[0]"},
      {"[exec_policy]\nmode = \"Full\"",
       "unknown variant `Full`, expected one of `deny`, `disabled`, `none`, `allowlist`, `restricted`, `all`, "
       "`allow`, `full`, `unrestricted`",
       "exec_policy.mode"},
      {"exec_policy = \"full\"", "invalid type: string \"full\", expected struct ExecPolicy", "exec_policy"},
      {"[security]\nshell_pid_guard = \"warn\"", "unknown variant `warn`, expected `off` or `enforce`",
       "security.shell_pid_guard"},
      {"channels = \"telegram\"", "invalid type: string \"telegram\", expected struct ChannelsConfig", "channels"},
      {"[channels.telegram]\nbot_token_env = 1", "invalid type: integer `1`, expected a string",
       "channels.telegram.bot_token_env"},
      {"[[bindings]]\nagent = \"a\"", "missing field `match_rule`", "bindings[0]"},
      {"[broadcast]\nstrategy = \"random\"", "unknown variant `random`, expected `parallel` or `sequential`",
       "broadcast.strategy"},
      {"[tts.openai]\nspeed = \"fast\"", "invalid type: string \"fast\", expected f32", "tts.openai.speed"},
      {"[terminal.agent_read]\nprompt_tail_lines = true", "invalid type: boolean `true`, expected u64",
       "terminal.agent_read.prompt_tail_lines"},
  };
  for (const auto& c : cases) {
    auto r = kernel_config_from_toml(c.toml);
    ASSERT_FALSE(r.has_value()) << c.toml;
    EXPECT_EQ(r.error().message, c.message) << c.toml;
    EXPECT_EQ(r.error().key_path(), c.key_path) << c.toml;
  }
}

TEST(KernelModeTest, DisplayNames) {
  EXPECT_EQ(display_name(KernelMode::Stable), "Stable");
  EXPECT_EQ(display_name(KernelMode::Default), "Default");
  EXPECT_EQ(display_name(KernelMode::Dev), "Dev");
}

}  // namespace
}  // namespace kestovan::types
