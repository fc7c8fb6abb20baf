#include "support/http_server.hpp"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "kestovan/base/ascii.hpp"

namespace kestovan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::atomic<std::int64_t> g_serving_cpu_ns{0};

std::int64_t thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Adds the serving thread's CPU time since the last charge to the process-wide count.
class ServingCpuMeter {
 public:
  void charge() {
    const std::int64_t now = thread_cpu_ns();
    g_serving_cpu_ns.fetch_add(now - last_, std::memory_order_relaxed);
    last_ = now;
  }

 private:
  std::int64_t last_ = thread_cpu_ns();
};

struct Route {
  std::deque<ScriptedResponse> queue;
  RequestHandler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

ScriptedResponse ScriptedResponse::json(unsigned status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::text(unsigned status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::sse(std::vector<std::string> chunks) {
  ScriptedResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.chunks = std::move(chunks);
  return r;
}

std::vector<std::string> ScriptedResponse::split_bytes(std::string_view bytes, std::size_t chunk_bytes) {
  std::vector<std::string> out;
  if (chunk_bytes == 0) chunk_bytes = 1;
  for (std::size_t i = 0; i < bytes.size(); i += chunk_bytes) out.emplace_back(bytes.substr(i, chunk_bytes));
  return out;
}

struct HttpTestServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::ip::address address;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Route> routes;
  RequestHandler fallback;
  std::vector<RecordedRequest> recorded;
  bool stopping = false;

  std::thread accept_thread;
  // Guards `conn_threads` and the open/closed state of every connection's socket: a serving
  // thread closes its own socket under it, and the destructor shuts down only sockets still
  // open, so it never touches a descriptor number the system may have handed out again.
  std::mutex conn_mu;
  std::list<std::thread> conn_threads;
  struct Connection {
    std::shared_ptr<tcp::socket> socket;
    bool closed = false;
  };
  std::list<Connection> connections;

  // Sleeps unless the server stops first; false when it is stopping.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Waits for the hold to be released; false when the server stops first.
  bool wait_hold(const std::shared_future<void>& hold) {
    if (!hold.valid()) return true;
    while (hold.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (is_stopping()) return false;
    return true;
  }

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  ScriptedResponse pick(const RecordedRequest& req) {
    RequestHandler handler;
    {
      std::lock_guard lock(mu);
      Route* route = nullptr;
      auto exact = routes.find({req.method, req.path});
      if (exact != routes.end()) {
        route = &exact->second;
      } else {
        std::size_t best = 0;
        for (auto& [key, r] : routes) {
          const auto& [method, pattern] = key;
          if (method != req.method || pattern.empty() || pattern.back() != '*') continue;
          std::string_view prefix(pattern.data(), pattern.size() - 1);
          if (req.path.starts_with(prefix) && prefix.size() + 1 > best) {
            best = prefix.size() + 1;
            route = &r;
          }
        }
      }
      if (route != nullptr) {
        if (route->handler) {
          handler = route->handler;
        } else if (!route->queue.empty()) {
          if (route->queue.size() > 1) {
            ScriptedResponse r = std::move(route->queue.front());
            route->queue.pop_front();
            return r;
          }
          return route->queue.front();
        }
      }
      if (!handler) handler = fallback;
    }
    if (handler) return handler(req);
    return ScriptedResponse::text(404, "no scripted response for " + req.method + " " + req.path);
  }

  static std::string reason(unsigned status) {
    auto text = http::obsolete_reason(http::int_to_status(status));
    return text.empty() ? std::string("Status") : std::string(text);
  }

  // Writes the answer; returns false when the connection must be closed afterwards.
  bool respond(tcp::socket& sock, const ScriptedResponse& r, bool keep_alive) {
    boost::system::error_code ec;
    if (!wait_hold(r.hold) || !pause(r.delay_before_head)) return false;
    bool close_after = !keep_alive || r.cut_off;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    const bool chunked = !r.chunks.empty();
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    if (!chunked) {
      head += r.body;
      asio::write(sock, asio::buffer(head), ec);
      return !ec && !close_after;
    }
    asio::write(sock, asio::buffer(head), ec);
    if (ec) return false;
    bool first = true;
    for (const auto& chunk : r.chunks) {
      if (chunk.empty()) continue;
      if (!first && !pause(r.delay_between_chunks)) return false;
      first = false;
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      std::string frame(size, static_cast<std::size_t>(n));
      frame += chunk;
      frame += "\r\n";
      asio::write(sock, asio::buffer(frame), ec);
      if (ec) return false;
    }
    if (r.cut_off) return false;
    asio::write(sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    return !ec && !close_after;
  }

  void serve(Connection& conn) {
    tcp::socket* sock = conn.socket.get();
    beast::flat_buffer buffer;
    ServingCpuMeter meter;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024u * 1024u);
      parser.header_limit(1024u * 1024u);
      boost::system::error_code ec;
      http::read_header(*sock, buffer, parser, ec);
      if (ec) break;
      // Clients sending large bodies wait for this before the body (curl does, for a second).
      if (auto expect = parser.get().find(http::field::expect);
          expect != parser.get().end() && base::ascii_iequals(expect->value(), "100-continue")) {
        asio::write(*sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) break;
      }
      if (!parser.is_done()) http::read(*sock, buffer, parser, ec);
      if (ec) break;
      auto& msg = parser.get();
      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& field : msg)
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      req.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      {
        std::lock_guard lock(mu);
        recorded.push_back(req);
      }
      cv.notify_all();
      ScriptedResponse r = pick(req);
      // Charged before the answer goes out too: the client may be done before the write returns.
      meter.charge();
      if (r.drop_connection) break;
      const bool more = respond(*sock, r, keep_alive);
      meter.charge();
      if (!more) break;
    }
    meter.charge();
    std::lock_guard lock(conn_mu);
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
    conn.closed = true;
  }

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      if (is_stopping()) {
        sock->close(ec);
        return;
      }
      if (ec) continue;
      sock->set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(conn_mu);
      Connection& conn = connections.emplace_back(Connection{std::move(sock)});
      conn_threads.emplace_back([this, &conn] { serve(conn); });
    }
  }
};

