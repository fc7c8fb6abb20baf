// A real HTTP/1.1 server on the loopback interface for tests.
//
// Tests script the answers per method and path (one after the other; the last one repeats),
// including chunked bodies sent piece by piece, delays and streams cut off in the middle, and
// inspect every request the server received afterwards. Boost.Beast stays in the .cpp file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string query;   // text after "?", empty when none
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // Header lookup ignoring letter case of the name; nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// One scripted answer.
struct ScriptedResponse {
  unsigned status = 200;
  HeaderList headers;  // sent as given; Content-Length / Transfer-Encoding are added by the server
  // Whole body, sent with Content-Length, unless `chunks` is non-empty.
  std::string body;
  // When non-empty the body is sent with Transfer-Encoding: chunked, one HTTP chunk per entry,
  // each written and flushed separately.
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_between_chunks{0};
  // When valid, the answer waits for it (or the server's stop) before its head: a test holds
  // a call open for as long as it needs, whatever the machine's load.
  std::shared_future<void> hold;
  // Close the connection after the chunks without the terminating zero-length chunk: the client
  // sees a body that breaks off (a transport failure while reading).
  bool cut_off = false;
  // Close the connection right after reading the request, sending nothing at all.
  bool drop_connection = false;

  static ScriptedResponse json(unsigned status, std::string body);
  static ScriptedResponse text(unsigned status, std::string body, std::string content_type = "text/plain");
  // A server-sent-event answer (status 200, text/event-stream) sent as the given chunks.
  static ScriptedResponse sse(std::vector<std::string> chunks);
  // Splits `bytes` into chunks of at most `chunk_bytes` bytes (cutting anywhere, also inside a
  // UTF-8 character) for a streamed answer.
  static std::vector<std::string> split_bytes(std::string_view bytes, std::size_t chunk_bytes);
};

using RequestHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

// One data message of a WebSocket session (fragments already joined).
struct WsFrame {
  bool binary = false;
  std::string data;
};

// One WebSocket session the server accepted. Sends may come from any thread; the session's
// own serving thread reads the client's frames, answers its pings and runs the route's
// callbacks. Every call stays safe after the session or the server has ended.
class WsTestConnection {
 public:
  // The upgrade request as received (path, query, headers such as Authorization).
  const RecordedRequest& upgrade() const;
  // False once the session has ended.
  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  bool send_ping(std::string_view payload = {});
  // An unasked-for pong (a heartbeat some platforms send).
  bool send_pong(std::string_view payload = {});
  // Sends a close frame; the connection ends when the client answers it (or at once on error).
  void close(std::uint16_t code = 1000, std::string_view reason = {});
  // Ends the TCP connection without a close frame: a network failure as the client sees it.
  void drop();

  std::vector<WsFrame> received() const;
  // Blocks until the client has sent at least `n` data frames, or the time passed.
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const;
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout) const;
  // The status code of the client's close frame, when it sent one.
  std::optional<std::uint16_t> close_code() const;
  std::size_t pings_received() const;

  struct State;
  explicit WsTestConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct WebSocketRoute {
  // Runs on the session's thread right after the handshake (a platform's HELLO goes here).
  std::function<void(WsTestConnection&)> on_open;
  // Runs on the session's thread for each data frame, after it was recorded.
  std::function<void(WsTestConnection&, const WsFrame&)> on_frame;
  // Extra headers of the 101 answer (e.g. Sec-WebSocket-Protocol).
  HeaderList response_headers;
};

class HttpTestServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving on a thread of its own.
  HttpTestServer();
  // Binds the given loopback address instead (any of 127.0.0.0/8, or "::1").
  explicit HttpTestServer(const std::string& bind_address);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // The CPU time the connection threads of every test server in this process have spent so far,
  // counted as they answer: a benchmark leaves the fake's share out of its process's time.
  static std::chrono::nanoseconds serving_cpu_time();

  std::uint16_t port() const;
  // "http://<bind address>:<port>" (IPv6 in brackets)
  std::string base_url() const;

  // Appends an answer to the queue of (method, path). Queued answers are served in order; the
  // last one keeps being served once the others are used up. A path ending in "*" matches every
  // path that begins with the text before the star; exact paths win over prefixes.
  void enqueue(std::string method, std::string path, ScriptedResponse response);
  // Makes `response` the one answer of (method, path) from now on, dropping what was queued.
  void replace(std::string method, std::string path, ScriptedResponse response);
  // A handler that answers every request of (method, path); replaces any queue there.
  void handle(std::string method, std::string path, RequestHandler handler);
  // Answer for requests no script matches (default: 404 "no scripted response").
  void set_fallback(RequestHandler handler);

  // Upgrade requests to `path` (exact, or a prefix ending in "*") become WebSocket sessions on
  // this same port; they are recorded like every other request. An upgrade to a path without
  // a WebSocket route is answered from the HTTP scripts (a refused upgrade, say).
  void on_websocket(std::string path, WebSocketRoute route);
  // Every session accepted so far, oldest first.
  std::vector<std::shared_ptr<WsTestConnection>> websockets() const;
  bool wait_for_websockets(std::size_t n, std::chrono::milliseconds timeout) const;
  // "ws://<bind address>:<port>"
  std::string ws_url() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  // Blocks until at least `n` requests arrived or the timeout passed; returns whether they did.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestovan::test
