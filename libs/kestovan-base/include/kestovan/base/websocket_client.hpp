#pragma once
// The one WebSocket client of the system (chat gateways, the browser's DevTools connection,
// MCP): ws:// and wss:// URLs, TLS with the system's roots (or a given CA file) and host
// name checks, extra headers on the upgrade request, and a cap on the size of one message.
//
//   auto ws = co_await base::WebSocketClient::connect("wss://gateway.example/ws", {.headers = {...}});
//   co_await ws->send_text(R"({"op":2})");
//   while (auto m = co_await ws->receive()) { if (!*m) break; ... (*m)->data ... }
//
// Sends may come from any number of tasks at once (they go out one after another); receive
// from one task at a time. Beast and Asio SSL stay in the .cpp file.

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
#include <vector>

#include "kestovan/base/http_client.hpp"

namespace kestovan::base {

struct WebSocketOptions {
  std::vector<HttpHeader> headers;  // sent with the upgrade request
  std::optional<std::string> subprotocol;
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{10'000};    // name lookup, TCP and TLS
  std::chrono::milliseconds handshake_timeout{10'000};  // the upgrade
  bool verify_tls = true;
  std::optional<std::string> ca_file;
  // Called with each pong's payload while a receive is reading (pings are answered by the
  // client itself); for peers whose pongs are worth a log line.
  std::function<void(std::string_view)> on_pong;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

struct WebSocketError {
  std::string message;
};

// The peer's close frame: its status code and reason.
struct WebSocketClose {
  std::uint16_t code = 0;
  std::string reason;

  friend bool operator==(const WebSocketClose&, const WebSocketClose&) = default;
};

class WebSocketClient {
 public:
  static boost::asio::awaitable<std::expected<WebSocketClient, WebSocketError>> connect(std::string url,
                                                                                        WebSocketOptions options = {});

  boost::asio::awaitable<std::expected<void, WebSocketError>> send_text(std::string text) const;
  boost::asio::awaitable<std::expected<void, WebSocketError>> send_binary(std::string data) const;
  // The next message; nothing once the peer has closed the connection cleanly. A message
  // over the size cap fails the connection.
  boost::asio::awaitable<std::expected<std::optional<WebSocketMessage>, WebSocketError>> receive() const;
  // Once receive has given nothing: the peer's close frame, absent when it carried no status.
  // Ask from the task that receives.
  std::optional<WebSocketClose> peer_close() const;
  // Sends a close frame (normal closure) and waits for the peer's.
  boost::asio::awaitable<void> close() const;
  // Drops the connection at once, without a close handshake: a pending receive fails. For a
  // peer gone silent, or a task that is done with the connection. Never waits.
  void abort() const;

  struct Impl;

 private:
  explicit WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestovan::base