std::chrono::nanoseconds HttpTestServer::serving_cpu_time() {
  return std::chrono::nanoseconds(g_serving_cpu_ns.load(std::memory_order_relaxed));
}

HttpTestServer::HttpTestServer() : HttpTestServer("127.0.0.1") {}

HttpTestServer::HttpTestServer(const std::string& bind_address) : impl_(std::make_unique<Impl>()) {
  impl_->address = asio::ip::make_address(bind_address);
  tcp::endpoint ep(impl_->address, 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Wake the blocking accept with a connection of our own.
  {
    asio::io_context wake_ctx;
    tcp::socket wake(wake_ctx);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(impl_->address, impl_->port), ec);
    wake.close(ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    // Ends the blocking reads of connections still open; their threads then close them.
    std::lock_guard lock(impl_->conn_mu);
    for (auto& c : impl_->connections)
      if (!c.closed) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
  }
  for (auto& t : impl_->conn_threads)
    if (t.joinable()) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::base_url() const {
  auto host = impl_->address.to_string();
  if (impl_->address.is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port);
}

void HttpTestServer::enqueue(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  route.handler = nullptr;
  route.queue.push_back(std::move(response));
}

void HttpTestServer::replace(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  route.handler = nullptr;
  route.queue.clear();
  route.queue.push_back(std::move(response));
}

void HttpTestServer::handle(std::string method, std::string path, RequestHandler handler) {
  std::lock_guard lock(impl_->mu);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  route.queue.clear();
  route.handler = std::move(handler);
}

void HttpTestServer::set_fallback(RequestHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> HttpTestServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

bool HttpTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace kestovan::test
