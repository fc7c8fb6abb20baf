#pragma once
// One DevTools Protocol connection to one page target: commands go out as {"id","method",
// "params"}, replies are matched by id, events go to an optional handler (the request guard)
// or are dropped. When the connection is lost every waiting command fails at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::runtime::browser {

using CdpResult = std::expected<nlohmann::json, std::string>;

struct CdpOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds command_timeout{30'000};
  std::size_t max_message_bytes = 64u * 1024u * 1024u;  // a screenshot is one message
};

// A handle that can send on a connection without keeping it open (for event handlers).
class CdpSender {
 public:
  explicit CdpSender(std::weak_ptr<void> state) : state_(std::move(state)) {}
  boost::asio::awaitable<CdpResult> send(std::string method, nlohmann::json params) const;

 private:
  std::weak_ptr<void> state_;
};

class CdpConnection {
 public:
  // Runs for every event (a message with "method" and no "id") as a task of its own.
  using EventHandler = std::function<boost::asio::awaitable<void>(nlohmann::json event, CdpSender sender)>;

  static boost::asio::awaitable<std::expected<CdpConnection, std::string>> connect(std::string ws_url,
                                                                                   CdpOptions options = {},
                                                                                   EventHandler on_event = {});
  CdpConnection(CdpConnection&&) noexcept = default;
  CdpConnection& operator=(CdpConnection&&) noexcept = default;
  // Stops the reader and drops the socket, without a closing handshake.
  ~CdpConnection();

  boost::asio::awaitable<CdpResult> send(std::string method, nlohmann::json params) const;
  // Evaluates an expression by value, promises awaited; "JS error: {}" when it throws.
  boost::asio::awaitable<CdpResult> run_js(std::string expression) const;

  struct State;

 private:
  explicit CdpConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The text of a JSON string literal, for putting arguments into page scripts.
std::string js_literal(std::string_view text);

}  // namespace kestovan::runtime::browser
