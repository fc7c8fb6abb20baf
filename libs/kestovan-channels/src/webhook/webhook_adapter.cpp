#include "kestovan/channels/webhook/webhook_adapter.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "channels_log.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/channels/bridge/commands.hpp"
#include "kestovan/channels/webhook/listener.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

struct WebhookAdapter::Shared {
  explicit Shared(std::string s) : secret(std::move(s)) {}
  base::SecretText secret;
  // -1 until the listener has bound, then its port, or 0 when binding failed.
  base::WatchSender<int> bound = base::watch_channel(-1).first;
  // True once the server task has ended and its socket is closed.
  base::WatchSender<bool> closed = base::watch_channel(false).first;
};

asio::awaitable<std::optional<std::uint16_t>> WebhookAdapter::bound_port() const {
  auto rx = shared_->bound.subscribe();
  const int port = co_await rx.wait_for([](int p) { return p >= 0; });
  if (port <= 0) co_return std::nullopt;
  co_return static_cast<std::uint16_t>(port);
}

std::string WebhookAdapter::compute_signature(std::string_view secret, std::string_view body) {
  return "sha256=" + base::hmac_sha256_hex(secret, body);
}

ChannelContent webhook_content(const std::string& message) {
  if (auto cmd = split_slash_command(message, true))
    return content::Command{std::move(cmd->name), std::move(cmd->args)};
  return content::Text{message};
}

namespace {

std::string string_member(const json& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

asio::awaitable<WebhookResponse> inbound(std::shared_ptr<WebhookAdapter::Shared> shared,
                                         base::ChannelSender<ChannelMessage> queue, WebhookRequest request) {
  auto header = request.header("x-webhook-signature");
  std::string_view given = header.value_or("");
  for (char c : given) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      given = {};
      break;
    }
  }
  const std::string expected = WebhookAdapter::compute_signature(shared->secret.value(), request.body);
  // Checked before the body is parsed at all; the comparison takes the same time wherever
  // the texts differ.
  if (!base::constant_time_equals(given, expected)) {
    log()->warn("Webhook: invalid signature");
    co_return WebhookResponse{.status = 403, .body = "Forbidden: invalid signature"};
  }
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || base::json_too_deep(body))
    co_return WebhookResponse{.status = 400, .body = "Invalid JSON"};
  const WebhookResponse ok{.status = 200, .body = "ok"};
  if (!body.is_object()) co_return ok;
  auto text = body.find("message");
  if (text == body.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) co_return ok;

  ChannelMessage msg;
  msg.channel = ChannelType::custom("webhook");
  const auto now = base::Timestamp::now();
  msg.platform_message_id = fmt::format("wh-{}", now.unix_millis());
  msg.sender = ChannelUser{.platform_id = string_member(body, "sender_id", "webhook-user"),
                           .display_name = string_member(body, "sender_name", "Webhook User"),
                           .internal_user_id = std::nullopt};
  msg.content = webhook_content(text->get<std::string>());
  msg.timestamp = now;
  if (auto g = body.find("is_group"); g != body.end() && g->is_boolean()) msg.is_group = g->get<bool>();
  if (auto t = body.find("thread_id"); t != body.end() && t->is_string()) msg.thread_id = t->get<std::string>();
  if (auto m = body.find("metadata"); m != body.end() && m->is_object()) {
    for (auto& [k, v] : m->items()) msg.metadata.emplace(k, v);
  }
  // Waits while the bridge is behind; a bridge that has gone drops the message.
  const bool queued = co_await queue.send(std::move(msg));
  (void)queued;
  co_return ok;
}

asio::awaitable<void> watch_shutdown(base::WatchReceiver<bool> shutdown, std::shared_ptr<WebhookListener> listener) {
  // Any change ends the server, as does the adapter going away.
  (void)co_await shutdown.changed();
  listener->stop();
}

asio::awaitable<void> server_task(std::shared_ptr<WebhookAdapter::Shared> shared,
                                  base::ChannelSender<ChannelMessage> queue, std::uint16_t port,
                                  WebhookListenerOptions options, base::WatchReceiver<bool> shutdown) {
  options.port = port;
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  auto listener = WebhookListener::bind(ex, options);
  if (!listener) {
    log()->warn("Webhook: failed to bind port {}: {}", port, listener.error());
    shared->bound.send(0);
    shared->closed.send(true);
    co_return;
  }
  auto server = *listener;
  server->route("POST", "/webhook", [shared, queue](WebhookRequest r) { return inbound(shared, queue, std::move(r)); });
  queue.reset();  // the route holds the only sender now, so the stream ends with the server
  log()->info("Webhook HTTP server listening on {}", server->local_address());
  shared->bound.send(server->port());
  // A stop that came before the bind is seen at once.
  if (shutdown.has_changed()) {
    log()->info("Webhook adapter shutting down");
  } else {
    // The watcher stops the listener, which ends the serving loop; the two are not raced with
    // `||`, whose cancellation would cross from this executor to the listener's strand.
    asio::co_spawn(ex, watch_shutdown(shutdown, server), asio::detached);
    auto served = co_await server->serve();
    if (shutdown.has_changed()) {
      log()->info("Webhook adapter shutting down");
    } else if (!served) {
      log()->warn("Webhook server error: {}", served.error());
    }
  }
  co_await server->close();
  log()->info("Webhook HTTP server stopped");
  shared->closed.send(true);
}

}  // namespace

