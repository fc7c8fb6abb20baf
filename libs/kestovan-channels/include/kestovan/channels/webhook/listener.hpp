#pragma once
// The HTTP listener of the callback-style chat platforms: the platform posts updates to a
// port this process listens on. One small HTTP/1.1 server per adapter with exact routes,
// a body cap (a larger body is refused with 413 before any handler sees it), deadlines for
// reading a request and the bind address as a setting. Beast stays in the .cpp file.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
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

namespace kestovan::channels {

struct WebhookRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct WebhookResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

using WebhookHandler = std::function<boost::asio::awaitable<WebhookResponse>(WebhookRequest)>;

struct WebhookListenerOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::size_t body_limit = 2 * 1024 * 1024;
  // From the connection's first byte (or the previous answer) to the end of the request.
  std::chrono::milliseconds read_timeout{30'000};
  // Longest an idle kept-alive connection is held.
  std::chrono::milliseconds idle_timeout{60'000};
  std::size_t max_connections = 256;
};

class WebhookListener {
 public:
  // Binds at once; the error names the address and the cause.
  static std::expected<std::shared_ptr<WebhookListener>, std::string> bind(boost::asio::any_io_executor executor,
                                                                           WebhookListenerOptions options);
  ~WebhookListener();

  // Adds a route before `serve`; another method on a routed path gets 405, an unrouted
  // path 404. The path "*" routes every path.
  void route(std::string method, std::string path, WebhookHandler handler);
  // "address:port" as bound.
  std::string local_address() const;
  std::uint16_t port() const;

  // Serves until `stop`; an accept failure ends it with its text.
  boost::asio::awaitable<std::expected<void, std::string>> serve();
  // Closes the listener and every connection at once, without waiting for requests in
  // progress. Safe from any thread.
  void stop();
  // The same, done when the listening socket is closed: its port is free for a successor.
  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  explicit WebhookListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestovan::channels
