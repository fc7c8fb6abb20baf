#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "kernel_fixture.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/kernel/extension_health.hpp"
#include "kestovan/kernel/mcp_startup.hpp"
#include "mcp_fakes.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_mcp.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using testing::FakeMcpConnector;
using testing::mcp_server;
using testing::TurnTest;

// The installed integrations as the integrations library would report them.
class ScriptedIntegrations : public IntegrationRegistry {
 public:
  std::expected<std::size_t, std::string> load_installed() override {
    std::lock_guard lock(mutex);
    if (load_error) return std::unexpected(*load_error);
    return entries.size();
  }
  std::vector<types::McpServerConfigEntry> mcp_server_entries() const override {
    std::lock_guard lock(mutex);
    return entries;
  }
  mutable std::mutex mutex;
  std::vector<types::McpServerConfigEntry> entries;
  std::optional<std::string> load_error;
};

std::vector<std::string> entry_names(const std::vector<types::McpServerConfigEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class McpConnections : public testing::KernelTest {
 protected:
  std::vector<std::string> live(const DuskwellKernel& k) const {
    std::vector<std::string> out;
    if (auto list = k.mcp_connections())
      for (const auto& c : list->connections()) out.push_back(c->server_name());
    return out;
  }
  std::vector<std::string> tool_names(const DuskwellKernel& k) const {
    std::vector<std::string> out;
    for (const auto& t : k.mcp_tools()) out.push_back(t.name);
    return out;
  }
  // Boots with `configured` servers, the PLIX server boot adds by itself, and the
  // integrations and connector of the test.
  std::shared_ptr<DuskwellKernel> boot_with(std::vector<types::McpServerConfigEntry> configured) {
    set_env("KESTOVAN_DISABLE_DEFAULT_PLIX_MCP", std::nullopt);
    set_env("KESTOVAN_PLIX_MCP_COMMAND", "fake-plix  mcp");
    auto config = base_config();
    config.mcp_servers = std::move(configured);
    auto k = boot(std::move(config));
    k->services().integrations = integrations;
    k->set_mcp_connector(connector);
    connector->script("plix", {"mcp_plix_plix_run"});
    return k;
  }

  std::shared_ptr<ScriptedIntegrations> integrations = std::make_shared<ScriptedIntegrations>();
  std::shared_ptr<FakeMcpConnector> connector = std::make_shared<FakeMcpConnector>();
};

TEST_F(McpConnections, ReloadConnectsNewServersDropsRemovedOnesAndKeepsBootsDefaults) {
  auto k = boot_with({mcp_server("shared", 2), mcp_server("alpha", 1)});
  ASSERT_EQ(entry_names(k->effective_mcp_servers()), (std::vector<std::string>{"shared", "alpha", "plix"}));
  integrations->entries = {mcp_server("shared", 5), mcp_server("ext-one", 1)};
  test::LogCapture log("kernel");

  auto first = test::run(k->reload_extension_mcps());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 4u);
  // A configured server wins over an integration of the same name; boot's PLIX server stays.
  EXPECT_EQ(entry_names(k->effective_mcp_servers()), (std::vector<std::string>{"shared", "alpha", "ext-one", "plix"}));
  EXPECT_EQ(connector->attempts()[0].entry.timeout_secs, 2u);
  EXPECT_EQ(live(*k), (std::vector<std::string>{"shared", "alpha", "ext-one", "plix"}));
  EXPECT_EQ(k->mcp_tools().size(), 5u);
  EXPECT_EQ(k->extension_health()->get_health("ext-one")->status, IntegrationStatus::Ready);
  EXPECT_TRUE(log.has("info Extension MCP server connected (hot-reload) server=ext-one tools=1"));
  EXPECT_TRUE(log.has("info Extension reload: 2 installed, 4 new connections, 0 removed"));

  // The integration goes, a failing one comes, and a live server's changed entry is left alone.
  integrations->entries = {mcp_server("down-new", 1)};
  log.clear();
  auto second = test::run(k->reload_extension_mcps());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(entry_names(k->effective_mcp_servers()), (std::vector<std::string>{"shared", "alpha", "down-new", "plix"}));
  EXPECT_EQ(live(*k), (std::vector<std::string>{"shared", "alpha", "plix"}));
  EXPECT_EQ(tool_names(*k),
            (std::vector<std::string>{"mcp_shared_t0", "mcp_shared_t1", "mcp_alpha_t0", "mcp_plix_plix_run"}));
  EXPECT_EQ(connector->alive(), 3);  // the removed server's connection was released
  EXPECT_FALSE(k->extension_health()->get_health("ext-one"));
  EXPECT_EQ(k->extension_health()->get_health("down-new")->status, IntegrationStatus::Error);
  EXPECT_EQ(connector->attempted_names(), (std::vector<std::string>{"shared", "alpha", "ext-one", "plix", "down-new"}));
  EXPECT_TRUE(log.has("warning Failed to connect extension MCP server server=down-new error=connection refused"));
  EXPECT_TRUE(log.has("info Extension MCP server disconnected (removed) server=ext-one"));
  EXPECT_TRUE(log.has("info Extension reload: 1 installed, 0 new connections, 1 removed"));

  integrations->load_error = "integrations.toml: parse error at line 3";
  auto broken = test::run(k->reload_extension_mcps());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "integrations.toml: parse error at line 3");
  EXPECT_EQ(entry_names(k->effective_mcp_servers()), (std::vector<std::string>{"shared", "alpha", "down-new", "plix"}));
  EXPECT_EQ(live(*k).size(), 3u);
}

