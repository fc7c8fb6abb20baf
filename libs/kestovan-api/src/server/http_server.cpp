#include "kestovan/api/server/http_server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "api_log.hpp"
#include "kestovan/api/routes/env.hpp"
#include "kestovan/api/server/upgrade.hpp"
#include "kestovan/base/ascii.hpp"

namespace kestovan::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDisplacedCloseWait = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// Where a connection stands; only one that waits for a request may give up its place.
enum class Phase : int { Idle, Header, Busy };

// The connection's state; a body handed to a handler reads through it for as long as its
// message is the current one. The socket is used by the connection's coroutine only, one
// operation at a time, so no strand is needed. Other threads (the server's sweeper and
// stop) only interrupt it: shutdown(2) on the descriptor, under a lock that closing takes
// too, so the descriptor is never one that was closed and reused.
//
// Time limits are deadlines that the once-a-second sweeper checks: arming one costs a clock
// reading, where a timer per read and write would cost system calls on every request.
struct Connection {
  Connection(tcp::socket s, const ServerOptions& o)
      : stream(std::move(s)), fd(stream.socket().native_handle()), opts(o) {}

  beast::tcp_stream stream;
  const int fd;
  std::atomic<std::int64_t> deadline{kNoDeadline};
  // How a missed deadline interrupts: a late read stops reading (an answer can still go
  // out), a late write stops both.
  std::atomic<int> deadline_how{SHUT_RD};
  std::atomic<bool> timed_out{false};
  std::atomic<int> phase{static_cast<int>(Phase::Idle)};
  std::atomic<std::int64_t> waiting_since{now_ns()};  // when the wait for the current request began
  std::mutex fd_mutex;
  bool fd_gone = false;  // closed, or handed to an upgrade handler
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::uint64_t serial = 0;
  bool continue_pending = false;  // "Expect: 100-continue" not answered yet
  bool body_broken = false;
  ServerOptions opts;

  void arm_read(std::chrono::seconds limit) { arm(limit, SHUT_RD); }
  void arm_write(std::chrono::seconds limit) { arm(limit, SHUT_RDWR); }
  void arm(std::chrono::seconds limit, int how) {
    deadline_how.store(how, std::memory_order_relaxed);
    deadline.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(),
                   std::memory_order_relaxed);
  }
  void disarm() { deadline.store(kNoDeadline, std::memory_order_relaxed); }
  void enter_phase(Phase p) { phase.store(static_cast<int>(p), std::memory_order_relaxed); }
  bool waiting() const { return phase.load(std::memory_order_relaxed) != static_cast<int>(Phase::Busy); }

  // Any thread: the pending and every later operation on the socket fail.
  void interrupt(int how = SHUT_RDWR) {
    std::lock_guard lock(fd_mutex);
    if (!fd_gone) ::shutdown(fd, how);
  }
  // The connection's coroutine only.
  void close() {
    std::lock_guard lock(fd_mutex);
    if (fd_gone) return;
    fd_gone = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
  tcp::socket release() {
    std::lock_guard lock(fd_mutex);
    fd_gone = true;
    return stream.release_socket();
  }
};

class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(std::shared_ptr<Connection> conn, std::uint64_t serial, std::optional<std::uint64_t> length)
      : conn_(std::move(conn)), serial_(serial), length_(length) {}

  std::optional<std::uint64_t> content_length() const override { return length_; }

  bool finished() const override {
    return conn_->serial != serial_ || !conn_->parser || conn_->parser->is_done() || conn_->body_broken;
  }

  asio::awaitable<std::expected<std::string, BodyError>> read_some(std::size_t max_bytes) override {
    Connection& c = *conn_;
    if (c.serial != serial_ || !c.parser || c.body_broken) co_return std::unexpected(BodyError::Malformed);
    auto& p = *c.parser;
    if (p.is_done()) co_return std::string();
    if (c.continue_pending) {
      c.continue_pending = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c.arm_write(c.opts.write_timeout);
      auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kTuple);
      if (ec) {
        c.body_broken = true;
        co_return std::unexpected(BodyError::Malformed);
      }
    }
    // A buffer of the piece asked for, or of what the body has left when that is less: most
    // bodies are a few bytes, read through pieces of many kilobytes.
    std::size_t want = max_bytes == 0 ? 1 : max_bytes;
    if (auto left = p.content_length_remaining(); left && *left > 0 && *left < want)
      want = static_cast<std::size_t>(*left);
    std::string out(want, '\0');
    for (;;) {
      p.get().body().data = out.data();
      p.get().body().size = out.size();
      c.arm_read(c.opts.read_timeout);
      auto [ec, n] = co_await http::async_read(c.stream, c.buffer, p, kTuple);
      c.disarm();
      std::size_t got = out.size() - p.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        c.body_broken = true;
        co_return std::unexpected(c.timed_out.load() ? BodyError::TimedOut : BodyError::Malformed);
      }
      if (got > 0 || p.is_done()) {
        out.resize(got);
        co_return out;
      }
    }
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::uint64_t serial_;
  std::optional<std::uint64_t> length_;
};

