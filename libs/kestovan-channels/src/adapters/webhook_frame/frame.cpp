#include "adapters/webhook_frame/frame.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels_log.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"
#include "kestovan/channels/bridge/commands.hpp"

namespace kestovan::channels::hooks {

namespace asio = boost::asio;

struct Frame::Shared {
  // -1 until the listener has bound, then its port, or 0 when binding failed.
  base::WatchSender<int> bound = base::watch_channel(-1).first;
};

ChannelContent inbound_content(std::string_view text) {
  if (auto cmd = split_slash_command(text, true)) return content::Command{std::move(cmd->name), std::move(cmd->args)};
  return content::Text{std::string(text)};
}

std::string api_error(std::string_view prefix, const base::HttpResponse& response) {
  return fmt::format("{} {} {}: {}", prefix, response.status, response.reason, response.body);
}

std::string endpoint(const HookOptions& options, std::string_view key, std::string_view fixed_url) {
  if (!options.api_base) return platform_endpoint(key, fixed_url);
  auto scheme = fixed_url.find("://");
  auto path = fixed_url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string base = *options.api_base;
  while (base.ends_with('/')) base.pop_back();
  return path == std::string_view::npos ? base : base + std::string(fixed_url.substr(path));
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base::base64_decode(standard);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base::base64_encode(bytes);
  while (out.ends_with('=')) out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

base::HttpClient make_client(const HookOptions& options) {
  base::HttpClientOptions http;
  http.connect_timeout = options.connect_timeout;
  http.request_timeout = options.request_timeout;
  // Building a client only fails on invalid options; these are always valid.
  auto client = base::HttpClient::create(std::move(http));
  return client ? *client : base::HttpClient();
}

asio::awaitable<Queued> enqueue(const InboundQueue& queue, ChannelMessage message, std::chrono::milliseconds wait) {
  if (queue.is_closed()) co_return Queued::Closed;
  if (queue.try_send(message)) co_return Queued::Yes;
  // The queue is full: look again every little while until the deadline. A sender's wait
  // cannot be called off without losing its item, so the handler polls instead.
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(ex);
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    if (queue.is_closed()) co_return Queued::Closed;
    if (queue.try_send(message)) co_return Queued::Yes;
  }
  co_return Queued::Full;
}

WebhookResponse busy_response() { return WebhookResponse{.status = 503, .body = "busy, try again later"}; }

Frame::Frame(std::string platform, HookOptions options, std::string default_bind)
    : platform_(std::move(platform)),
      options_(std::move(options)),
      bind_(options_.bind_address.value_or(std::move(default_bind))),
      shared_(std::make_shared<Shared>()),
      shutdown_tx_(base::watch_channel(false).first) {}

Frame::~Frame() { shutdown_tx_.send(true); }

ChannelResult<> Frame::claim_start() {
  std::lock_guard lock(mu_);
  if (stopped_) return std::unexpected(fmt::format("{} adapter was stopped; a new adapter is needed", platform_));
  if (started_) return std::unexpected(fmt::format("{} adapter already started", platform_));
  started_ = true;
  return {};
}

void Frame::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  shutdown_tx_.send(true);
}

asio::awaitable<std::optional<std::uint16_t>> Frame::bound_port() const {
  auto rx = shared_->bound.subscribe();
  const int port = co_await rx.wait_for([](int p) { return p >= 0; });
  if (port <= 0) co_return std::nullopt;
  co_return static_cast<std::uint16_t>(port);
}

namespace {

asio::awaitable<void> stop_on_shutdown(base::WatchReceiver<bool> shutdown, std::shared_ptr<WebhookListener> server) {
  // Any change ends the server, as does the adapter going away.
  (void)co_await shutdown.changed();
  server->stop();
}

struct ListenPlan {
  std::string platform;
  WebhookListenerOptions options;
  RouteSetup routes;
};

asio::awaitable<void> listener_task(std::shared_ptr<Frame::Shared> shared, ListenPlan plan, InboundQueue queue,
                                    base::WatchReceiver<bool> shutdown) {
  const std::string address = fmt::format("{}:{}", plan.options.bind_address, plan.options.port);
  log()->info("{} webhook server listening on {}", plan.platform, address);
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  auto bound = WebhookListener::bind(ex, plan.options);
  if (!bound) {
    log()->warn("{} webhook bind failed: {}", plan.platform, bound.error());
    shared->bound.send(0);
    co_return;
  }
  auto server = *bound;
  plan.routes(*server, queue);
  queue.reset();  // the routes hold the only senders now, so the stream ends with the server
  shared->bound.send(server->port());
  if (shutdown.has_changed()) {
    log()->info("{} adapter shutting down", plan.platform);
  } else {
    // Not raced with `||`: its cancellation would cross from this executor to the listener's
    // strand, which crashed on quick restarts. The watcher stops the listener instead.
    asio::co_spawn(ex, stop_on_shutdown(shutdown, server), asio::detached);
    auto served = co_await server->serve();
    if (shutdown.has_changed()) {
      log()->info("{} adapter shutting down", plan.platform);
    } else if (!served) {
      log()->warn("{} webhook server error: {}", plan.platform, served.error());
    }
  }
  server->stop();
}

}  // namespace

asio::awaitable<ChannelStream> Frame::launch(std::uint16_t port, RouteSetup routes) {
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  ListenPlan plan{.platform = platform_,
                  .options = WebhookListenerOptions{.bind_address = bind_,
                                                    .port = port,
                                                    .body_limit = options_.body_limit,
                                                    .read_timeout = options_.read_timeout},
                  .routes = std::move(routes)};
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  asio::co_spawn(ex, listener_task(shared_, std::move(plan), std::move(tx), shutdown_tx_.subscribe()), asio::detached);
  co_return std::move(rx);
}

bool same_bytes(std::string_view a, std::string_view b) { return base::constant_time_equals(a, b); }

std::optional<std::string> aes256_cbc(std::string_view key, std::string_view iv, std::string_view in, bool encrypt) {
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string hex_encode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hex_decode(base::hmac_sha256_hex(key, data)).value_or(std::string());
}

bool printable_header(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {

std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto byte = hex_decode(s.substr(i + 1, 2));
      if (!byte) return std::nullopt;
      out += *byte;
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<std::string> query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string url_encode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::SecretText trimmed_secret(std::string&& raw) {
  const base::SecretText whole(std::move(raw));
  return base::SecretText(std::string(base::utf8::trim(whole.value())));
}

std::string abbreviate(std::string_view text) {
  if (text.size() <= 4) return fmt::format("{}...{}", text, text);
  return fmt::format("{}...{}", text.substr(0, 4), text.substr(text.size() - 4));
}

}  // namespace kestovan::channels::hooks
