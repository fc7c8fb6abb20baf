#include "support/http_server.hpp"

#include <openssl/sha.h>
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
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"

namespace kestovan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::atomic<std::int64_t> g_serving_cpu_ns{0};

// The most Beast asks the socket for in one read.
constexpr std::size_t kReadChunk = 64 * 1024;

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

// Reads exactly `n` bytes; false at end of stream or on error.
bool recv_exact(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string websocket_accept_key(std::string_view key) {
  std::string material(key);
  material += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool header_has_token(const RecordedRequest& req, std::string_view name, std::string_view token) {
  auto value = req.header(name);
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (base::ascii_iequals(base::ascii_trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

struct WsTestConnection::State {
  RecordedRequest upgrade;
  std::shared_ptr<tcp::socket> socket;
  std::mutex write_mu;  // one frame at a time; also guards `ended` against the final close
  bool ended = false;
  bool close_sent = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<WsFrame> frames;
  bool closed = false;
  std::optional<std::uint16_t> close_code;
  std::size_t pings = 0;

  bool write_frame(unsigned opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
      frame += static_cast<char>(126);
      frame += static_cast<char>((payload.size() >> 8) & 0xFF);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(127);
      for (int i = 7; i >= 0; --i)
        frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    frame += payload;
    std::lock_guard lock(write_mu);
    if (ended) return false;
    if (opcode == 0x8) {
      if (close_sent) return true;
      close_sent = true;
    }
    std::size_t sent = 0;
    while (sent < frame.size()) {
      ssize_t r = ::send(socket->native_handle(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      sent += static_cast<std::size_t>(r);
    }
    return true;
  }

  void shutdown_now() {
    std::lock_guard lock(write_mu);
    if (!ended) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }

  void mark_closed() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

const RecordedRequest& WsTestConnection::upgrade() const { return state_->upgrade; }
bool WsTestConnection::send_text(std::string_view text) { return state_->write_frame(0x1, text); }
bool WsTestConnection::send_binary(std::string_view bytes) { return state_->write_frame(0x2, bytes); }
bool WsTestConnection::send_ping(std::string_view payload) { return state_->write_frame(0x9, payload.substr(0, 125)); }
bool WsTestConnection::send_pong(std::string_view payload) { return state_->write_frame(0xA, payload.substr(0, 125)); }

void WsTestConnection::close(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, 123);
  if (!state_->write_frame(0x8, payload)) state_->shutdown_now();
}

void WsTestConnection::drop() { state_->shutdown_now(); }

std::vector<WsFrame> WsTestConnection::received() const {
  std::lock_guard lock(state_->mu);
  return state_->frames;
}

bool WsTestConnection::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->frames.size() >= n; });
}

bool WsTestConnection::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool WsTestConnection::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

std::optional<std::uint16_t> WsTestConnection::close_code() const {
  std::lock_guard lock(state_->mu);
  return state_->close_code;
}

std::size_t WsTestConnection::pings_received() const {
  std::lock_guard lock(state_->mu);
  return state_->pings;
}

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
  std::map<std::string, WebSocketRoute> ws_routes;
  std::vector<std::shared_ptr<WsTestConnection>> ws_sessions;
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

  std::optional<WebSocketRoute> ws_route_for(const RecordedRequest& req) {
    if (!base::ascii_iequals(req.header("Upgrade").value_or(""), "websocket")) return std::nullopt;
    if (!header_has_token(req, "Connection", "upgrade")) return std::nullopt;
    std::lock_guard lock(mu);
    if (auto exact = ws_routes.find(req.path); exact != ws_routes.end()) return exact->second;
    const WebSocketRoute* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [pattern, route] : ws_routes) {
      if (pattern.empty() || pattern.back() != '*') continue;
      std::string_view prefix(pattern.data(), pattern.size() - 1);
      if (req.path.starts_with(prefix) && prefix.size() + 1 > best_len) {
        best_len = prefix.size() + 1;
        best = &route;
      }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  }

  // Runs one WebSocket session on this connection's thread until either side closes it.
  void serve_websocket(Connection& conn, const RecordedRequest& req, const WebSocketRoute& route) {
    auto state = std::make_shared<WsTestConnection::State>();
    state->upgrade = req;
    state->socket = conn.socket;
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept_key(req.header("Sec-WebSocket-Key").value_or("")) + "\r\n";
    for (const auto& [k, v] : route.response_headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    asio::write(*conn.socket, asio::buffer(head), ec);
    auto session = std::make_shared<WsTestConnection>(state);
    {
      std::lock_guard lock(mu);
      ws_sessions.push_back(session);
    }
    cv.notify_all();
    if (!ec && route.on_open) route.on_open(*session);
    const int fd = conn.socket->native_handle();
    std::string message;
    unsigned message_opcode = 0;
    std::string bytes;
    while (!ec) {
      if (!recv_exact(fd, bytes, 2)) break;
      const auto b0 = static_cast<unsigned char>(bytes[0]);
      const auto b1 = static_cast<unsigned char>(bytes[1]);
      const bool fin = (b0 & 0x80) != 0;
      const unsigned opcode = b0 & 0x0F;
      const bool masked = (b1 & 0x80) != 0;
      std::uint64_t len = b1 & 0x7F;
      if (len == 126 || len == 127) {
        const std::size_t width = len == 126 ? 2 : 8;
        if (!recv_exact(fd, bytes, width)) break;
        len = 0;
        for (char c : bytes) len = (len << 8) | static_cast<unsigned char>(c);
      }
      if (len > 64u * 1024u * 1024u) break;
      std::string mask;
      if (masked && !recv_exact(fd, mask, 4)) break;
      std::string payload;
      if (!recv_exact(fd, payload, static_cast<std::size_t>(len))) break;
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      if (opcode == 0x8) {
        {
          std::lock_guard lock(state->mu);
          if (payload.size() >= 2)
            state->close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                           static_cast<unsigned char>(payload[1]));
        }
        state->write_frame(0x8, payload.substr(0, 2));
        break;
      }
      if (opcode == 0x9) {
        {
          std::lock_guard lock(state->mu);
          ++state->pings;
        }
        state->write_frame(0xA, payload);
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode == 0x1 || opcode == 0x2) {
        message_opcode = opcode;
        message = std::move(payload);
      } else if (opcode == 0x0) {
        message += payload;
      } else {
        break;
      }
      if (!fin) continue;
      WsFrame frame{message_opcode == 0x2, std::move(message)};
      message.clear();
      {
        std::lock_guard lock(state->mu);
        state->frames.push_back(frame);
      }
      state->cv.notify_all();
      if (route.on_frame) route.on_frame(*session, frame);
    }
    {
      std::lock_guard lock(state->write_mu);
      state->ended = true;
    }
    state->mark_closed();
  }

  void serve(Connection& conn) {
    tcp::socket* sock = conn.socket.get();
    beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for, at least 512 bytes; a buffer left at
    // that size would take a model request of a hundred kilobytes in hundreds of reads.
    buffer.reserve(kReadChunk);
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
      if (auto ws = ws_route_for(req)) {
        serve_websocket(conn, req, *ws);
        break;
      }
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

void HttpTestServer::on_websocket(std::string path, WebSocketRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes[std::move(path)] = std::move(route);
}

std::vector<std::shared_ptr<WsTestConnection>> HttpTestServer::websockets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_sessions;
}

bool HttpTestServer::wait_for_websockets(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ws_sessions.size() >= n; });
}

std::string HttpTestServer::ws_url() const { return "ws" + base_url().substr(4); }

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
