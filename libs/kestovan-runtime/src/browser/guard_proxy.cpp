#include "browser/guard_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::browser {

namespace asio = boost::asio;
using asio::ip::tcp;

struct GuardProxy::Shared {
  Shared(asio::io_context& ctx, GuardProxyOptions o) : options(std::move(o)), acceptor(ctx) {}
  GuardProxyOptions options;
  tcp::acceptor acceptor;
};

namespace {

using SocketPtr = std::shared_ptr<tcp::socket>;
constexpr auto kTupled = asio::as_tuple(asio::use_awaitable);

void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

asio::awaitable<void> proxy_answer(SocketPtr client, unsigned status, std::string_view reason, std::string text) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Proxy-Connection: close\r\n\r\n{}",
      status, reason, text.size(), text);
  auto [ec, n] = co_await asio::async_write(*client, asio::buffer(out), kTupled);
  (void)n;
  boost::system::error_code ignored;
  client->shutdown(tcp::socket::shutdown_send, ignored);
  // What the client still sends is read and dropped until it hangs up (or the caller's limit
  // closes it): closing with unread bytes would reset the connection before it read the answer.
  std::vector<char> sink(8 * 1024);
  while (!ec) {
    auto [rec, rn] = co_await client->async_read_some(asio::buffer(sink), kTupled);
    (void)rn;
    ec = rec;
  }
  close_quietly(*client);
}

// Copies one direction until it ends. A clean end is passed on as a half close (a tunnel's peer
// may still answer), unless the whole connection is done then; a failure ends both sides.
asio::awaitable<void> proxy_pump(SocketPtr from, SocketPtr to, bool close_at_end) {
  std::vector<char> buf(16 * 1024);
  bool clean = false;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTupled);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTupled);
      (void)wn;
      if (wec) break;
    }
    if (ec) {
      clean = ec == asio::error::eof;
      break;
    }
  }
  boost::system::error_code ignored;
  if (clean && !close_at_end) {
    to->shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  close_quietly(*from);
  close_quietly(*to);
}

struct ProxyRequest {
  bool tunnel = false;  // CONNECT
  std::string check_url;
  std::string upstream_head;  // a plain request's head as the origin gets it
};

// The request line and headers, or the status and text to refuse them with.
std::expected<ProxyRequest, std::pair<unsigned, std::string>> parse_proxy_head(std::string_view head) {
  auto bad = [](std::string text) { return std::unexpected(std::pair<unsigned, std::string>{400, std::move(text)}); };
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::string_view headers = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad("Malformed request line");
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || !version.starts_with("HTTP/1.")) return bad("Malformed request line");
  ProxyRequest req;
  if (method == "CONNECT") {
    if (target.find_first_of("/?#") != std::string_view::npos) return bad("CONNECT needs host:port");
    req.tunnel = true;
    req.check_url = "https://" + std::string(target) + "/";
    return req;
  }
  constexpr std::string_view kHttp = "http://";
  if (target.size() <= kHttp.size() || base::ascii_lower(target.substr(0, kHttp.size())) != kHttp)
    return bad("Only http:// targets and CONNECT are proxied");
  const std::string_view rest = target.substr(kHttp.size());
  const auto path_at = rest.find_first_of("/?#");
  std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  req.check_url = std::string(kHttp) + std::string(rest);
  // The origin gets the path form, one request per connection, and none of the proxy's headers.
  req.upstream_head = fmt::format("{} {} {}\r\n", method, path, version);
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    std::string_view h = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
    if (h.empty()) continue;
    const auto colon = h.find(':');
    const std::string name = base::ascii_lower(h.substr(0, colon == std::string_view::npos ? h.size() : colon));
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "proxy-authorization")
      continue;
    req.upstream_head.append(h).append("\r\n");
  }
  req.upstream_head += "Connection: close\r\n\r\n";
  return req;
}

std::string unbracketed_address(const std::string& a) {
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') return a.substr(1, a.size() - 2);
  return a;
}

asio::awaitable<SocketPtr> proxy_connect(const web::SsrfTarget& target, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& text : target.addresses) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(unbracketed_address(text), ec);
    if (ec) continue;
    auto upstream = std::make_shared<tcp::socket>(ex);
    asio::steady_timer timer(ex, limit);
    timer.async_wait([upstream](boost::system::error_code e) {
      if (!e) close_quietly(*upstream);
    });
    auto [cec] = co_await upstream->async_connect(tcp::endpoint(ip, target.port), kTupled);
    timer.cancel();
    if (!cec) co_return upstream;
  }
  co_return nullptr;
}