TEST_F(McpConnections, OverlappingReloadsLeaveOneConnectionPerServer) {
  auto k = boot_with({mcp_server("one", 1), mcp_server("two", 1)});
  connector->set_delay(std::chrono::milliseconds(20));
  testing::Runtime runtime;
  auto a = kestovan::test::spawn_future(runtime.executor(), k->reload_extension_mcps());
  auto b = kestovan::test::spawn_future(runtime.executor(), k->reload_extension_mcps());
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra + *rb, 3u);
  EXPECT_EQ(live(*k), (std::vector<std::string>{"one", "two", "plix"}));
  EXPECT_EQ(connector->alive(), 3);
}

TEST_F(McpConnections, ReconnectReplacesTheConnectionOrLeavesTheServerDisconnected) {
  auto k = boot_with({mcp_server("alpha", 1), mcp_server("beta", 2)});
  integrations->entries = {mcp_server("alpha", 9)};  // the configured entry is the one used
  ASSERT_TRUE(test::run(k->reload_extension_mcps()));
  test::LogCapture log("kernel");

  auto ghost = test::run(k->reconnect_extension_mcp("ghost"));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), "No MCP config found for integration 'ghost'");

  connector->script("alpha", {"mcp_alpha_new1", "mcp_alpha_new2", "mcp_alpha_new3"});
  auto again = test::run(k->reconnect_extension_mcp("alpha"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(live(*k), (std::vector<std::string>{"beta", "plix", "alpha"}));
  EXPECT_EQ(tool_names(*k), (std::vector<std::string>{"mcp_beta_t0", "mcp_beta_t1", "mcp_plix_plix_run",
                                                      "mcp_alpha_new1", "mcp_alpha_new2", "mcp_alpha_new3"}));
  EXPECT_EQ(connector->alive(), 3);
  auto health = *k->extension_health()->get_health("alpha");
  EXPECT_EQ(health.status, IntegrationStatus::Ready);
  EXPECT_EQ(health.reconnect_attempts, 0u);
  EXPECT_TRUE(log.has("info Extension MCP server reconnected server=alpha tools=3"));

  connector->refuse("alpha", "boom");
  auto failed = test::run(k->reconnect_extension_mcp("alpha"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Reconnect failed for 'alpha': boom");
  EXPECT_EQ(live(*k), (std::vector<std::string>{"beta", "plix"}));
  EXPECT_EQ(tool_names(*k), (std::vector<std::string>{"mcp_beta_t0", "mcp_beta_t1", "mcp_plix_plix_run"}));
  health = *k->extension_health()->get_health("alpha");
  EXPECT_EQ(health.status, IntegrationStatus::Error);
  EXPECT_EQ(health.reconnect_attempts, 1u);
  EXPECT_TRUE(health.reconnecting);
}

TEST_F(McpConnections, AChangedSecretReconnectsEveryServerThatReceivesItInListOrder) {
  auto k = boot_with({mcp_server("down-first", 1, {"TOKEN_X"}), mcp_server("other", 1, {"TOKEN_Y"}),
                      mcp_server("second", 2, {"TOKEN_Y", "TOKEN_X"})});
  test::LogCapture log("kernel");
  EXPECT_TRUE(test::run(k->reconnect_mcp_servers_with_env_var("TOKEN_NONE")).empty());
  EXPECT_TRUE(log.lines().empty());

  auto results = test::run(k->reconnect_mcp_servers_with_env_var("TOKEN_X"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].server, "down-first");
  EXPECT_EQ(results[0].result, std::unexpected(std::string("Reconnect failed for 'down-first': connection refused")));
  EXPECT_EQ(results[1].server, "second");
  EXPECT_EQ(results[1].result, 2u);
  EXPECT_EQ(live(*k), std::vector<std::string>{"second"});
  EXPECT_TRUE(
      log.has("info MCP: provider key changed — reconnecting MCP children that whitelist this var "
              "env_var=TOKEN_X servers=[down-first, second]"));
  EXPECT_TRUE(
      log.has("warning MCP: reconnect after provider-key change failed server=down-first env_var=TOKEN_X "
              "error=Reconnect failed for 'down-first': connection refused"));
  EXPECT_TRUE(log.has("info MCP: reconnected after provider-key change server=second env_var=TOKEN_X tools=2"));
}

TEST_F(McpConnections, ServerVariablesGoToTheServerAloneInPrecedenceOrder) {
  const auto config = base_config();
  write_dotenv(config, "HYD_FROM_DOTENV=dotenv-secret\nHYD_BLANK_OWN=dotenv-wins\n");
  set_env("HYD_SET_EMPTY", "");
  set_env("HYD_SET", "daemon-value");
  for (const char* unset : {"HYD_FROM_DOTENV", "HYD_BLANK_OWN", "HYD_OWN", "HYD_NOWHERE"}) set_env(unset, std::nullopt);
  auto entry =
      mcp_server("svc", 1, {"HYD_SET_EMPTY", "HYD_SET", "HYD_OWN", "HYD_BLANK_OWN", "HYD_FROM_DOTENV", "HYD_NOWHERE"});
  entry.config_env = {{"HYD_SET", "config-loses"}, {"HYD_OWN", "config-value"}, {"HYD_BLANK_OWN", "   "}};
  auto c = config;
  c.mcp_servers = {entry};
  auto k = boot(c);
  k->set_mcp_connector(connector);
  const auto daemon_before = base::current_environment();

  const std::vector<std::string> want = {"HYD_SET_EMPTY=", "HYD_SET=daemon-value", "HYD_OWN=config-value",
                                         "HYD_BLANK_OWN=dotenv-wins", "HYD_FROM_DOTENV=dotenv-secret"};
  EXPECT_EQ(k->hydrate_mcp_stdio_env(entry), want);
  ASSERT_TRUE(test::run(k->reconnect_extension_mcp("svc")));
  const auto attempt = connector->attempts().at(0);
  EXPECT_EQ(attempt.credentials, want);
  EXPECT_TRUE(attempt.entry.config_env.empty());
  EXPECT_EQ(base::current_environment(), daemon_before);
  EXPECT_EQ(types::process_env("HYD_FROM_DOTENV"), std::nullopt);
}

TEST_F(McpConnections, HostReadinessLooksAtThePathHomeAndSwitches) {
  test::TempDir bin;
  for (const char* tool : {"npx", "uvx"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\n";
    std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);
  }
  set_env("PATH", bin.path().string());
  set_env("GOOGLE_OAUTH_CLIENT_ID", "  ");
  auto k = boot();
  const std::vector<std::pair<std::optional<std::string>, bool>> switches = {
      {" Yes ", true}, {"on", true}, {"1", true}, {"TRUE", true}, {"2", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, want] : switches) {
    set_env("KESTOVAN_AUTO_INSTALL_UV", value);
    EXPECT_EQ(k->mcp_host_readiness().auto_install_uv_configured, want) << value.value_or("<unset>");
  }
  EXPECT_EQ(k->mcp_host_readiness(), (McpHostReadiness{true, true, false, false}));

  set_env("GOOGLE_OAUTH_CLIENT_ID", "client.apps.example");
  test::TempDir empty;
  set_env("PATH", empty.path().string());
  EXPECT_EQ(k->mcp_host_readiness(), (McpHostReadiness{false, false, true, false}));
}

TEST_F(McpConnections, TheReconnectLoopBringsAFailedIntegrationBackAndStopsAtShutdown) {
  set_env("KESTOVAN_DISABLE_DEFAULT_PLIX_MCP", "1");
  auto config = base_config();
  config.extensions.health_check_interval_secs = 1;
  config.extensions.reconnect_max_backoff_secs = 1;
  config.extensions.reconnect_max_attempts = 1000000;
  auto k = boot(std::move(config));
  k->services().integrations = integrations;
  k->set_mcp_connector(connector);
  integrations->entries = {mcp_server("flaky", 1)};
  connector->refuse("flaky", "not yet");
  ASSERT_EQ(test::run(k->reload_extension_mcps()), 0u);
  BackgroundTimings timings;
  timings.extension_health_second = std::chrono::milliseconds(1);
  k->set_background_timings(timings);

  test::LogCapture log("kernel");
  testing::Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(testing::eventually([&] {
    return log.has("debug Auto-reconnecting extension MCP server server=flaky attempt=2 backoff_secs=1");
  })) << log.text();
  EXPECT_TRUE(log.has("debug Auto-reconnect failed server=flaky error=Reconnect failed for 'flaky': not yet"));
  connector->script("flaky", {"mcp_flaky_ping"});
  ASSERT_TRUE(testing::eventually([&] { return live(*k) == std::vector<std::string>{"flaky"}; })) << log.text();
  EXPECT_EQ(k->extension_health()->get_health("flaky")->status, IntegrationStatus::Ready);
  EXPECT_EQ(tool_names(*k), std::vector<std::string>{"mcp_flaky_ping"});
  EXPECT_TRUE(log.has("info Extension MCP server reconnected server=flaky tools=1")) << log.text();
  k->shutdown();
  EXPECT_EQ(k->running_background_tasks(), 0u);
}

TEST_F(TurnTest, TheTurnsSystemPromptNamesTheAgentsMcpServers) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.mcp_servers = {mcp_server("github"), mcp_server("jira")}; }));
  auto connector = std::make_shared<FakeMcpConnector>();
  connector->script("github", {"mcp_github_search"});
  connector->script("jira", {"mcp_jira_create"});
  kernel->set_mcp_connector(connector);
  ASSERT_TRUE(test::run(kernel->reconnect_extension_mcp("github")));
  ASSERT_TRUE(test::run(kernel->reconnect_extension_mcp("jira")));
  const auto id = spawn("triager", [](types::AgentManifest& m) { m.mcp_servers = {"github"}; });

  provider.push(test::FakeReply::text("Searched."));
  ASSERT_TRUE(send(id, "Find the issue."));
  const std::string system = provider.body(0)["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("--- Connected MCP Servers (1 tools) ---\n- github: 1 tools (search)\n"), std::string::npos)
      << system;
  EXPECT_EQ(system.find("- jira: 1 tools"), std::string::npos);  // the built-in jira skill is named
  EXPECT_EQ(system.find("mcp_jira"), std::string::npos);
}