bool header_text_ok(std::string_view s) {
  // Eight bytes at a time: a word holds a zero byte exactly when (w - 0x01..) & ~w & 0x80..
  // is non-zero, and a CR or LF turns into a zero byte under the matching xor.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (has_zero(w) || has_zero(w ^ (kOnes * '\r')) || has_zero(w ^ (kOnes * '\n'))) return false;
  }
  for (; i < s.size(); ++i)
    if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return false;
  return true;
}

// Fields the server writes itself; a handler's copies would contradict the framing.
bool framing_field(std::string_view name) {
  return base::ascii_iequals(name, "content-length") || base::ascii_iequals(name, "transfer-encoding") ||
         base::ascii_iequals(name, "connection");
}

// The status line and header block of an answer. `length` is the body's length, or none
// for a chunked body. Written by hand: the answer's fields go straight into one buffer.
std::string response_head(const Response& res, unsigned version, bool keep_alive, std::optional<std::size_t> length) {
  std::string out;
  out.reserve(512);
  auto reason = http::obsolete_reason(http::int_to_status(res.status));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char status[8];
  auto [status_end, status_ec] = std::to_chars(std::begin(status), std::end(status), res.status);
  out.append(status, status_end);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& h : res.headers.entries()) {
    if (framing_field(h.name)) continue;
    if (h.name.empty() || !header_text_ok(h.name) || !header_text_ok(h.value)) {
      api_log()->warn("Dropped a response header with a line break or NUL in it");
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!length)
    out += "Transfer-Encoding: chunked\r\n";
  else if (!bodiless) {
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), *length);
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// A stream of known length goes out as a plain sized body, piece by piece.
asio::awaitable<bool> write_sized_stream(Connection& c, Response& res, unsigned version, bool keep_alive, bool head) {
  const std::uint64_t length = *res.stream_length;
  std::string head_text = response_head(res, version, keep_alive, static_cast<std::size_t>(length));
  c.arm_write(c.opts.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(head_text), kTuple);
  if (ec) co_return false;
  if (head) co_return true;
  std::uint64_t sent = 0;
  for (;;) {
    c.disarm();
    auto piece = co_await res.stream->next();
    if (!piece) break;
    if (piece->empty()) continue;
    if (piece->size() > length - sent) co_return false;
    c.arm_write(c.opts.write_timeout);
    auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(*piece), kTuple);
    if (wec) co_return false;
    sent += piece->size();
  }
  co_return sent == length;
}

asio::awaitable<bool> write_response(Connection& c, Response& res, unsigned version, bool keep_alive, bool head) {
  if (res.stream && res.stream_length) co_return co_await write_sized_stream(c, res, version, keep_alive, head);
  if (res.stream) {
    std::string head_text = response_head(res, version, keep_alive, std::nullopt);
    c.arm_write(c.opts.write_timeout);
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(head_text), kTuple);
    if (ec) co_return false;
    if (head) co_return true;
    for (;;) {
      c.disarm();
      auto piece = co_await res.stream->next();
      if (!piece) break;
      if (piece->empty()) continue;
      c.arm_write(c.opts.write_timeout);
      auto [wec, wn] = co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(*piece)), kTuple);
      if (wec) co_return false;
    }
    c.arm_write(c.opts.write_timeout);
    auto [lec, ln] = co_await asio::async_write(c.stream, http::make_chunk_last(), kTuple);
    co_return !lec;
  }
  const bool bodiless = head || res.status < 200 || res.status == 204 || res.status == 304;
  std::string head_text = response_head(res, version, keep_alive, res.body.size());
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_text),
                                               bodiless ? asio::const_buffer() : asio::buffer(res.body)};
  c.arm_write(c.opts.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, kTuple);
  co_return !ec;
}

