#include <boost/asio/this_coro.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "mcp_peer.hpp"
#include "tools/async_lock.hpp"

namespace kestovan::runtime::mcp {

namespace asio = boost::asio;
using Clock = McpClientConnection::Clock;

struct McpClientConnection::RefreshLock {
  tools::detail::AsyncLock lock;
};

namespace {

auto client_log() { return base::logger("kestovan_runtime::mcp"); }
auto governance_log() { return base::logger("duskwell.resource_governance"); }

// Connecting, the handshake and every page of the tool list get the larger of the server's
// time limit and 30 s, so a hung server cannot hold a reconnect for ever.
std::chrono::milliseconds setup_timeout(const McpServerConfig& c) {
  return std::chrono::seconds(std::max<std::uint64_t>(c.timeout_secs, 30));
}

std::uint64_t whole_secs_since(Clock::time_point then, Clock::time_point now) {
  if (then >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// Frees the refresh lock on every way out.
class HeldRefresh {
 public:
  explicit HeldRefresh(tools::detail::AsyncLock& lock) : lock_(lock) {}
  ~HeldRefresh() { lock_.unlock(); }
  HeldRefresh(const HeldRefresh&) = delete;
  HeldRefresh& operator=(const HeldRefresh&) = delete;

 private:
  tools::detail::AsyncLock& lock_;
};

}  // namespace

std::optional<std::string> McpClientConnection::check_ssrf(std::string_view url) {
  const std::string lower = base::ascii_lower(url);
  if (lower.find("169.254.169.254") != std::string::npos || lower.find("metadata.google") != std::string::npos)
    return std::string(kSsrfRefusal);
  return std::nullopt;
}

McpClientConnection::McpClientConnection(McpServerConfig config)
    : config_(std::move(config)),
      max_response_bytes_(
          static_cast<std::size_t>(std::clamp<std::uint64_t>(config_.max_tool_response_bytes, 1024, 67108864))),
      refresh_lock_(std::make_unique<RefreshLock>()) {}

McpClientConnection::~McpClientConnection() = default;

asio::awaitable<std::expected<std::shared_ptr<McpPeer>, std::string>> McpClientConnection::open_peer() const {
  if (const auto* stdio = std::get_if<StdioTransport>(&config_.transport)) {
    auto peer = start_stdio_peer(config_, *stdio);
    if (!peer) co_return std::unexpected(peer.error());
    auto init = co_await initialize_peer(**peer, setup_timeout(config_));
    if (!init) co_return std::unexpected("MCP stdio handshake failed: " + init.error().text);
    co_return std::move(*peer);
  }
  const auto& url = std::get<UrlTransport>(config_.transport).url;
  if (auto refused = check_ssrf(url)) co_return std::unexpected(std::move(*refused));
  auto peer = make_http_peer(url, parse_header_lines(config_.headers));
  auto init = co_await initialize_peer(*peer, setup_timeout(config_));
  if (!init) co_return std::unexpected("MCP HTTP connection failed: " + init.error().text);
  co_return peer;
}

asio::awaitable<std::optional<std::string>> McpClientConnection::list_tools(const std::shared_ptr<McpPeer>& peer) {
  std::vector<types::ToolDefinition> tools;
  std::map<std::string, std::string> names;
  std::optional<std::string> cursor;
  for (int page = 0; page < 10000; ++page) {
    nlohmann::json params = nlohmann::json::object();
    if (cursor) params["cursor"] = *cursor;
    auto listed = co_await peer->request("tools/list", std::move(params), setup_timeout(config_));
    if (!listed) co_return "Failed to list MCP tools: " + listed.error().text;
    if (auto list = listed->find("tools"); list != listed->end() && list->is_array())
      for (const auto& t : *list) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
        const std::string own = t["name"].get<std::string>();
        types::ToolDefinition def;
        def.name = format_mcp_tool_name(config_.name, own);
        const std::string desc = t.value("description", nlohmann::json("")).is_string()
                                     ? t.value("description", std::string())
                                     : std::string();
        def.description = "[MCP:" + config_.name + "] " + desc;
        auto schema = t.find("inputSchema");
        def.input_schema = schema != t.end() && schema->is_object() ? *schema : nlohmann::json{{"type", "object"}};
        names.insert_or_assign(def.name, own);
        tools.push_back(std::move(def));
      }
    auto next = listed->find("nextCursor");
    if (next == listed->end() || !next->is_string() || next->get<std::string>().empty()) break;
    cursor = next->get<std::string>();
  }
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
  server_tool_names_ = std::move(names);
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<McpClientConnection>, std::string>> McpClientConnection::connect(
    McpServerConfig config) {
  std::shared_ptr<McpClientConnection> conn(new McpClientConnection(std::move(config)));
  auto peer = co_await conn->open_peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (auto failed = co_await conn->list_tools(*peer)) co_return std::unexpected(std::move(*failed));
  const auto now = Clock::now();
  std::lock_guard lock(conn->mutex_);
  conn->peer_ = std::move(*peer);
  conn->connected_at_ = now;
  conn->last_used_ = now;
  co_return conn;
}

std::vector<types::ToolDefinition> McpClientConnection::tools() const {
  std::lock_guard lock(mutex_);
  return tools_;
}

std::shared_ptr<McpPeer> McpClientConnection::peer() const {
  std::lock_guard lock(mutex_);
  return peer_;
}

void McpClientConnection::touch() {
  std::lock_guard lock(mutex_);
  last_used_ = Clock::now();
}

void McpClientConnection::set_times_for_test(Clock::time_point connected_at, Clock::time_point last_used) {
  std::lock_guard lock(mutex_);
  connected_at_ = connected_at;
  last_used_ = last_used;
}

asio::awaitable<std::optional<std::string>> McpClientConnection::maybe_refresh_connection() {
  if (config_.max_idle_secs == 0 && config_.max_server_lifetime_secs == 0) co_return std::nullopt;
  co_await refresh_lock_->lock.lock();
  HeldRefresh held(refresh_lock_->lock);
  bool idle = false;
  bool life = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    idle = config_.max_idle_secs != 0 && whole_secs_since(last_used_, now) >= config_.max_idle_secs;
    life = config_.max_server_lifetime_secs != 0 &&
           whole_secs_since(connected_at_, now) >= config_.max_server_lifetime_secs;
  }
  if (!idle && !life) co_return std::nullopt;
  governance_counters().server_restarts.fetch_add(1);
  governance_log()->info("MCP reconnect (idle or max_server_lifetime_secs) server={} idle_exceeded={} life_exceeded={}",
                         config_.name, idle, life);
  auto fresh = co_await open_peer();
  if (!fresh) co_return std::move(fresh.error());
  {
    std::lock_guard lock(mutex_);
    peer_ = *fresh;
    tools_.clear();
    server_tool_names_.clear();
  }
  if (auto failed = co_await list_tools(*fresh)) co_return failed;
  std::lock_guard lock(mutex_);
  connected_at_ = last_used_ = Clock::now();
  co_return std::nullopt;
}

asio::awaitable<tools::ToolOutcome> McpClientConnection::call_tool(std::string tool_name, nlohmann::json arguments) {
  std::string own = tool_name;
  {
    std::lock_guard lock(mutex_);
    if (auto it = server_tool_names_.find(tool_name); it != server_tool_names_.end())
      own = it->second;
    else if (auto rest = strip_mcp_prefix(config_.name, tool_name))
      own = std::string(*rest);
  }
  if (auto failed = co_await maybe_refresh_connection()) co_return std::unexpected(std::move(*failed));
  touch();
  nlohmann::json params = nlohmann::json::object();
  params["name"] = own;
  if (arguments.is_object()) params["arguments"] = std::move(arguments);
  client_log()->debug("MCP tool call tool={} server={}", own, config_.name);
  std::shared_ptr<McpPeer> p = peer();
  if (!p) co_return std::unexpected(std::string("MCP tool call failed: not connected"));
  const auto limit = std::chrono::seconds(std::max<std::uint64_t>(config_.timeout_secs, 1));
  auto result = co_await p->request("tools/call", std::move(params), limit);
  if (!result) {
    if (result.error().timed_out) {
      governance_counters().tool_call_timeouts.fetch_add(1);
      governance_log()->warn("MCP tool call wall-clock timeout server={} tool={} timeout_secs={}", config_.name, own,
                             config_.timeout_secs);
      co_return std::unexpected("MCP tool call timed out after " + std::to_string(config_.timeout_secs) +
                                "s (server=" + config_.name + ")");
    }
    co_return std::unexpected("MCP tool call failed: " + result.error().text);
  }
  std::string answer;
  bool any_text = false;
  if (auto content = result->find("content"); content != result->end() && content->is_array())
    for (const auto& item : *content)
      if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string()) {
        if (any_text) answer += '\n';
        answer += item["text"].get<std::string>();
        any_text = true;
      }
  if (!any_text) answer = base::compact_json(*result);
  answer = cap_tool_answer(std::move(answer), max_response_bytes_);
  // A result the server marks as an error is a failed call: the model must not read it as done.
  if (auto err = result->find("isError"); err != result->end() && err->is_boolean() && err->get<bool>())
    co_return std::unexpected(std::move(answer));
  co_return answer;
}

asio::awaitable<std::expected<std::vector<tools::McpResourceItem>, std::string>> McpClientConnection::read_resource(
    std::string uri) {
  std::shared_ptr<McpPeer> p = peer();
  if (!p) co_return std::unexpected(std::string("not connected"));
  const auto limit = std::chrono::seconds(std::max<std::uint64_t>(config_.timeout_secs, 1));
  nlohmann::json params = nlohmann::json::object();
  params["uri"] = std::move(uri);
  auto result = co_await p->request("resources/read", std::move(params), limit);
  if (!result) co_return std::unexpected(result.error().text);
  std::vector<tools::McpResourceItem> items;
  if (auto contents = result->find("contents"); contents != result->end() && contents->is_array())
    for (const auto& c : *contents) {
      if (!c.is_object()) continue;
      if (c.contains("text") && c["text"].is_string())
        items.push_back({true, c["text"].get<std::string>()});
      else if (c.contains("blob") && c["blob"].is_string())
        items.push_back({false, c["blob"].get<std::string>()});
    }
  co_return items;
}

}  // namespace kestovan::runtime::mcp
