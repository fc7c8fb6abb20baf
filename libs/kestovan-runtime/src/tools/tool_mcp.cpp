#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "async_lock.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/mcp/mcp.hpp"
#include "kestovan/runtime/mcp/mcp_plix_session.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "kestovan/runtime/tools/tool_policy.hpp"
#include "runtime_log.hpp"
#include "tools/mcp_list_guard.hpp"

namespace kestovan::runtime::tools {

struct McpConnectionList::LockState {
  detail::AsyncLock lock;
};

McpConnectionList::McpConnectionList(std::vector<std::shared_ptr<McpConnection>> connections)
    : connections_(std::move(connections)), lock_(std::make_unique<LockState>()) {}
McpConnectionList::~McpConnectionList() = default;
boost::asio::awaitable<void> McpConnectionList::lock() { co_await lock_->lock.lock(); }
void McpConnectionList::unlock() { lock_->lock.unlock(); }

std::string normalize_mcp_name(std::string_view name) { return mcp::normalize_name(name); }

namespace {

constexpr std::size_t kResourceDefaultBytes = 65536;
constexpr std::size_t kResourceMaxBytes = 2'000'000;

using HeldList = detail::McpListGuard;

std::size_t non_negative_member(const nlohmann::json& input, const char* key, const char* second, std::size_t absent) {
  auto it = input.find(key);
  if (it == input.end() && second) it = input.find(second);
  if (it == input.end()) return absent;
  if (it->is_number_unsigned()) return it->get<std::size_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
  return 0;
}

std::string join_missing_keys(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::optional<std::string> extract_mcp_server_from_known(std::string_view tool_name,
                                                         const std::vector<std::string>& servers) {
  return mcp::extract_mcp_server_from_known(tool_name, servers);
}

boost::asio::awaitable<ToolOutcome> dispatch_mcp_tool_by_name(std::string tool_name, nlohmann::json input,
                                                              std::shared_ptr<McpConnectionList> connections,
                                                              std::optional<types::SessionId> chat_session) {
  if (tool_name.size() < 4 || !tool_name.starts_with("mcp_"))
    co_return std::unexpected("Invalid MCP tool name: " + tool_name);
  if (!connections) co_return std::unexpected("MCP not available for tool: " + tool_name);
  // The list lock only picks the owner: a connection takes concurrent calls itself, so a slow
  // tool does not hold every other MCP call of the agent.
  std::shared_ptr<McpConnection> connection;
  std::optional<std::string> owner;
  {
    co_await connections->lock();
    HeldList held(*connections);
    std::vector<std::string> servers;
    for (const auto& c : connections->connections()) servers.push_back(c->server_name());
    owner = extract_mcp_server_from_known(tool_name, servers);
    if (!owner) co_return std::unexpected("Invalid MCP tool name: " + tool_name);
    auto it =
        std::ranges::find_if(connections->connections(), [&](const auto& c) { return c->server_name() == *owner; });
    if (it == connections->connections().end())
      co_return std::unexpected(fmt::format("MCP server '{}' not connected", *owner));
    connection = *it;
  }

  // PLIX tools get the argument names their server reads ("code", "frame") before the check.
  mcp::mcp_plix_session::normalize_mcp_plix_arg_shape(tool_name, input);
  if (chat_session) mcp::mcp_plix_session::inject_cached_wizard_state_json(*chat_session, tool_name, input);
  for (const auto& tool : connection->tools()) {
    if (tool.name != tool_name) continue;
    auto missing = missing_required_schema_keys(tool.input_schema, input);
    if (!missing.empty())
      co_return std::unexpected(
          fmt::format("MCP tool '{}' missing required arguments: {}", tool_name, join_missing_keys(missing)));
    break;
  }
  log()->debug("Dispatching to MCP server tool={} server={}", tool_name, *owner);
  nlohmann::json arguments = input;
  std::string name = tool_name;
  auto outcome = co_await connection->call_tool(std::move(name), std::move(arguments));
  // The connection's own texts already say what failed.
  if (!outcome && !outcome.error().starts_with("MCP tool call"))
    co_return std::unexpected("MCP tool call failed: " + outcome.error());
  co_return outcome;
}

boost::asio::awaitable<ToolOutcome> tool_mcp_resource_read(nlohmann::json input,
                                                           std::shared_ptr<McpConnectionList> connections) {
  const nlohmann::json in = input.is_object() ? input : nlohmann::json::object();
  auto server_it = in.find("mcp_server");
  if (server_it == in.end()) server_it = in.find("server");
  if (server_it == in.end() || !server_it->is_string())
    co_return std::unexpected(std::string("missing required field: mcp_server (or server)"));
  const std::string server = server_it->get<std::string>();
  auto uri_it = in.find("uri");
  if (uri_it == in.end() || !uri_it->is_string()) co_return std::unexpected(std::string("missing required field: uri"));
  std::string uri = uri_it->get<std::string>();
  const std::size_t max_bytes =
      std::min(non_negative_member(in, "max_bytes", nullptr, kResourceDefaultBytes), kResourceMaxBytes);
  const std::size_t offset = non_negative_member(in, "offset", "char_offset", 0);
  auto binary_it = in.find("allow_binary");
  const bool allow_binary = binary_it != in.end() && binary_it->is_boolean() && binary_it->get<bool>();

  if (!connections) co_return std::unexpected(std::string("MCP is not available in this context"));
  co_await connections->lock();
  HeldList held(*connections);
  auto it = std::ranges::find_if(connections->connections(), [&](const auto& c) { return c->server_name() == server; });
  if (it == connections->connections().end())
    co_return std::unexpected(fmt::format("MCP server '{}' is not connected", server));
  std::shared_ptr<McpConnection> connection = *it;
  auto refresh = co_await connection->maybe_refresh_connection();
  if (refresh) co_return std::unexpected(std::move(*refresh));
  connection->touch();
  auto items = co_await connection->read_resource(std::move(uri));
  if (!items) co_return std::unexpected("MCP resources/read failed: " + items.error());

  std::string text;
  bool any_text = false;
  for (const auto& item : *items) {
    if (!text.empty()) text += '\n';
    if (item.is_text) {
      any_text = true;
      text += item.data;
    } else {
      text +=
          fmt::format("[non-text resource, base64 length {} \u2014 decode externally if needed]\n", item.data.size());
    }
  }
  if (!any_text && !allow_binary)
    co_return std::unexpected(std::string(
        "Resource has no text content (binary-only). Re-call with allow_binary: true if you need a placeholder, or use "
        "another URI."));
  if (text.empty()) text = "(empty resource body)";

  std::string_view rest = text;
  for (std::size_t skipped = 0; skipped < offset && !rest.empty(); ++skipped) {
    std::size_t pos = 0;
    base::utf8::decode(rest, pos);
    rest.remove_prefix(pos);
  }
  if (rest.size() <= max_bytes) co_return std::string(rest);
  co_return fmt::format("{}\n\u2026 [truncated to {} UTF-8 bytes]", base::utf8::truncate(rest, max_bytes), max_bytes);
}

}  // namespace kestovan::runtime::tools