asio::awaitable<bool> write_simple(Connection& c, unsigned status, std::string_view text) {
  Response r = Response::text(status, std::string(text));
  co_return co_await write_response(c, r, 11, false, false);
}

// After answering a request whose body was left unread, the client may still be sending
// it. Closing over unread bytes resets the connection, and a client that writes its whole
// body before it reads would lose the answer; so this reads and drops for as long as the
// client goes on sending, up to more than the largest body any route takes, with pauses of
// at most 2 seconds and 30 seconds in all.
asio::awaitable<void> linger_close(Connection& c) {
  constexpr std::size_t kLingerBytes = 160 * 1024 * 1024;
  constexpr auto kLingerTime = std::chrono::seconds(30);
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> sink;
  std::size_t dropped = 0;
  const auto until = Clock::now() + kLingerTime;
  while (dropped < kLingerBytes && Clock::now() < until) {
    c.arm_read(std::chrono::seconds(2));
    auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    dropped += n;
  }
  c.close();
}

// The answer to a connection beyond the bound when none can make room: written without
// waiting (it fits any socket buffer), then the connection is closed.
void refuse_busy(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "27\r\nRetry-After: 1\r\nConnection: close\r\n\r\nToo many open connections.\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kBusy), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

std::optional<std::uint64_t> env_count(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view text(raw);
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::uint64_t open_file_soft_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::uint64_t>::max();
  return lim.rlim_cur;
}

// Skips what the handler left unread, when little enough is left to keep the connection.
asio::awaitable<bool> drain(const std::shared_ptr<Connection>& c, ConnectionBody& body) {
  if (auto len = body.content_length(); len && *len > c->opts.drain_limit) co_return false;
  std::size_t skipped = 0;
  while (!body.finished()) {
    auto piece = co_await body.read_some(16 * 1024);
    if (!piece) co_return false;
    skipped += piece->size();
    if (skipped > c->opts.drain_limit) co_return false;
  }
  co_return true;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor e, ServerOptions o, std::vector<asio::any_io_executor> ce)
      : ex(e),
        conn_execs(std::move(ce)),
        strand(asio::make_strand(e)),
        acceptor(strand),
        sweeper(strand),
        departed(strand),
        opts(o) {
    if (conn_execs.empty()) conn_execs.push_back(ex);
  }

  asio::any_io_executor ex;
  std::vector<asio::any_io_executor> conn_execs;
  std::size_t next_exec = 0;  // the accept loop's alone
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer sweeper;
  asio::steady_timer departed;  // woken on the strand once no displaced connection is left open
  ServerOptions opts;
  Service service;
  SocketAddress bound;

  mutable std::mutex mu;
  // A connection may be gone before its entry is removed: entries hold it weakly.
  struct Slot {
    std::weak_ptr<Connection> conn;
    bool evicted = false;
  };
  std::unordered_map<Connection*, Slot> conns;
  std::size_t upgraded = 0;  // handed to an upgrade handler that still runs
  std::size_t evicting = 0;  // told to close, not gone yet
  bool stopped = false;

  enum class Admission { Admitted, Refused, Stopped };

  // Registers a connection, making room at the bound by closing the connection that has
  // waited longest for a request.
  Admission enter(const std::shared_ptr<Connection>& c) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mu);
      if (stopped) return Admission::Stopped;
      if (conns.size() + upgraded - evicting >= opts.max_connections) {
        std::int64_t oldest = kNoDeadline;
        Slot* chosen = nullptr;
        for (auto& [raw, slot] : conns) {
          if (slot.evicted) continue;
          auto held = slot.conn.lock();
          if (!held || !held->waiting()) continue;
          if (auto since = held->waiting_since.load(std::memory_order_relaxed); since < oldest) {
            oldest = since;
            victim = std::move(held);
            chosen = &slot;
          }
        }
        if (!victim) return Admission::Refused;
        chosen->evicted = true;
        ++evicting;
      }
      conns.emplace(c.get(), Slot{c, false});
    }
    if (victim) victim->interrupt();
    return Admission::Admitted;
  }
  void erase_locked(Connection* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    if (it->second.evicted && --evicting == 0) {
      asio::post(strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->departed.cancel();
      });
    }
    conns.erase(it);
  }
  std::size_t evicting_now() {
    std::lock_guard lock(mu);
    return evicting;
  }
  void leave(Connection* c) {
    std::lock_guard lock(mu);
    erase_locked(c);
  }
  // The connection's place passes to its upgrade handler until that returns.
  void upgrade(Connection* c) {
    std::lock_guard lock(mu);
    erase_locked(c);
    ++upgraded;
  }
  void upgrade_done() {
    std::lock_guard lock(mu);
    --upgraded;
  }

  std::atomic<bool> busy_logged{false};

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> sweep_loop();
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> c, SocketAddress peer);
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(conn_execs[next_exec++ % conn_execs.size()], kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors or a connection reset before accept: wait a moment and go on.
      api_log()->warn("Accepting a connection failed error={}", ec.message());
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code opt_ec;
    auto remote = socket.remote_endpoint(opt_ec);
    if (opt_ec) continue;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto conn = std::make_shared<Connection>(std::move(socket), opts);
    auto admitted = enter(conn);
    if (admitted == Admission::Refused) {
      refuse_busy(conn->stream.socket());
      if (!busy_logged.exchange(true))
        api_log()->warn("Connection bound reached, refusing connections max_connections={}", opts.max_connections);
      continue;
    }
    if (admitted == Admission::Stopped) {
      conn->close();
      break;
    }
    // The newcomer is served, and the next one accepted, once the connections it displaced
    // have closed: however fast they arrive, open descriptors stay within the bound. One that
    // is slow to go (a request already running) holds the accepts back a second at most.
    const auto give_up = std::chrono::steady_clock::now() + kDisplacedCloseWait;
    while (evicting_now() > 0 && acceptor.is_open() && std::chrono::steady_clock::now() < give_up) {
      departed.expires_at(give_up);
      co_await departed.async_wait(kTuple);
    }
    if (!acceptor.is_open()) {
      conn->close();
      leave(conn.get());
      break;
    }
    auto exec = conn->stream.get_executor();
    asio::co_spawn(exec, run_connection(conn, SocketAddress{remote.address(), remote.port()}),
                   [self, raw = conn.get()](std::exception_ptr e) {
                     self->leave(raw);
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& err) {
                         api_log()->error("Connection task failed error={}", err.what());
                       } catch (...) {
                         api_log()->error("Connection task failed");
                       }
                     }
                   });
  }
}

