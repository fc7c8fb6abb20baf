// Keeping the kernel's MCP connections in line with its server list while the daemon runs:
// reloads after integrations change, reconnects of one server or of every server that
// receives a changed secret, and the host facilities servers commonly need. Every change of
// the connection set holds one lock, so a server never has two live connections; connects
// are awaited with no other kernel lock held.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/extension_health.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "mcp_internal.hpp"
#include "model_names.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using runtime::tools::McpConnection;
using runtime::tools::McpConnectionList;

std::shared_ptr<McpChangeLock> KernelMcp::change_lock(DuskwellKernel& k) {
  std::lock_guard lock(k.mcp_change_mutex_);
  if (!k.mcp_change_lock_) k.mcp_change_lock_ = std::make_shared<McpChangeLock>();
  return k.mcp_change_lock_;
}

std::vector<std::string> KernelMcp::live_names(const DuskwellKernel& k) {
  std::lock_guard lock(k.mcp_connections_mutex_);
  std::vector<std::string> out;
  if (k.mcp_connections_)
    for (const auto& c : k.mcp_connections_->connections()) out.push_back(c->server_name());
  return out;
}

void KernelMcp::add(DuskwellKernel& k, std::vector<std::shared_ptr<McpConnection>> connections) {
  std::lock_guard lock(k.mcp_connections_mutex_);
  std::vector<std::shared_ptr<McpConnection>> list;
  if (k.mcp_connections_) list = k.mcp_connections_->connections();
  {
    std::lock_guard tools(k.mcp_tools_mutex_);
    for (const auto& c : connections)
      for (auto& t : c->tools()) k.mcp_tools_.push_back(types::augment_mcp_plix_tool_definition(std::move(t)));
  }
  for (auto& c : connections) list.push_back(std::move(c));
  k.mcp_connections_ = std::make_shared<McpConnectionList>(std::move(list));
}

std::size_t KernelMcp::drop(DuskwellKernel& k, const std::set<std::string, std::less<>>& names) {
  std::lock_guard lock(k.mcp_connections_mutex_);
  if (!k.mcp_connections_) return 0;
  std::vector<std::shared_ptr<McpConnection>> kept;
  std::size_t dropped = 0;
  for (const auto& c : k.mcp_connections_->connections()) {
    if (names.contains(c->server_name()))
      ++dropped;
    else
      kept.push_back(c);
  }
  if (dropped == 0) return 0;
  {
    std::lock_guard tools(k.mcp_tools_mutex_);
    k.mcp_tools_.clear();
    for (const auto& c : kept)
      for (auto& t : c->tools()) k.mcp_tools_.push_back(types::augment_mcp_plix_tool_definition(std::move(t)));
  }
  k.mcp_connections_ = std::make_shared<McpConnectionList>(std::move(kept));
  return dropped;
}

McpEnvHydrator KernelMcp::hydrator(const DuskwellKernel& k) {
  return [&k](const types::McpServerConfigEntry& entry) { return k.hydrate_mcp_stdio_env(entry); };
}

std::vector<std::string> DuskwellKernel::hydrate_mcp_stdio_env(const types::McpServerConfigEntry& entry) const {
  return kernel::hydrate_mcp_stdio_env(entry, [this](std::string_view name) { return resolve_credential(name); });
}

asio::awaitable<std::expected<std::size_t, std::string>> DuskwellKernel::reload_extension_mcps() {
  auto log = kernel_log();
  std::shared_ptr<McpChangeLock> change = KernelMcp::change_lock(*this);
  McpChangeLock::Guard held = co_await McpChangeLock::acquire(std::move(change));

  std::shared_ptr<IntegrationRegistry> registry = services_.integrations;
  auto installed = registry->load_installed();
  if (!installed) co_return std::unexpected(installed.error());

  std::vector<types::McpServerConfigEntry> merged = config_.mcp_servers;
  auto listed = [&merged](const std::string& name) {
    return std::any_of(merged.begin(), merged.end(), [&](const auto& e) { return e.name == name; });
  };
  for (auto& e : registry->mcp_server_entries())
    if (!listed(e.name)) merged.push_back(std::move(e));
  std::vector<types::McpServerConfigEntry> defaults;
  {
    std::shared_lock lock(mcp_servers_mutex_);
    defaults = boot_default_mcp_servers_;
  }
  // Boot's own servers are in neither source; callers reach them by name after a reload.
  for (auto& e : defaults)
    if (!listed(e.name)) merged.push_back(std::move(e));

  const std::vector<std::string> live = KernelMcp::live_names(*this);
  std::vector<types::McpServerConfigEntry> fresh;
  for (const auto& e : merged)
    if (std::find(live.begin(), live.end(), e.name) == live.end()) fresh.push_back(e);
  std::set<std::string, std::less<>> removed;
  for (const auto& name : live)
    if (!listed(name)) removed.insert(name);
  {
    std::unique_lock lock(mcp_servers_mutex_);
    effective_mcp_servers_ = std::move(merged);
  }

  std::shared_ptr<McpConnector> connector = mcp_connector();
  const McpEnvHydrator hydrate = KernelMcp::hydrator(*this);
  std::size_t connected = 0;
  for (auto& entry : fresh) {
    const std::string name = entry.name;
    extension_health_->register_integration(name);
    std::shared_ptr<McpConnector> connector_arg = connector;
    std::shared_ptr<HealthMonitor> health_arg = extension_health_;
    McpEnvHydrator hydrate_arg = hydrate;
    auto attempt = co_await connect_mcp_entry(std::move(entry), std::move(connector_arg), std::move(health_arg),
                                              std::move(hydrate_arg));
    if (!attempt) {
      log->warn("Failed to connect extension MCP server server={} error={}", name, attempt.error());
      continue;
    }
    const std::size_t tools = (*attempt)->tools().size();
    KernelMcp::add(*this, {std::move(*attempt)});
    ++connected;
    log->info("Extension MCP server connected (hot-reload) server={} tools={}", name, tools);
  }

  if (!removed.empty()) {
    KernelMcp::drop(*this, removed);
    for (const auto& name : removed) {
      extension_health_->remove(name);
      log->info("Extension MCP server disconnected (removed) server={}", name);
    }
  }
  log->info("Extension reload: {} installed, {} new connections, {} removed", *installed, connected, removed.size());
  co_return connected;
}