asio::awaitable<void> proxy_serve(std::shared_ptr<GuardProxy::Shared> shared, SocketPtr client) {
  const GuardProxyOptions& opt = shared->options;
  auto ex = co_await asio::this_coro::executor;
  // One limit for the head to arrive and its target to be checked and reached.
  asio::steady_timer deadline(ex, opt.head_timeout);
  deadline.async_wait([client](boost::system::error_code e) {
    if (!e) close_quietly(*client);
  });
  std::string buf;
  std::size_t head_end = std::string::npos;
  std::vector<char> chunk(8 * 1024);
  while (head_end == std::string::npos) {
    auto [ec, n] = co_await client->async_read_some(asio::buffer(chunk), kTupled);
    if (ec) co_return;  // gone, or too slow
    const std::size_t scan_from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(chunk.data(), n);
    head_end = buf.find("\r\n\r\n", scan_from);
    if ((head_end == std::string::npos ? buf.size() : head_end + 4) > opt.max_head_bytes) {
      co_await proxy_answer(client, 431, "Request Header Fields Too Large", "Request head too large");
      co_return;
    }
  }
  auto req = parse_proxy_head(std::string_view(buf).substr(0, head_end + 2));
  if (!req) {
    co_await proxy_answer(client, req.error().first, "Bad Request", req.error().second);
    co_return;
  }
  auto check = [url = req->check_url, allowed = opt.allowed_hosts,
                resolver = opt.resolver ? opt.resolver : web::system_resolver()] {
    return web::vet_url(url, allowed, resolver);
  };
  auto vetted = co_await base::run_blocking(std::move(check));
  if (!vetted) {
    co_await proxy_answer(client, 502, "Bad Gateway", vetted.error().message);
    co_return;
  }
  if (!*vetted) {
    log()->info("Browser request blocked by SSRF guard url={}", req->check_url);
    co_await proxy_answer(client, 403, "Forbidden", vetted->error());
    co_return;
  }
  const web::SsrfTarget& target = **vetted;
  if (!target.parsed || target.addresses.empty()) {
    co_await proxy_answer(client, 502, "Bad Gateway", "Could not resolve host: " + target.host);
    co_return;
  }
  auto upstream = co_await proxy_connect(target, opt.connect_timeout);
  if (!upstream) {
    co_await proxy_answer(client, 502, "Bad Gateway", "Could not connect to " + target.host);
    co_return;
  }
  const std::string early = buf.substr(head_end + 4);  // bytes the client sent after the head
  std::string to_client, to_upstream;
  if (req->tunnel) {
    to_client = "HTTP/1.1 200 Connection Established\r\n\r\n";
    to_upstream = early;
  } else {
    to_upstream = req->upstream_head + early;
  }
  if (!to_client.empty()) {
    auto [ec, n] = co_await asio::async_write(*client, asio::buffer(to_client), kTupled);
    if (ec) co_return;
  }
  if (!to_upstream.empty()) {
    auto [ec, n] = co_await asio::async_write(*upstream, asio::buffer(to_upstream), kTupled);
    if (ec) co_return;
  }
  deadline.cancel();
  // Whatever the client sends from here goes to the vetted address only.
  asio::co_spawn(ex, proxy_pump(client, upstream, false), asio::detached);
  asio::co_spawn(ex, proxy_pump(upstream, client, !req->tunnel), asio::detached);
}

asio::awaitable<void> proxy_accept_loop(std::shared_ptr<GuardProxy::Shared> shared) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await shared->acceptor.async_accept(kTupled);
    if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: give the connections in flight a moment to end.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTupled);
      continue;
    }
    asio::co_spawn(ex, proxy_serve(shared, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

}  // namespace

std::expected<std::unique_ptr<GuardProxy>, std::string> GuardProxy::start(GuardProxyOptions options) {
  std::unique_ptr<GuardProxy> p(new GuardProxy());
  p->shared_ = std::make_shared<Shared>(p->ctx_, std::move(options));
  boost::system::error_code ec;
  auto& acc = p->shared_->acceptor;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  if (acc.open(ep.protocol(), ec); ec) return std::unexpected("Browser proxy: " + ec.message());
  if (acc.bind(ep, ec); ec) return std::unexpected("Browser proxy: " + ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected("Browser proxy: " + ec.message());
  p->port_ = acc.local_endpoint(ec).port();
  if (ec) return std::unexpected("Browser proxy: " + ec.message());
  asio::co_spawn(p->ctx_, proxy_accept_loop(p->shared_), asio::detached);
  p->thread_ = std::thread([ctx = &p->ctx_] {
    for (;;) {
      try {
        ctx->run();
        return;
      } catch (const std::exception& e) {
        log()->warn("Browser proxy task failed: {}", e.what());
      }
    }
  });
  return p;
}

GuardProxy::~GuardProxy() {
  // Stopping drops every connection in flight with the context's handlers.
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
  shared_.reset();
}

std::string GuardProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace kestovan::runtime::browser