// Once a second: connections past their deadline are interrupted.
asio::awaitable<void> HttpServer::Impl::sweep_loop() {
  auto self = shared_from_this();
  for (;;) {
    sweeper.expires_after(std::chrono::seconds(1));
    co_await sweeper.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled by stop()
    std::vector<std::shared_ptr<Connection>> late;
    {
      std::lock_guard lock(mu);
      if (stopped) break;
      auto now = now_ns();
      for (auto& [raw, slot] : conns)
        if (auto c = slot.conn.lock(); c && now >= c->deadline.load(std::memory_order_relaxed))
          late.push_back(std::move(c));
    }
    for (auto& c : late) {
      c->timed_out = true;
      c->interrupt(c->deadline_how.load(std::memory_order_relaxed));
    }
  }
}

asio::awaitable<void> HttpServer::Impl::run_connection(std::shared_ptr<Connection> c, SocketAddress peer) {
  for (;;) {
    c->parser.emplace();
    ++c->serial;
    c->continue_pending = false;
    c->body_broken = false;
    auto& p = *c->parser;
    p.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    p.body_limit(boost::none);  // each reader applies its own limit

    // Waiting for a request: the idle limit runs until its first byte, the header limit
    // from there to the header's end.
    c->waiting_since.store(now_ns(), std::memory_order_relaxed);
    c->enter_phase(Phase::Idle);
    if (c->buffer.size() == 0) {
      c->arm_read(opts.idle_timeout);
      auto [iec, got] = co_await c->stream.async_read_some(c->buffer.prepare(8 * 1024), kTuple);
      c->disarm();
      if (iec) break;
      c->buffer.commit(got);
    }
    c->enter_phase(Phase::Header);
    c->arm_read(opts.header_timeout);
    auto [ec, n] = co_await http::async_read_header(c->stream, c->buffer, p, kTuple);
    c->disarm();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write_simple(*c, 431, "Request header fields too large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await write_simple(*c, 400, "Bad request");
      }
      break;
    }

    c->enter_phase(Phase::Busy);
    const auto& h = p.get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    req.version = h.version();
    req.headers.reserve(16);
    for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer;
    std::optional<std::uint64_t> length;
    if (auto cl = p.content_length()) length = *cl;
    auto body = std::make_shared<ConnectionBody>(c, c->serial, length);
    req.body = body;
    bool keep_alive = h.keep_alive();
    const unsigned version = h.version();
    c->continue_pending = !p.is_done() && base::ascii_iequals(h[http::field::expect], "100-continue");
    const bool head = req.method == "HEAD";

    Response res;
    try {
      res = co_await service(req);
    } catch (const std::exception& e) {
      api_log()->error("Request handler failed error={}", e.what());
      res = Response::text(500, "Internal Server Error");
    }

    if (res.upgrade) {
      upgrade(c.get());
      struct Release {
        Impl* impl;
        ~Release() { impl->upgrade_done(); }
      } release{this};
      req.body.reset();
      auto up = std::make_shared<UpgradedConnection>(
          UpgradedConnection{c->release(), std::move(req), beast::buffers_to_string(c->buffer.data())});
      c->parser.reset();
      try {
        co_await res.upgrade(std::move(up));
      } catch (const std::exception& e) {
        api_log()->error("Upgrade handler failed error={}", e.what());
      }
      co_return;
    }

    if (!p.is_done()) {
      // A client still waiting for "100 Continue" has not sent its body: closing is the
      // only way to stay in step with it.
      if (c->continue_pending || c->body_broken)
        keep_alive = false;
      else if (keep_alive)
        keep_alive = co_await drain(c, *body);
    }
    if (c->body_broken) keep_alive = false;

    bool written = co_await write_response(*c, res, version, keep_alive, head);
    if (written && !keep_alive && !p.is_done()) {
      co_await linger_close(*c);
      co_return;
    }
    if (!written || !keep_alive) break;
  }
  c->close();
}

