#pragma once
// What the WebSocket and gateway adapters share: one connection read by a task of its own so
// the adapter's loop can wait for a frame, its shutdown watch and a timer at once; the
// adapter's lifecycle (a watch per adapter, start refused once stopped); the outbound HTTP
// client with its time limits; and the small readers every platform's events need.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/channel.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/watch.hpp"
#include "kestovan/base/websocket_client.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::gateway {

// Frames above this size fail the connection: no platform sends events anywhere near it.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;

struct WsEvent {
  enum class Kind { Text, Binary, Closed, Error, Stop, Timer };
  Kind kind = Kind::Closed;
  std::string data;                           // the frame, or the error's text
  std::optional<base::WebSocketClose> close;  // `Closed` by the peer's close frame with a status
};

// A close frame as the logs show it: "None", or
// "Some(CloseFrame { code: 4000, reason: \"bye\" })" with the reason quoted and escaped.
std::string close_frame_text(const std::optional<base::WebSocketClose>& close);

class WsSession {
 public:
  static boost::asio::awaitable<std::expected<WsSession, std::string>> open(std::string url,
                                                                            base::WebSocketOptions options = {});

  WsSession(WsSession&&) noexcept;
  WsSession& operator=(WsSession&&) noexcept;
  ~WsSession();

  // The next frame; `Stop` once `stop` holds true (or its sender is gone), `Timer` when
  // `deadline` passes first. `Closed` is the peer's clean close or the end of the stream.
  boost::asio::awaitable<WsEvent> next(base::WatchReceiver<bool>& stop,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = {});
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) const;
  boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::string data) const;
  // A close frame, then the connection is dropped within a short time whatever the peer does.
  void close();

 private:
  struct State;
  explicit WsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The adapter's side of its tasks: one shutdown watch for the adapter's life, raised by
// `stop` and never lowered, so a `start` after it is refused instead of handing out a stream
// whose tasks end at once.
class Lifecycle {
 public:
  Lifecycle();
  // An error naming the platform once the adapter has been stopped.
  ChannelResult<> begin(std::string_view platform) const;
  base::WatchReceiver<bool> watch() const { return tx_.subscribe(); }
  void stop() const { tx_.send(true); }
  bool stopped() const { return tx_.borrow(); }

 private:
  base::WatchSender<bool> tx_;
};

// The outbound client of every gateway adapter: each REST call is time-limited.
base::HttpClient make_http_client();

// The shared reconnect delay written as its log lines show it ("4s").
std::string seconds_text(std::chrono::milliseconds d);
// "404 Not Found": a status as number and reason phrase.
std::string status_text(const base::HttpResponse& r);

// `j[key]` as text when it is one, else `fallback`. Safe on any JSON value.
std::string text_at(const nlohmann::json& j, std::string_view key, std::string_view fallback = {});
const nlohmann::json* member(const nlohmann::json& j, std::string_view key);
// Parses without throwing; nothing for text that is not JSON (or nested beyond reason).
std::optional<nlohmann::json> parse_json(std::string_view text);

// The slash rule: `Command` for a text beginning with "/", else `Text` with the text.
ChannelContent text_or_command(std::string text, bool strip_every_slash);
// The text of `Text` content, or `placeholder` for every other kind.
std::string text_or(const ChannelContent& content, std::string_view placeholder);
inline constexpr std::string_view kUnsupported = "(Unsupported content type)";

// Whether `value` can go into a header as it is (no control characters, so no header of its
// own can be smuggled in through it).
bool header_safe(std::string_view value);

// Spawns `task` detached on the caller's executor.
boost::asio::awaitable<void> spawn(boost::asio::awaitable<void> task);

}  // namespace kestovan::channels::gateway
