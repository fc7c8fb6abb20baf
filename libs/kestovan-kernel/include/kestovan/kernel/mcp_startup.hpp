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

namespace kestovan::kernel {

class HealthMonitor;

// What the kernel needs of the MCP client: one live connection per server entry.
class McpConnector {
 public:
  virtual ~McpConnector() = default;
  // `credentials` ("NAME=value") are the values the kernel resolved for the names the
  // entry's `env` lists; they belong in the server's own environment, never in the daemon's.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string>> connect(
      types::McpServerConfigEntry entry, std::vector<std::string> credentials) = 0;
};

struct McpStartup {
  std::vector<std::shared_ptr<runtime::tools::McpConnection>> connections;  // in connect order
  std::vector<types::ToolDefinition> tools;                                 // augmented, connection order
};

using CredentialLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Connects the servers one after the other, reporting each attempt to `health`; a failed
// server is logged and skipped.
boost::asio::awaitable<McpStartup> connect_mcp_servers(std::vector<types::McpServerConfigEntry> servers,
                                                       std::shared_ptr<McpConnector> connector,
                                                       std::shared_ptr<HealthMonitor> health,
                                                       CredentialLookup resolve_credential);

// Reconnects one integration's server; the error text on failure.
using ExtensionReconnect = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string id)>;

// Every `health_check_interval_secs` (0: returns at once), retries each integration in error
// with attempts left, after its back-off. `second` scales the settings' seconds (tests
// shorten it). Ends on the shutdown signal, also in the middle of a back-off.
boost::asio::awaitable<void> run_extension_health_loop(std::shared_ptr<HealthMonitor> health,
                                                       ExtensionReconnect reconnect, base::WatchReceiver<bool> stop,
                                                       std::chrono::milliseconds second = std::chrono::seconds(1));

}  // namespace kestovan::kernel