TEST(McpSummary, ToolsAreGroupedByTheirServerUnderTheAgentsAllowlist) {
  auto tools = [](std::vector<std::string> names) {
    std::vector<types::ToolDefinition> out;
    for (auto& n : names) {
      types::ToolDefinition t;
      t.name = std::move(n);
      out.push_back(t);
    }
    return out;
  };
  const std::string header2 = "\n\n--- Connected MCP Servers (2 tools) ---\n";
  const std::string footer = "MCP tools are prefixed with mcp_{server}_ and work like regular tools.\n";
  struct Case {
    const char* label;
    std::vector<std::string> tools, allowlist, known;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no tools", {}, {}, {"x"}, ""},
      {"all filtered", {"mcp_other_a"}, {"mine"}, {"other", "mine"}, ""},
      {"allowlist normalised",
       {"mcp_github_tools_search", "mcp_github_tools_list"},
       {"GitHub-Tools"},
       {},
       header2 + "- github_tools: 2 tools (search, list)\n" + footer},
      {"restricted: outsiders dropped, unprefixed kept",
       {"mcp_other_x", "mcp_nobody_y", "plain_tool", "mcp_mine_z"},
       {"mine"},
       {},
       header2 + "- mine: 1 tools (z)\n- unknown: 1 tools (plain_tool)\n" + footer},
      {"unowned under unknown",
       {"mcp_ghost_run", "mcp_fs_read"},
       {},
       {"fs"},
       header2 + "- fs: 1 tools (read)\n- unknown: 1 tools (mcp_ghost_run)\n" + footer},
      {"nothing known: second word",
       {"mcp_weather_get_forecast", "mcp_weather"},
       {},
       {},
       header2 + "- unknown: 1 tools (mcp_weather)\n- weather: 1 tools (get_forecast)\n" + footer},
      {"longest name first",
       {"mcp_github_issues", "mcp_git_log"},
       {},
       {"git", "github"},
       header2 + "- git: 1 tools (log)\n- github: 1 tools (issues)\n" + footer},
  };
  for (const Case& c : cases) EXPECT_EQ(build_mcp_summary(tools(c.tools), c.allowlist, c.known), c.want) << c.label;

  const std::string notes =
      build_mcp_summary(tools({"mcp_my_filesystem_read", "mcp_plix_plix_run"}), {}, {"my_filesystem", "plix"});
  const auto fs_at = notes.find("IMPORTANT: For accessing files OUTSIDE");
  const auto plix_at = notes.find("PLIX MCP: Prefer mcp_plix_plix_validate");
  ASSERT_NE(fs_at, std::string::npos);
  ASSERT_NE(plix_at, std::string::npos);
  EXPECT_EQ(notes.substr(plix_at - 9, 9), "the user.");  // no space or break in between
  EXPECT_TRUE(notes.ends_with("help bootstrap new graphs."));
  EXPECT_EQ(build_mcp_summary(tools({"mcp_plixy_run"}), {}, {"plixy"}).find("PLIX MCP:"), std::string::npos);
}