WebhookAdapter::WebhookAdapter(std::string secret, std::uint16_t listen_port, std::optional<std::string> callback_url,
                               WebhookAdapterOptions options, base::HttpClient client)
    : shared_(std::make_shared<Shared>(std::move(secret))),
      listen_port_(listen_port),
      callback_url_(std::move(callback_url)),
      options_(std::move(options)),
      client_(std::move(client)),
      shutdown_tx_(base::watch_channel(false).first),
      shutdown_rx_(shutdown_tx_.subscribe()) {}

std::expected<std::shared_ptr<WebhookAdapter>, std::string> WebhookAdapter::create(
    std::string secret, std::uint16_t listen_port, std::optional<std::string> callback_url,
    WebhookAdapterOptions options) {
  if (secret.empty()) return std::unexpected(std::string("Webhook: a non-empty secret is required"));
  base::HttpClientOptions http;
  http.connect_timeout = std::chrono::milliseconds(10'000);
  http.request_timeout = options.callback_timeout;
  auto client = base::HttpClient::create(std::move(http));
  if (!client) return std::unexpected(client.error().message);
  return std::shared_ptr<WebhookAdapter>(
      new WebhookAdapter(std::move(secret), listen_port, std::move(callback_url), std::move(options), *client));
}

asio::awaitable<ChannelResult<ChannelStream>> WebhookAdapter::start() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return std::unexpected(std::string("Webhook adapter was stopped; a new adapter is needed"));
    if (started_) co_return std::unexpected(std::string("Webhook adapter already started"));
    started_ = true;
  }
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  log()->info("Webhook adapter starting HTTP server on port {}", listen_port_);
  WebhookListenerOptions listen{
      .bind_address = options_.bind_address, .port = listen_port_, .body_limit = options_.body_limit};
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  asio::co_spawn(ex, server_task(shared_, std::move(tx), listen_port_, std::move(listen), shutdown_tx_.subscribe()),
                 asio::detached);
  // A port that is taken fails the start, so the bridge reports it instead of running a
  // platform nobody can reach.
  auto bound = co_await bound_port();
  if (!bound) co_return std::unexpected(fmt::format("Webhook: cannot listen on port {}", listen_port_));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> WebhookAdapter::stop() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    started = started_;
  }
  shutdown_tx_.send(true);
  // A reload starts the successor on the same port right after: the port must be free by then.
  // Bounded, so a server task that can no longer run never holds the caller.
  if (started) {
    using namespace asio::experimental::awaitable_operators;
    auto closed = shared_->closed.subscribe();
    auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
    asio::steady_timer limit(ex, std::chrono::seconds(5));
    (void)co_await (closed.wait_for([](bool c) { return c; }) || limit.async_wait(asio::use_awaitable));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> WebhookAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (!callback_url_)
    co_return std::unexpected(std::string("Webhook: no callback_url configured for outbound messages"));
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : "(Unsupported content type)";
  const auto chunks = split_message(text, kWebhookChunkLimit);
  for (auto chunk : chunks) {
    std::string stamp = base::Timestamp::now().to_rfc3339();
    if (stamp.ends_with('Z')) stamp.replace(stamp.size() - 1, 1, "+00:00");
    nlohmann::ordered_json out;
    out["message"] = chunk;
    out["recipient_id"] = user.platform_id;
    out["recipient_name"] = user.display_name;
    out["sender_id"] = "kestovan";
    out["sender_name"] = "Kestovan";
    out["timestamp"] = stamp;
    std::string body = out.dump();
    std::string signature = compute_signature(shared_->secret.value(), body);
    auto request = base::HttpRequest::post_json(*callback_url_, std::move(body));
    request.header("X-Webhook-Signature", std::move(signature));
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) {
      co_return std::unexpected(
          fmt::format("Webhook callback error {} {}: {}", response->status, response->reason, response->body));
    }
    if (chunks.size() > 1) {
      auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
      asio::steady_timer pause(ex, options_.chunk_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels
