#pragma once
// What the callback-style chat adapters share: the platform posts to a small listener on a
// port of the adapter's own, the adapter queues what it finds there and answers; replies go
// out through the platform's REST interface. The frame owns the start/stop state, the
// shutdown signal, the inbound queue and the listener task; each adapter brings its routes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/channel.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/base/watch.hpp"
#include "kestovan/channels/bridge/adapter.hpp"
#include "kestovan/channels/webhook/listener.hpp"

namespace kestovan::channels::hooks {

// Settings every webhook adapter takes beside its credentials; the defaults are the
// production ones, tests point them at loopback fakes.
struct HookOptions {
  // Interface the listener binds; unset: the adapter's own default.
  std::optional<std::string> bind_address;
  // Origin of the platform's REST interface; unset: the platform's fixed host (or its
  // KESTOVAN_<KEY>_API_URL override).
  std::optional<std::string> api_base;
  std::size_t body_limit = 1024 * 1024;
  // From a connection's first byte to the end of its request: a caller that trickles its
  // headers or body is cut off.
  std::chrono::milliseconds read_timeout{15'000};
  // Longest a callback waits for room in a full queue before it answers 503 (the platform
  // retries later).
  std::chrono::milliseconds queue_wait{5'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
};

// An inbound text as content: a text starting with "/" is a command (cut at the first
// space; every leading slash dropped from the name), anything else stays text.
ChannelContent inbound_content(std::string_view text);

// "{prefix} {code} {reason}: {body}" for a refused platform call.
std::string api_error(std::string_view prefix, const base::HttpResponse& response);

// A fixed platform URL as this adapter calls it: on the options' `api_base` origin when set
// (tests), else the platform's fixed host or its KESTOVAN_<KEY>_API_URL override.
std::string endpoint(const HookOptions& options, std::string_view key, std::string_view fixed_url);

// Unpadded base64url (RFC 4648 section 5); nothing for anything else.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// The outbound client of one adapter: connections pooled per adapter, every call time-limited.
base::HttpClient make_client(const HookOptions& options);

enum class Queued { Yes, Closed, Full };

// Puts `message` on the inbound queue, waiting up to `wait` for room. A closed queue drops
// the message (the caller answers as usual); a queue still full after the wait gives Full,
// which callers answer with 503.
boost::asio::awaitable<Queued> enqueue(const base::ChannelSender<ChannelMessage>& queue, ChannelMessage message,
                                       std::chrono::milliseconds wait);

// The 503 answer of a queue that stayed full.
WebhookResponse busy_response();

using InboundQueue = base::ChannelSender<ChannelMessage>;
// Installs an adapter's routes on its listener; the handlers keep their own copy of the
// queue, so the stream ends once the listener and every request in progress are gone.
using RouteSetup = std::function<void(WebhookListener& listener, const InboundQueue& queue)>;

class Frame {
 public:
  // `platform` is the word of the log lines ("LINE"); `default_bind` the interface the
  // listener takes unless the options name another.
  Frame(std::string platform, HookOptions options, std::string default_bind = "0.0.0.0");
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  const HookOptions& options() const { return options_; }
  const std::string& platform() const { return platform_; }
  const std::string& bind_address() const { return bind_; }

  // Claims the one start of this adapter: a second start, or one after stop, fails.
  ChannelResult<> claim_start();
  // Creates the queue, spawns the listener task on `port` and returns the stream.
  boost::asio::awaitable<ChannelStream> launch(std::uint16_t port, RouteSetup routes);
  // Raises the shutdown signal; returns at once.
  void stop();

  // The port the listener bound (useful with port 0); nothing when binding failed.
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const;
  // A reader of the shutdown signal for the adapter's own background tasks.
  base::WatchReceiver<bool> shutdown() const { return shutdown_tx_.subscribe(); }

  struct Shared;

 private:
  std::string platform_;
  HookOptions options_;
  std::string bind_;
  std::shared_ptr<Shared> shared_;
  base::WatchSender<bool> shutdown_tx_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

// The constant-time comparison of two byte strings of equal expected length.
bool same_bytes(std::string_view a, std::string_view b);

// Raw bytes from lower-case or upper-case hex; nothing for anything else.
std::optional<std::string> hex_decode(std::string_view hex);
std::string hex_encode(std::string_view bytes, bool upper = false);

// AES-256-CBC of `in` under a 32-byte key and 16-byte IV, without padding (callers pad and
// check the pad bytes themselves); nothing when OpenSSL refuses, as for a length that is not
// a multiple of 16.
std::optional<std::string> aes256_cbc(std::string_view key, std::string_view iv, std::string_view in, bool encrypt);

// HMAC-SHA256 of `data` under `key`, as 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// True when every byte is printable ASCII or a tab: the form a signature header must have.
bool printable_header(std::string_view value);

// The secret without surrounding Unicode white space; the untrimmed copy is wiped.
base::SecretText trimmed_secret(std::string&& raw);

// The form-decoded query pairs of a request target ("+" is a space, %XX a byte); nothing
// when an escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view target);
// The first value of `key` in the pairs.
std::optional<std::string> query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view key);
// Percent-encodes every byte outside the unreserved set.
std::string url_encode(std::string_view text);

// Milliseconds since the Unix epoch, now.
std::int64_t now_millis();

// "abcd...wxyz": enough of a signature to tell two apart in a debug line.
std::string abbreviate(std::string_view text);

}  // namespace kestovan::channels::hooks
