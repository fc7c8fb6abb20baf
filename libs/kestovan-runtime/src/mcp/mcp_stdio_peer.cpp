// A stdio MCP server: requests are written as lines to the child's standard input under one
// write lock; a reader thread splits its standard output into messages and hands each reply
// to the request waiting for its id. Dropping the peer kills the child's process group.

#include <poll.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "kestovan/base/channel.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "mcp_peer.hpp"

namespace kestovan::runtime::mcp {

namespace asio = boost::asio;

namespace {

struct Reply {
  enum class Kind { Message, Timeout, Closed } kind = Kind::Message;
  nlohmann::json message;
};

bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool stderr_line_is_alarming(std::string_view line) {
  return line.find("command not found") != std::string_view::npos || line.find(": error:") != std::string_view::npos ||
         line.find("ERROR") != std::string_view::npos ||
         line.find("Traceback (most recent call last)") != std::string_view::npos;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads `fd` line by line until it closes; lines longer than `cap` end the stream.
template <class OnLine>
void read_lines(int fd, std::size_t cap, OnLine&& on_line) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(std::string_view(buf).substr(start, nl - start));
    buf.erase(0, start);
    if (buf.size() > cap) return;
  }
}

class StdioPeer final : public McpPeer {
 public:
  StdioPeer(std::string server, base::ChildProcess child)
      : server_(std::move(server)), child_(std::move(child)), in_(child_.take_stdin()) {
    base::UniqueFd out = child_.take_stdout();
    base::UniqueFd err = child_.take_stderr();
    reader_ = std::thread([this, fd = std::move(out)]() mutable { read_loop(fd.get()); });
    if (err)
      // The stderr drainer: keeps the pipe drained and logs what the server says.
      drainer_ = std::thread([fd = std::move(err), server = server_]() mutable {
        auto log = base::logger("duskwell.mcp.stderr");
        std::string text;
        read_lines(fd.get(), 1u << 20, [&](std::string_view line) {
          line = trim_ws(line);
          if (line.empty()) return;
          text.assign(line);
          if (stderr_line_is_alarming(line))
            log->warn("{} server={}", text, server);
          else
            log->debug("{} server={}", text, server);
        });
      });
  }

  ~StdioPeer() override {
    child_.signal_tree(SIGKILL);
    {
      // The reader may be answering a server request at this moment.
      std::lock_guard lock(write_mutex_);
      in_ = base::UniqueFd();
    }
    if (reader_.joinable()) reader_.join();
    if (drainer_.joinable()) drainer_.join();
  }

  asio::awaitable<std::expected<nlohmann::json, PeerError>> request(std::string method, nlohmann::json params,
                                                                    std::chrono::milliseconds timeout) override {
    auto [tx, rx] = base::make_channel<Reply>(2);
    std::int64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(PeerError{false, "connection closed"});
      id = ++next_id_;
      pending_.emplace(id, tx);
    }
    nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
    if (!params.is_null()) msg["params"] = std::move(params);
    if (!send_line(base::compact_json(msg))) {
      forget(id);
      co_return std::unexpected(PeerError{false, "connection closed"});
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout);
    timer->async_wait([timer, tx](const boost::system::error_code& ec) {
      if (!ec) tx.try_send(Reply{Reply::Kind::Timeout, {}});
    });
    std::optional<Reply> reply = co_await rx.receive();
    timer->cancel();
    forget(id);
    if (!reply || reply->kind == Reply::Kind::Closed) co_return std::unexpected(PeerError{false, "connection closed"});
    if (reply->kind == Reply::Kind::Timeout) co_return std::unexpected(PeerError{true, "timed out"});
    const nlohmann::json& m = reply->message;
    if (auto e = m.find("error"); e != m.end()) co_return std::unexpected(PeerError{false, rpc_error_text(*e)});
    if (auto r = m.find("result"); r != m.end()) co_return *r;
    co_return nlohmann::json::object();
  }

  asio::awaitable<void> notify(std::string method, nlohmann::json params) override {
    nlohmann::json msg = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
    if (!params.is_null()) msg["params"] = std::move(params);
    send_line(msg.dump());
    co_return;
  }

 private:
  bool send_line(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(write_mutex_);
    return in_ && write_all_fd(in_.get(), line);
  }

  void forget(std::int64_t id) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  }

  void read_loop(int fd) {
    read_lines(fd, kMaxMessageBytes, [&](std::string_view line) {
      if (trim_ws(line).empty()) return;
      nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
      if (!msg.is_object()) return;
      const auto id = msg.find("id");
      const bool is_request = msg.contains("method");
      if (is_request) {
        if (id == msg.end()) return;  // a notification
        // Requests of the server: answer ping, refuse the rest.
        nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
        if (msg["method"] == "ping")
          answer["result"] = nlohmann::json::object();
        else
          answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
        send_line(answer.dump());
        return;
      }
      if (id == msg.end() || !id->is_number_integer()) return;
      std::optional<base::ChannelSender<Reply>> tx;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id->get<std::int64_t>());
        if (it == pending_.end()) return;  // abandoned: its caller gave up
        tx = std::move(it->second);
        pending_.erase(it);
      }
      tx->try_send(Reply{Reply::Kind::Message, std::move(msg)});
    });
    std::map<std::int64_t, base::ChannelSender<Reply>> waiting;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting.swap(pending_);
    }
    for (auto& [id, tx] : waiting) tx.try_send(Reply{Reply::Kind::Closed, {}});
  }

  std::string server_;
  base::ChildProcess child_;
  base::UniqueFd in_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  bool closed_ = false;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, base::ChannelSender<Reply>> pending_;
  std::thread reader_;
  std::thread drainer_;
};

}  // namespace

std::expected<std::shared_ptr<McpPeer>, std::string> start_stdio_peer(const McpServerConfig& config,
                                                                      const StdioTransport& transport) {
  if (transport.command.find("..") != std::string::npos)
    return std::unexpected(std::string("MCP command path contains '..': rejected"));
  base::ChildSpec plan;
  plan.program = resolve_stdio_executable(transport.command);
  plan.args = transport.args;
  plan.env = build_stdio_env(config);
  plan.stdin_mode = base::ChildStdio::Pipe;
  plan.stdout_mode = base::ChildStdio::Pipe;
  plan.stderr_mode = mcp_stderr_inherit_enabled() ? base::ChildStdio::Inherit : base::ChildStdio::Pipe;
  auto child = base::ChildProcess::spawn(plan);
  if (!child) return std::unexpected("Failed to spawn MCP server '" + config.name + "': " + child.error().message());
  return std::make_shared<StdioPeer>(config.name, std::move(*child));
}

std::string rpc_error_text(const nlohmann::json& error) {
  if (!error.is_object()) return error.dump();
  std::string text;
  if (auto m = error.find("message"); m != error.end() && m->is_string()) text = m->get<std::string>();
  if (auto c = error.find("code"); c != error.end() && c->is_number_integer())
    text = "MCP error " + std::to_string(c->get<std::int64_t>()) + (text.empty() ? "" : ": " + text);
  return text.empty() ? error.dump() : text;
}

asio::awaitable<std::expected<void, PeerError>> initialize_peer(McpPeer& peer, std::chrono::milliseconds timeout) {
  nlohmann::json params = {{"protocolVersion", "2025-03-26"},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto init = co_await peer.request("initialize", std::move(params), timeout);
  if (!init) co_return std::unexpected(init.error());
  co_await peer.notify("notifications/initialized", nullptr);
  co_return std::expected<void, PeerError>{};
}

}  // namespace kestovan::runtime::mcp
