#pragma once
// The HTTP request and response as the middleware and the route handlers see them. The
// server (http_server.hpp) fills one Request per message it reads and writes the Response
// back; Beast stays inside the server's source.
//
// A request body is read on demand: a handler that needs it awaits `read_body` (or reads
// it piece by piece through `Request::body`), so a request refused by the middleware never
// has its body read, and a large upload can be streamed to disk.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::api {

// An IP address and port: a connection's peer, or the listener's own address.
struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  // "127.0.0.1:8080", "[::1]:8080".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Header fields in arrival (or insertion) order; names compare without regard to ASCII case.
class Headers {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or nothing.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string_view> all(std::string_view name) const;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one (at the first one's place, else at the end).
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  void reserve(std::size_t n) { entries_.reserve(n); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// Why a request body could not be read.
enum class BodyError : std::uint8_t {
  TooLarge,   // longer than the limit the reader asked for
  Malformed,  // the framing is broken (bad chunk, connection cut mid-body)
  TimedOut,   // the client stopped sending
};

// The body of one request, read from the connection as the handler asks for it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The declared length, when the client sent Content-Length.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The next piece, at most `max_bytes` long; an empty piece means the body has ended.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read_some(std::size_t max_bytes) = 0;
  // The rest of the body; TooLarge as soon as it is known to exceed `limit`.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit);
  virtual bool finished() const = 0;
};

// Whether a header value reads as text: visible ASCII, spaces and tabs only.
bool header_value_readable(std::string_view value);

// A body held in memory (tests, and requests built inside the process).
std::shared_ptr<RequestBody> make_string_body(std::string body);

struct Request {
  std::string method;  // as received ("GET", "POST", an extension method's own text)
  std::string target;  // path and query as received
  unsigned version = 11;
  Headers headers;
  std::optional<SocketAddress> peer;                        // the connection's peer; absent when built in-process
  std::optional<std::string> request_id;                    // set by the request-logging layer
  std::string route_pattern;                                // the matched route ("/api/agents/{id}"), set by the router
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, percent-decoded
  std::shared_ptr<RequestBody> body;

  // The target before any "?"; an empty path is "/".
  std::string_view path() const;
  // The text after the first "?", when there is one.
  std::optional<std::string_view> query() const;
  const std::string* param(std::string_view name) const;
  // The request id, or `fallback` when the logging layer did not run.
  std::string request_id_or(std::string_view fallback = "unknown") const;
};

// A body produced piece by piece (server-sent events and other long answers). The server
// sends each piece as it comes, chunked, and stops asking once the client has gone.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next piece; nothing when the body is complete.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// A connection handed over by a WebSocket (or other) upgrade; defined in upgrade.hpp.
struct UpgradedConnection;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<UpgradedConnection>)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is taken from the stream instead of `body`.
  std::shared_ptr<ResponseStream> stream;
  // The stream's exact length, when known in advance (a file): the body is then sent with
  // that Content-Length instead of chunked. A stream that ends short or runs long has the
  // connection closed, so the client sees a cut body rather than a wrong one.
  std::optional<std::uint64_t> stream_length;
  // When set, nothing is written: the connection is handed to the handler, which answers
  // the handshake itself.
  UpgradeHandler upgrade;
  // The answer to a HEAD request carries the headers (with the length `body` has) and no
  // body; the server decides that from the request's method.

  static Response empty(unsigned status);
  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// What the server calls for every request, and what each middleware layer wraps.
using Service = std::function<boost::asio::awaitable<Response>(Request&)>;

// The body limit of every route except the upload route.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// The whole body, or the framework's plain-text refusal: 413 beyond `limit`, 400 for a
// broken or stalled body.
boost::asio::awaitable<std::expected<std::string, Response>> read_body(Request& req,
                                                                       std::size_t limit = kDefaultBodyLimit);

}  // namespace kestovan::api
