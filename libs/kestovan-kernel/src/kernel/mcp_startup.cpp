#include "kestovan/kernel/mcp_startup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/extension_health.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "model_names.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;

std::vector<std::string> hydrate_mcp_stdio_env(const types::McpServerConfigEntry& entry,
                                               const CredentialLookup& resolve_credential) {
  std::vector<std::string> out;
  for (const auto& name : entry.env) {
    std::optional<std::string> value = types::process_env(name);
    if (!value) {
      auto own = entry.config_env.find(name);
      if (own != entry.config_env.end() && !base::utf8::trim(own->second).empty())
        value = own->second;
      else if (resolve_credential)
        value = resolve_credential(name);
    }
    if (!value) continue;
    base::env_set(out, name, *value);
    detail::wipe(*value);
  }
  return out;
}

asio::awaitable<std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string>> connect_mcp_entry(
    types::McpServerConfigEntry entry, std::shared_ptr<McpConnector> connector, std::shared_ptr<HealthMonitor> health,
    McpEnvHydrator hydrate) {
  const std::string name = entry.name;
  std::vector<std::string> credentials = hydrate ? hydrate(entry) : std::vector<std::string>{};
  for (auto& [key, value] : entry.config_env) detail::wipe(value);
  entry.config_env.clear();
  std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string> connected =
      std::unexpected(std::string("MCP client is not available in this build"));
  if (connector) connected = co_await connector->connect(std::move(entry), std::move(credentials));
  if (connected)
    health->report_ok(name, static_cast<std::uint32_t>((*connected)->tools().size()));
  else
    health->report_error(name, connected.error());
  co_return connected;
}

asio::awaitable<McpStartup> connect_mcp_servers(std::vector<types::McpServerConfigEntry> servers,
                                                std::shared_ptr<McpConnector> connector,
                                                std::shared_ptr<HealthMonitor> health, McpEnvHydrator hydrate) {
  auto log = kernel_log();
  McpStartup out;
  const std::shared_ptr<McpConnector> own_connector = connector;
  const std::shared_ptr<HealthMonitor> own_health = health;
  const McpEnvHydrator own_hydrate = hydrate;
  for (auto& entry : servers) {
    const std::string name = entry.name;
    std::shared_ptr<McpConnector> connector_arg = own_connector;
    std::shared_ptr<HealthMonitor> health_arg = own_health;
    McpEnvHydrator hydrate_arg = own_hydrate;
    auto connected = co_await connect_mcp_entry(std::move(entry), std::move(connector_arg), std::move(health_arg),
                                                std::move(hydrate_arg));
    if (!connected) {
      log->warn("Failed to connect to MCP server server={} error={}", name, connected.error());
      continue;
    }
    auto tools = (*connected)->tools();
    for (auto& t : tools) out.tools.push_back(types::augment_mcp_plix_tool_definition(std::move(t)));
    log->info("MCP server connected server={} tools={}", name, tools.size());
    out.connections.push_back(std::move(*connected));
  }
  if (!out.tools.empty())
    log->info("MCP: {} tools available from {} server(s)", out.tools.size(), out.connections.size());
  co_return out;
}

namespace {

// True when the time passed; false once the shutdown signal is up.
asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds d, base::WatchReceiver<bool>& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.borrow()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         stop.wait_for([](bool stopping) { return stopping; }));
  co_return first.index() == 0 && !stop.borrow();
}

}  // namespace

asio::awaitable<void> run_extension_health_loop(std::shared_ptr<HealthMonitor> health, ExtensionReconnect reconnect,
                                                base::WatchReceiver<bool> stop, std::chrono::milliseconds second) {
  auto log = kernel_log();
  const types::ExtensionsConfig settings = health->settings();
  if (settings.health_check_interval_secs == 0) co_return;
  const auto period = second * static_cast<std::int64_t>(std::min<std::uint64_t>(settings.health_check_interval_secs,
                                                                                 std::uint64_t{1} << 32));
  for (;;) {
    if (!co_await sleep_unless_stopped(period, stop)) co_return;
    for (const auto& snapshot : health->all_health()) {
      if (!settings.auto_reconnect) continue;
      auto live = health->get_health(snapshot.id);
      if (!live || live->status != IntegrationStatus::Error ||
          live->reconnect_attempts >= settings.reconnect_max_attempts)
        continue;
      const auto a = snapshot.reconnect_attempts;
      const auto backoff = reconnect_backoff_secs(a, settings.reconnect_max_backoff_secs);
      log->debug("Auto-reconnecting extension MCP server server={} attempt={} backoff_secs={}", snapshot.id,
                 std::uint64_t{a} + 1, backoff);
      if (!co_await sleep_unless_stopped(second * static_cast<std::int64_t>(backoff), stop)) co_return;
      std::string id = snapshot.id;
      auto done = co_await reconnect(std::move(id));
      if (!done) log->debug("Auto-reconnect failed server={} error={}", snapshot.id, done.error());
    }
  }
}

void DuskwellKernel::set_mcp_connector(std::shared_ptr<McpConnector> connector) {
  std::lock_guard lock(mcp_connections_mutex_);
  mcp_connector_ = std::move(connector);
}

std::shared_ptr<McpConnector> DuskwellKernel::mcp_connector() const {
  std::lock_guard lock(mcp_connections_mutex_);
  return mcp_connector_;
}

std::shared_ptr<runtime::tools::McpConnectionList> DuskwellKernel::mcp_connections() const {
  std::lock_guard lock(mcp_connections_mutex_);
  return mcp_connections_;
}

}  // namespace kestovan::kernel