std::expected<std::shared_ptr<HttpServer>, std::error_code> HttpServer::bind(
    asio::any_io_executor ex, const SocketAddress& address, ServerOptions options,
    std::vector<asio::any_io_executor> connection_executors) {
  auto impl = std::make_shared<Impl>(ex, options, std::move(connection_executors));
  tcp::endpoint ep(address.ip, address.port);
  beast::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  impl->bound = SocketAddress{local.address(), local.port()};
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { stop(); }

SocketAddress HttpServer::local_address() const { return impl_->bound; }

void HttpServer::start(Service service) {
  impl_->service = std::move(service);
  asio::co_spawn(impl_->strand, impl_->accept_loop(), asio::detached);
  asio::co_spawn(impl_->strand, impl_->sweep_loop(), asio::detached);
}

void HttpServer::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& [raw, slot] : impl_->conns)
      if (auto c = slot.conn.lock()) open.push_back(std::move(c));
  }
  asio::post(impl_->strand, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->sweeper.cancel();
    impl->departed.cancel();
  });
  for (auto& c : open) c->interrupt();
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

std::size_t HttpServer::upgraded_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgraded;
}

ServerOptions ServerOptions::from_env() {
  ServerOptions o;
  if (auto n = env_count("KESTOVAN_API_MAX_CONNECTIONS")) o.max_connections = static_cast<std::size_t>(*n);
  o.idle_timeout = env_duration_secs("KESTOVAN_API_IDLE_TIMEOUT_SEC", o.idle_timeout);
  o.header_timeout = env_duration_secs("KESTOVAN_API_HEADER_TIMEOUT_SEC", o.header_timeout);
  // Half the descriptors stay for the database, provider connections, tools and logs.
  const std::uint64_t cap = std::max<std::uint64_t>(16, open_file_soft_limit() / 2);
  if (o.max_connections > cap) o.max_connections = static_cast<std::size_t>(cap);
  return o;
}

std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return open_file_soft_limit();
  rlim_t target = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY) target = std::min(target, lim.rlim_max);
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return open_file_soft_limit();
  lim.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  return open_file_soft_limit();
}

}  // namespace kestovan::api
