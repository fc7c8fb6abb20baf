#pragma once
// What the polling adapters (Telegram, Signal, Matrix, Zulip, Keybase, Rocket.Chat, Nextcloud
// Talk, Twist) share: their pauses (through an injectable sleep, so tests can follow a loop's
// timing without waiting it out), a request raced against the stop signal, the slash rule,
// the start-once lifecycle and a few JSON readers.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/watch.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::polling {

using Duration = std::chrono::milliseconds;

// Waits the given time. Adapters take it as a setting; the default is a real timer.
using Sleep = std::function<boost::asio::awaitable<void>(Duration)>;
Sleep real_sleep();

// What tests and the daemon may tune per adapter.
struct PollOptions {
  Sleep sleep = real_sleep();
};

// Sleeps `d`, or less when the stop signal changes; false when it changed (or its sender is
// gone): the loop is to end.
boost::asio::awaitable<bool> pause_unless_stopped(const Sleep& sleep, base::WatchReceiver<bool>& stop, Duration d);

// The request, or nothing when the stop signal changed first (the request is abandoned).
boost::asio::awaitable<std::optional<base::HttpResult>> send_unless_stopped(const base::HttpClient& client,
                                                                            base::HttpRequest request,
                                                                            base::WatchReceiver<bool>& stop);

// A client whose requests all have a time limit: 10 s to connect, 30 s in all unless a
// request sets its own (long polls do).
base::HttpClient make_client();

// Text beginning with "/" as a command (every leading slash dropped), other text as text.
ChannelContent text_content(std::string_view text);

// "4s": a delay as whole seconds.
std::string seconds_text(Duration d);
// "502 Bad Gateway".
std::string status_text(const base::HttpResponse& r);
// The text with every occurrence of `secret` replaced by "***": error texts of the HTTP client
// may quote a URL, and some platforms put the token in their URLs.
std::string scrub(std::string text, std::string_view secret);

// JSON readers that never throw.
std::optional<std::int64_t> get_i64(const nlohmann::json& obj, std::string_view key);
std::optional<std::string> get_str(const nlohmann::json& obj, std::string_view key);
std::string str_or(const nlohmann::json& obj, std::string_view key, std::string_view fallback);
const nlohmann::json* get_obj(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* get_array(const nlohmann::json& obj, std::string_view key);
// The body as JSON; nothing (with the reader's message in `error`) when it is not.
std::optional<nlohmann::json> parse_json(std::string_view body, std::string* error = nullptr);
// A signed decimal integer: an optional "+" or "-", then digits, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text);

// An adapter starts once: a second start, or one after stop, is refused with a clear error.
class Lifecycle {
 public:
  Lifecycle();
  // Nothing when the adapter may start now; `label` names it in the refusal.
  std::optional<std::string> refuse_start(std::string_view label) const;
  void mark_started() { state_ = 1; }
  void stop() {
    state_ = 2;
    tx_.send(true);
  }
  base::WatchReceiver<bool> subscribe() const { return tx_.subscribe(); }

  using LoopMaker =
      std::function<boost::asio::awaitable<void>(base::ChannelSender<ChannelMessage>, base::WatchReceiver<bool>)>;
  // Creates the inbound queue, marks the adapter started and spawns the loop `make` builds
  // around the queue's sending end and a stop receiver; the stream to hand to the bridge.
  ChannelStream launch(const boost::asio::any_io_executor& ex, const LoopMaker& make);

 private:
  base::WatchSender<bool> tx_;
  std::atomic<int> state_{0};  // 0 new, 1 running, 2 stopped
};

}  // namespace kestovan::channels::polling

namespace kestovan::channels::polling {

// Text of an HTTP error or a non-2xx answer for a send's failure: "<label> 404 Not Found: body".
std::string api_error(std::string_view label, const base::HttpResponse& r);

// A platform's non-text content goes out as this text.
inline constexpr std::string_view kUnsupportedContent = "(Unsupported content type)";
std::string outgoing_text(const ChannelContent& content);

// Posts the pieces of `text` cut at `limit` bytes, one after another, with `post`; the first
// failure ends it: the HTTP client's error, or "<label> <status>: <body>". Callers pass a named
// poster: a temporary inside the co_await expression is what g++ 12 mishandles.
using PiecePoster = std::function<boost::asio::awaitable<base::HttpResult>(std::string_view piece)>;
boost::asio::awaitable<ChannelResult<>> send_pieces(std::string_view text, std::size_t limit, const PiecePoster& post,
                                                    std::string_view label);

// The current UTC time as Rocket.Chat writes its "ts" values (RFC 3339, milliseconds, "Z"), so
// a cursor and the server's stamps compare as text.
std::string rfc3339_now();

}  // namespace kestovan::channels::polling
