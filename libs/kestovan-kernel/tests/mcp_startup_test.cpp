#include "kestovan/kernel/mcp_startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/extension_health.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "mcp_fakes.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using runtime::tools::McpConnection;

using FakeConnector = testing::FakeMcpConnector;

types::McpServerConfigEntry server(std::string name, std::uint64_t tools, std::vector<std::string> env = {}) {
  return testing::mcp_server(std::move(name), tools, std::move(env));
}

TEST(McpStartup, AFailingServerIsReportedAndTheNextStillConnects) {
  auto health = std::make_shared<HealthMonitor>(types::ExtensionsConfig{});
  for (const char* id : {"down-1", "good", "empty"}) health->register_integration(id);
  auto connector = std::make_shared<FakeConnector>();
  auto with_own = server("empty", 0, {"OWN_TOKEN"});
  with_own.config_env["OWN_TOKEN"] = "inline";
  std::vector<types::McpServerConfigEntry> servers = {server("down-1", 1), server("good", 2, {"API_TOKEN", "UNSET"}),
                                                      with_own};
  test::LogCapture logs("kernel");
  CredentialLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "API_TOKEN" || name == "OWN_TOKEN") return std::string("secret");
    return std::nullopt;
  };
  McpEnvHydrator hydrate = [lookup](const types::McpServerConfigEntry& e) { return hydrate_mcp_stdio_env(e, lookup); };
  auto result = test::run(connect_mcp_servers(servers, connector, health, hydrate));

  ASSERT_EQ(result.connections.size(), 2u);
  EXPECT_EQ(result.tools.size(), 2u);
  const auto attempts = connector->attempts();
  EXPECT_EQ(attempts[1].credentials, std::vector<std::string>{"API_TOKEN=secret"});
  // The entry's own value travels with the credentials, never as config_env.
  EXPECT_EQ(attempts[2].credentials, std::vector<std::string>{"OWN_TOKEN=inline"});
  EXPECT_TRUE(attempts[2].entry.config_env.empty());
  EXPECT_EQ(health->get_health("down-1")->status, IntegrationStatus::Error);
  EXPECT_EQ(health->get_health("down-1")->last_error, "connection refused");
  EXPECT_EQ(health->get_health("good")->status, IntegrationStatus::Ready);
  EXPECT_EQ(health->get_health("good")->tool_count, 2u);
  EXPECT_TRUE(logs.has("warning Failed to connect to MCP server server=down-1 error=connection refused"));
  EXPECT_TRUE(logs.has("info MCP server connected server=empty tools=0"));
  EXPECT_TRUE(logs.has("info MCP: 2 tools available from 2 server(s)"));
  EXPECT_EQ(logs.text().find("secret"), std::string::npos);

  logs.clear();
  auto none = test::run(connect_mcp_servers({server("empty", 0)}, connector, health, hydrate));
  EXPECT_EQ(none.connections.size(), 1u);
  EXPECT_FALSE(logs.has("info MCP: "));
}

TEST(ExtensionHealth, BackOffDoublesFromFiveUpToItsCeiling) {
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> cases = {
      {0, 300, 5}, {1, 300, 10}, {3, 300, 40}, {3, 30, 30}, {2, 30, 20}, {10, 100000, 5120}, {40, 100000, 5120}};
  for (auto [attempts, ceiling, want] : cases) EXPECT_EQ(reconnect_backoff_secs(attempts, ceiling), want) << attempts;

  HealthMonitor m(types::ExtensionsConfig{});
  m.report_error("unknown", "x");  // never registered: ignored
  EXPECT_TRUE(m.all_health().empty());
  m.register_integration("a");
  m.report_error("a", "boom");
  m.mark_reconnecting("a");
  m.report_ok("a", 4);
  auto h = *m.get_health("a");
  EXPECT_EQ(h.status, IntegrationStatus::Ready);
  EXPECT_EQ(h.reconnect_attempts, 0u);
  EXPECT_FALSE(h.reconnecting);
  EXPECT_FALSE(h.last_error);
  EXPECT_TRUE(h.connected_since);
}

struct LoopRun {
  std::shared_ptr<HealthMonitor> health;
  std::atomic<int> calls{0};
};

// Runs the loop with milliseconds for seconds until `done`, then raises the stop signal.
void run_loop(LoopRun& run, const std::function<bool()>& done) {
  asio::io_context io;
  auto [tx, rx] = base::watch_channel(false);
  ExtensionReconnect reconnect = [&run](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
    run.health->mark_reconnecting(id);  // as the reconnect operation does before it connects
    ++run.calls;
    co_return std::unexpected(std::string("still down"));
  };
  auto fut = kestovan::test::spawn_future(io,
      run_extension_health_loop(run.health, reconnect, rx, std::chrono::milliseconds(1)));
  std::thread t([&] { io.run(); });
  EXPECT_TRUE(testing::eventually(done));
  tx.send(true);
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.join();
}

TEST(ExtensionHealth, ReconnectLoopRetriesErrorsUntilTheAttemptsAreUsed) {
  types::ExtensionsConfig settings;
  settings.health_check_interval_secs = 1;
  settings.reconnect_max_attempts = 3;
  settings.reconnect_max_backoff_secs = 2;
  LoopRun run;
  run.health = std::make_shared<HealthMonitor>(settings);
  run.health->register_integration("broken");
  run.health->report_error("broken", "down");
  run.health->register_integration("fine");
  run.health->report_ok("fine", 1);
  run_loop(run, [&] { return run.calls >= 3; });
  // No fourth attempt shows only as time passing without one.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(run.calls, 3);
  EXPECT_EQ(run.health->get_health("broken")->reconnect_attempts, 3u);

  settings.auto_reconnect = false;
  LoopRun off;
  off.health = std::make_shared<HealthMonitor>(settings);
  off.health->register_integration("broken");
  off.health->report_error("broken", "down");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  run_loop(off, [&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(off.calls, 0);

  settings.health_check_interval_secs = 0;  // switched off: returns without waiting for the signal
  auto [tx, rx] = base::watch_channel(false);
  test::run(run_extension_health_loop(std::make_shared<HealthMonitor>(settings), nullptr, rx));
}

class KernelMcp : public testing::KernelTest {};

TEST_F(KernelMcp, BackgroundStartConnectsThroughTheKernelsConnector) {
  auto config = base_config();
  config.mcp_servers = {server("down-x", 1), server("tools", 3)};
  auto k = boot(std::move(config));
  ASSERT_TRUE(k);
  k->set_mcp_connector(std::make_shared<FakeConnector>());
  testing::Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(testing::eventually([&] { return k->mcp_connections() != nullptr; }));
  EXPECT_EQ(k->mcp_connections()->connections().size(), 1u);
  EXPECT_EQ(k->mcp_tools().size(), 3u);
  k->shutdown();
}

}  // namespace
}  // namespace kestovan::kernel
