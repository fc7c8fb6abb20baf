#pragma once
// Connecting the kernel's MCP servers at start, and the loop that reconnects integrations
// whose server is in an error state. The MCP client is reached through `McpConnector`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/watch.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::tools {
class McpConnection;
}

namespace kestovan::extensions {
class HealthMonitor;
}

namespace kestovan::kernel {

using HealthMonitor = extensions::HealthMonitor;

// What the kernel needs of the MCP client: one live connection per server entry.
class McpConnector {
 public:
  virtual ~McpConnector() = default;
  // `credentials` ("NAME=value") are the values the kernel found for the names the entry's
  // `env` lists (see hydrate_mcp_stdio_env); they belong in the server's own environment,
  // never in the daemon's. The entry comes without `config_env`: its values are among them.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string>> connect(
      types::McpServerConfigEntry entry, std::vector<std::string> credentials) = 0;
};

struct McpStartup {
  std::vector<std::shared_ptr<runtime::tools::McpConnection>> connections;  // in connect order
  std::vector<types::ToolDefinition> tools;                                 // augmented, connection order
};

using CredentialLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variables a server receives for the names its `env` lists, as "NAME=value" in list
// order: the process environment's value when set (an empty one included), else a non-blank
// `config_env` value, else what `resolve_credential` finds; a name none of them has is left
// out. Nothing is written to the daemon's own environment.
std::vector<std::string> hydrate_mcp_stdio_env(const types::McpServerConfigEntry& entry,
                                               const CredentialLookup& resolve_credential);
using McpEnvHydrator = std::function<std::vector<std::string>(const types::McpServerConfigEntry&)>;

// One connection attempt: the entry's variables, then the connector; the outcome goes to
// `health` (a name it does not hold is ignored). On success the connection, whose tools the
// caller publishes.
boost::asio::awaitable<std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string>> connect_mcp_entry(
    types::McpServerConfigEntry entry, std::shared_ptr<McpConnector> connector, std::shared_ptr<HealthMonitor> health,
    McpEnvHydrator hydrate);

// Connects the servers one after the other, reporting each attempt to `health`; a failed
// server is logged and skipped.
boost::asio::awaitable<McpStartup> connect_mcp_servers(std::vector<types::McpServerConfigEntry> servers,
                                                       std::shared_ptr<McpConnector> connector,
                                                       std::shared_ptr<HealthMonitor> health, McpEnvHydrator hydrate);

// What the host offers MCP servers commonly need.
struct McpHostReadiness {
  bool uvx_available = false;
  bool npx_on_path = false;
  bool google_oauth_client_id_set = false;
  bool auto_install_uv_configured = false;
  friend bool operator==(const McpHostReadiness&, const McpHostReadiness&) = default;
};

// One server's outcome in a reconnect by variable: its tool count or the error text.
struct McpReconnectResult {
  std::string server;
  std::expected<std::size_t, std::string> result;
};

// The MCP prompt section for an agent whose MCP server list is `allowlist` (empty: every
// server): `tools` grouped by owning server (`known_servers` are the names tried when the
// allowlist is empty), then the usage notes; empty when no tool is placed.
std::string build_mcp_summary(const std::vector<types::ToolDefinition>& tools,
                              const std::vector<std::string>& allowlist, const std::vector<std::string>& known_servers);

// Reconnects one integration's server; the error text on failure.
using ExtensionReconnect = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string id)>;

// Every `health_check_interval_secs` (0: returns at once), retries each integration in error
// with attempts left, after its back-off. `second` scales the settings' seconds (tests
// shorten it). Ends on the shutdown signal, also in the middle of a back-off.
boost::asio::awaitable<void> run_extension_health_loop(std::shared_ptr<HealthMonitor> health,
                                                       ExtensionReconnect reconnect, base::WatchReceiver<bool> stop,
                                                       std::chrono::milliseconds second = std::chrono::seconds(1));

}  // namespace kestovan::kernel