// An agent's own server list is taken as written: only those servers' tools, without the
// default PLIX server; an agent without a list gets every connected server's tools.
TEST_F(McpConnections, AnAgentsServerListOffersOnlyThoseServersTools) {
  auto k = boot_with({mcp_server("alpha", 1), mcp_server("beta", 1)});
  ASSERT_TRUE(test::run(k->reload_extension_mcps()));
  struct Row {
    const char* name;
    std::vector<std::string> servers;
    std::vector<std::string> offered, withheld;
  } rows[] = {
      {"listed", {"alpha"}, {"mcp_alpha_t0"}, {"mcp_beta_t0", "mcp_plix_plix_run"}},
      {"unlisted", {}, {"mcp_alpha_t0", "mcp_beta_t0", "mcp_plix_plix_run"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    types::AgentEntry e;
    e.id = types::AgentId::generate();
    e.name = row.name;
    e.manifest.name = row.name;
    e.manifest.mcp_servers = row.servers;
    ASSERT_TRUE(k->registry().register_agent(e));
    std::vector<std::string> names;
    for (const auto& d : k->available_tools_with_registry(e.id, nullptr)) names.push_back(d.name);
    for (const auto& n : row.offered) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    for (const auto& n : row.withheld) EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

// A PLIX server whose replies are scripted by tool name, behind a connector that hands it out.
class ScriptedPlixServer : public test::ScriptedMcpConnection {
 public:
  ScriptedPlixServer() : test::ScriptedMcpConnection("plix") {}
  std::vector<types::ToolDefinition> tools() const override {
    std::vector<types::ToolDefinition> out(2);
    out[0].name = "mcp_plix_plix_get_started";
    out[1].name = "mcp_plix_plix_validate";
    return out;
  }
};

class OneServerConnector : public McpConnector {
 public:
  explicit OneServerConnector(std::shared_ptr<runtime::tools::McpConnection> c) : connection_(std::move(c)) {}
  asio::awaitable<std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string>> connect(
      types::McpServerConfigEntry, std::vector<std::string>) override {
    co_return connection_;
  }

 private:
  std::shared_ptr<runtime::tools::McpConnection> connection_;
};

std::string system_prompt_of(const test::FakeProvider& provider, std::size_t call) {
  const auto body = provider.body(call);
  if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) return {};
  return body["messages"][0].value("content", "");
}

// A turn with a connected server tells the model what the servers can do; what a PLIX result
// leaves for the chat goes into the next PLIX call (the cached wizard state) and into the next
// turn's prompt (the wizard hint).
TEST_F(TurnTest, PlixMcpStateCarriesIntoTheNextCallAndTheNextTurnsPrompt) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.mcp_servers = {mcp_server("plix")}; }));
  auto server = std::make_shared<ScriptedPlixServer>();
  server->script("mcp_plix_plix_get_started",
                 std::string(R"({"ok":true,"wizard_stage":"draft","wizard_state":{"can_author_now":false},)"
                             R"("session_id":"w-1","wizard_state_json":{"step":2}})"));
  server->script("mcp_plix_plix_validate", std::string(R"({"ok":true})"));
  kernel->set_mcp_connector(std::make_shared<OneServerConnector>(server));
  ASSERT_TRUE(test::run(kernel->reconnect_extension_mcp("plix")));
  const auto id = spawn("author");

  provider.push(test::FakeReply::tool_call("mcp_plix_plix_get_started", nlohmann::json::object(), "call_s"));
  provider.push(test::FakeReply::tool_call("mcp_plix_plix_validate", {{"source", "R http.get x"}}, "call_v"));
  provider.push(test::FakeReply::text("Validated."));
  ASSERT_TRUE(send(id, "Start the wizard."));
  const auto calls = server->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, nlohmann::json::object());
  EXPECT_EQ(calls[1].arguments, (nlohmann::json{{"code", "R http.get x"}, {"wizard_state_json", {{"step", 2}}}}));
  const std::string first = system_prompt_of(provider, 0);
  EXPECT_NE(first.find("\n\n## MCP tool readiness (host snapshot)\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("**PLIX wizard state**"), std::string::npos);

  provider.push(test::FakeReply::text("Still at the draft."));
  ASSERT_TRUE(send(id, "Where are we?"));
  const std::string next = system_prompt_of(provider, 3);
  EXPECT_NE(next.find("**PLIX wizard state** (from last `mcp_plix_plix_get_started`)\nStage: `draft`\n"),
            std::string::npos)
      << next;
}

}  // namespace
}  // namespace kestovan::kernel
