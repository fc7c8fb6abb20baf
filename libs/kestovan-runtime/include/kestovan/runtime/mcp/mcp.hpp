#pragma once
// Our MCP client: the naming rule of MCP tools, the launch of stdio servers, and live
// connections over a child's pipes or streamable HTTP. A connection takes concurrent calls
// (requests are matched to replies by id); a reconnect runs under the connection's own lock.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::mcp {

// Lower case (full Unicode mapping), every "-" as "_".
std::string normalize_name(std::string_view name);
// "mcp_" + normalised server + "_" + normalised tool.
std::string format_mcp_tool_name(std::string_view server, std::string_view tool);
// What follows "mcp_{normalised server}_" in the tool name (compared byte for byte), or none.
std::optional<std::string_view> strip_mcp_prefix(std::string_view server, std::string_view tool_name);
// The owner of a namespaced name among `servers`: longest name first (stable), as listed.
std::optional<std::string> extract_mcp_server_from_known(std::string_view tool_name,
                                                         const std::vector<std::string>& servers);

struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
};
struct UrlTransport {
  std::string url;
  bool sse = false;  // sse and http are both spoken as streamable HTTP
};
using McpTransport = std::variant<StdioTransport, UrlTransport>;

struct McpServerConfig {
  std::string name;
  McpTransport transport;
  std::vector<std::string> env;
  std::vector<std::string> headers;
  std::uint64_t timeout_secs = 30;
  std::uint64_t max_tool_response_bytes = 4194304;
  std::uint64_t max_idle_secs = 0;
  std::uint64_t max_server_lifetime_secs = 0;
  // "NAME=value" credentials for a stdio child only; never set in the daemon's environment.
  std::vector<std::string> credentials;

  static McpServerConfig from_entry(const types::McpServerConfigEntry& entry, std::vector<std::string> credentials);
};

inline constexpr std::string_view kClientName = "duskwell";
inline constexpr std::string_view kClientVersion = "0.8.0";
inline constexpr std::string_view kSsrfRefusal = "SSRF: MCP URL targets metadata endpoint";
// One incoming message is bounded before anything else looks at it.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;

// Process-wide counters of resource governance.
struct GovernanceCounters {
  std::atomic<std::uint64_t> tool_call_timeouts{0};
  std::atomic<std::uint64_t> tool_response_truncations{0};
  std::atomic<std::uint64_t> server_restarts{0};
};
GovernanceCounters& governance_counters();
// {"mcp_server_restarts_total", "mcp_tool_call_timeouts_total", "mcp_tool_response_truncations_total"}.
nlohmann::json mcp_resource_governance_metrics_snapshot();

// Launch helpers of stdio servers.
std::string resolve_stdio_executable(std::string_view command);
std::string augment_unix_path_for_mcp(std::string_view path);
bool mcp_stderr_inherit_enabled();
// The child's environment, built from nothing: listed variables, the PLIX profile, PATH, the
// user's basics, then the credentials the kernel resolved.
std::vector<std::string> build_stdio_env(const McpServerConfig& config);
// Cuts `answer` to `cap` bytes on a character boundary and appends the notice; counts it.
std::string cap_tool_answer(std::string answer, std::size_t cap);
// Splits "Name: value" lines into headers; bad lines are skipped.
std::vector<std::pair<std::string, std::string>> parse_header_lines(const std::vector<std::string>& lines);

class McpPeer;

class McpClientConnection final : public tools::McpConnection,
                                  public std::enable_shared_from_this<McpClientConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  // Launches or connects, performs the handshake and lists the tools.
  static boost::asio::awaitable<std::expected<std::shared_ptr<McpClientConnection>, std::string>> connect(
      McpServerConfig config);
  static std::optional<std::string> check_ssrf(std::string_view url);

  ~McpClientConnection() override;

  std::string server_name() const override { return config_.name; }
  std::vector<types::ToolDefinition> tools() const override;
  boost::asio::awaitable<tools::ToolOutcome> call_tool(std::string tool_name, nlohmann::json arguments) override;
  boost::asio::awaitable<std::optional<std::string>> maybe_refresh_connection() override;
  void touch() override;
  boost::asio::awaitable<std::expected<std::vector<tools::McpResourceItem>, std::string>> read_resource(
      std::string uri) override;

  const McpServerConfig& config() const { return config_; }
  std::size_t max_response_bytes() const { return max_response_bytes_; }
  // Test seams: move the clocks back.
  void set_times_for_test(Clock::time_point connected_at, Clock::time_point last_used);

 private:
  explicit McpClientConnection(McpServerConfig config);
  boost::asio::awaitable<std::expected<std::shared_ptr<McpPeer>, std::string>> open_peer() const;
  boost::asio::awaitable<std::optional<std::string>> list_tools(const std::shared_ptr<McpPeer>& peer);
  std::shared_ptr<McpPeer> peer() const;

  McpServerConfig config_;
  std::size_t max_response_bytes_;
  mutable std::mutex mutex_;
  std::shared_ptr<McpPeer> peer_;
  std::vector<types::ToolDefinition> tools_;
  std::map<std::string, std::string> server_tool_names_;
  Clock::time_point connected_at_;
  Clock::time_point last_used_;
  struct RefreshLock;
  std::unique_ptr<RefreshLock> refresh_lock_;
};

}  // namespace kestovan::runtime::mcp