asio::awaitable<std::expected<std::size_t, std::string>> DuskwellKernel::reconnect_extension_mcp(std::string name) {
  std::shared_ptr<McpChangeLock> change = KernelMcp::change_lock(*this);
  McpChangeLock::Guard held = co_await McpChangeLock::acquire(std::move(change));

  std::optional<types::McpServerConfigEntry> entry;
  {
    std::shared_lock lock(mcp_servers_mutex_);
    for (const auto& e : effective_mcp_servers_)
      if (e.name == name) {
        entry = e;
        break;
      }
  }
  if (!entry) co_return std::unexpected(fmt::format("No MCP config found for integration '{}'", name));

  KernelMcp::drop(*this, {name});
  extension_health_->mark_reconnecting(name);
  std::shared_ptr<McpConnector> connector = mcp_connector();
  std::shared_ptr<HealthMonitor> health = extension_health_;
  McpEnvHydrator hydrate = KernelMcp::hydrator(*this);
  types::McpServerConfigEntry server = std::move(*entry);
  auto attempt =
      co_await connect_mcp_entry(std::move(server), std::move(connector), std::move(health), std::move(hydrate));
  if (!attempt) co_return std::unexpected(fmt::format("Reconnect failed for '{}': {}", name, attempt.error()));
  const std::size_t tools = (*attempt)->tools().size();
  KernelMcp::add(*this, {std::move(*attempt)});
  kernel_log()->info("Extension MCP server reconnected server={} tools={}", name, tools);
  co_return tools;
}

asio::awaitable<std::vector<McpReconnectResult>> DuskwellKernel::reconnect_mcp_servers_with_env_var(std::string var) {
  auto log = kernel_log();
  std::vector<std::string> names;
  {
    std::shared_lock lock(mcp_servers_mutex_);
    for (const auto& e : effective_mcp_servers_)
      if (std::find(e.env.begin(), e.env.end(), var) != e.env.end()) names.push_back(e.name);
  }
  std::vector<McpReconnectResult> out;
  if (names.empty()) co_return out;
  log->info("MCP: provider key changed — reconnecting MCP children that whitelist this var env_var={} servers=[{}]",
            var, fmt::join(names, ", "));
  for (const auto& name : names) {
    std::string server = name;
    auto result = co_await reconnect_extension_mcp(std::move(server));
    if (result)
      log->info("MCP: reconnected after provider-key change server={} env_var={} tools={}", name, var, *result);
    else
      log->warn("MCP: reconnect after provider-key change failed server={} env_var={} error={}", name, var,
                result.error());
    out.push_back(McpReconnectResult{name, std::move(result)});
  }
  co_return out;
}

McpHostReadiness DuskwellKernel::mcp_host_readiness() const {
  McpHostReadiness r;
  r.uvx_available = first_uvx_command().has_value();
  r.npx_on_path = which_binary("npx");
  if (auto id = resolve_credential("GOOGLE_OAUTH_CLIENT_ID")) {
    r.google_oauth_client_id_set = !base::utf8::trim(*id).empty();
    detail::wipe(*id);
  }
  if (auto v = types::process_env("KESTOVAN_AUTO_INSTALL_UV")) {
    const std::string word = base::ascii_lower(base::utf8::trim(*v));
    r.auto_install_uv_configured = word == "1" || word == "true" || word == "yes" || word == "on";
  }
  return r;
}

}  // namespace kestovan::kernel
