#include "adapters/feishu/feishu_adapter.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "adapters/gateway/gateway.hpp"
#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/backoff.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kFeishuHost = "https://open.feishu.cn";
constexpr std::string_view kLarkHost = "https://open.larksuite.com";

std::string feishu_text(const json& j, const char* key, std::string_view fallback = {}) {
  if (!j.is_object()) return std::string(fallback);
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

bool feishu_code_ok(const json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("code");
  return it != j.end() && it->is_number_integer() && it->get<std::int64_t>() == 0 &&
         !(it->is_number_unsigned() && it->get<std::uint64_t>() != 0);
}

std::expected<json, std::string> feishu_json(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("the answer is not JSON"));
  if (base::json_too_deep(j)) return std::unexpected(std::string("the answer is nested too deeply"));
  return j;
}

WebhookResponse feishu_answer(unsigned status, const json& body) {
  return WebhookResponse{.status = status, .body = body.dump(), .content_type = "application/json"};
}

struct FeishuHookState {
  std::optional<base::SecretText> verification_token;
  std::optional<base::SecretText> encrypt_key;
  std::vector<std::string> bot_names;
  std::string name;
  std::string label;
  std::shared_ptr<feishu::DedupCache> message_dedup;
  std::shared_ptr<feishu::DedupCache> event_dedup;
  std::chrono::milliseconds queue_wait;
};

asio::awaitable<WebhookResponse> feishu_callback(std::shared_ptr<const FeishuHookState> s, hooks::InboundQueue queue,
                                                 WebhookRequest request) {
  const std::string type = base::ascii_lower(request.header("content-type").value_or(""));
  if (!type.starts_with("application/json"))
    co_return WebhookResponse{.status = 415, .body = "Expected request with `Content-Type: application/json`"};
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || base::json_too_deep(body))
    co_return WebhookResponse{.status = 400, .body = "Failed to parse the request body as JSON"};

  json copy = body;
  const bool sealed = body.is_object() && body.contains("encrypt") && body["encrypt"].is_string();
  if (s->encrypt_key) {
    // With an encrypt key the platform seals every callback: a plain one is not from it.
    if (!sealed) {
      log()->warn("{}: callback is not encrypted", s->label);
      co_return feishu_answer(400, json{{"error", "decrypt failed"}});
    }
    auto opened = feishu::decrypt_event(body["encrypt"].get<std::string>(), s->encrypt_key->value());
    if (!opened) {
      log()->warn("{}: decrypt failed: {}", s->label, opened.error());
      co_return feishu_answer(400, json{{"error", "decrypt failed"}});
    }
    copy = std::move(*opened);
  }
  const bool v2 = copy.is_object() && copy.contains("schema") && copy["schema"] == "2.0";
  if (s->verification_token) {
    const json* holder = v2 ? (copy.contains("header") ? &copy["header"] : nullptr) : &copy;
    const std::string given = holder ? feishu_text(*holder, "token") : std::string();
    if (!base::constant_time_equals(given, s->verification_token->value())) {
      log()->warn("{}: invalid verification token", s->label);
      co_return feishu_answer(403, json::object());
    }
  }
  if (copy.is_object() && feishu_text(copy, "type") == "url_verification") {
    json challenge = "";
    if (body.is_object() && body.contains("challenge")) {
      challenge = body["challenge"];
    } else if (copy.contains("challenge")) {
      challenge = copy["challenge"];
    }
    co_return feishu_answer(200, json{{"challenge", challenge}});
  }
  const json ok = json{{"code", 0}};
  if (copy.is_object() && copy.contains("header") && copy["header"].is_object()) {
    const json& header = copy["header"];
    if (auto it = header.find("event_id"); it != header.end() && it->is_string()) {
      if (s->event_dedup->check_and_insert(it->get<std::string>())) co_return feishu_answer(200, ok);
    }
  }
  if (v2) {
    auto msg = feishu::parse_event(copy, s->bot_names, s->name);
    if (!msg || s->message_dedup->check_and_insert(msg->platform_message_id)) co_return feishu_answer(200, ok);
    const auto queued = co_await hooks::enqueue(queue, std::move(*msg), s->queue_wait);
    if (queued == hooks::Queued::Full) co_return hooks::busy_response();
    co_return feishu_answer(200, ok);
  }
  // The older event format.
  const json* event = copy.is_object() && copy.contains("event") ? &copy["event"] : nullptr;
  const std::string text = event ? feishu_text(*event, "text") : std::string();
  if (!event || feishu_text(*event, "type") != "message" || text.empty()) co_return feishu_answer(200, ok);
  const std::string message_id = feishu_text(*event, "open_message_id");
  if (s->message_dedup->check_and_insert(message_id)) co_return feishu_answer(200, ok);
  ChannelMessage msg;
  msg.channel = ChannelType::custom(s->name);
  msg.platform_message_id = message_id;
  msg.sender = ChannelUser{.platform_id = feishu_text(*event, "open_chat_id"),
                           .display_name = feishu_text(*event, "open_id"),
                           .internal_user_id = std::nullopt};
  msg.content = feishu::feishu_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.is_group = feishu_text(*event, "chat_type") == "group";
  if (msg.is_group) msg.metadata[std::string(kMetaSenderUserId)] = msg.sender.display_name;
  const auto queued = co_await hooks::enqueue(queue, std::move(msg), s->queue_wait);
  if (queued == hooks::Queued::Full) co_return hooks::busy_response();
  co_return feishu_answer(200, ok);
}

}  // namespace

FeishuRegion parse_feishu_region(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  if (lower == "lark" || lower == "intl" || lower == "international") return FeishuRegion::Lark;
  return FeishuRegion::Feishu;
}

FeishuAdapter::FeishuAdapter(std::string app_id, std::string app_secret, std::uint16_t webhook_port,
                             hooks::HookOptions options, hooks::TokenCache::Clock clock, FeishuRegion region)
    : app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      port_(webhook_port),
      region_(region),
      api_base_(options.api_base.value_or(region == FeishuRegion::Lark ? platform_endpoint("lark", kLarkHost)
                                                                        : platform_endpoint("feishu", kFeishuHost))),
      frame_(region == FeishuRegion::Lark ? "Lark" : "Feishu", std::move(options)),
      client_(hooks::make_client(frame_.options())),
      tokens_(std::move(clock)) {
  while (api_base_.ends_with('/')) api_base_.pop_back();
}

std::shared_ptr<FeishuAdapter> FeishuAdapter::with_config(std::string app_id, std::string app_secret,
                                                          std::uint16_t webhook_port, FeishuRegion region,
                                                          FeishuWebhookSettings webhook,
                                                          std::vector<std::string> bot_names,
                                                          hooks::HookOptions options, hooks::TokenCache::Clock clock) {
  auto a = std::make_shared<FeishuAdapter>(std::move(app_id), std::move(app_secret), webhook_port, std::move(options),
                                           std::move(clock), region);
  if (webhook.path) a->path_ = std::move(*webhook.path);
  if (webhook.verification_token) a->verification_token_.emplace(std::move(*webhook.verification_token));
  if (webhook.encrypt_key) a->encrypt_key_.emplace(std::move(*webhook.encrypt_key));
  a->bot_names_ = std::move(bot_names);
  return a;
}

std::shared_ptr<FeishuAdapter> FeishuAdapter::new_websocket(std::string app_id, std::string app_secret,
                                                            FeishuRegion region, std::vector<std::string> bot_names,
                                                            hooks::HookOptions options) {
  auto a = with_config(std::move(app_id), std::move(app_secret), 0, region, {}, std::move(bot_names),
                       std::move(options));
  a->path_.clear();
  a->mode_ = FeishuMode::Websocket;
  return a;
}

asio::awaitable<ChannelResult<hooks::FetchedToken>> FeishuAdapter::fetch_token() {
  const json body = {{"app_id", app_id_}, {"app_secret", app_secret_.value()}};
  auto request =
      base::HttpRequest::post_json(api_base_ + "/open-apis/auth/v3/tenant_access_token/internal", body.dump());
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success())
    co_return std::unexpected(hooks::api_error(label() + " token request failed", *response));
  auto answer = feishu_json(response->body);
  if (!answer) co_return std::unexpected(label() + " token request: " + answer.error());
  if (!feishu_code_ok(*answer))
    co_return std::unexpected(fmt::format("{} token error: {}", label(), feishu_text(*answer, "msg", "unknown error")));
  auto token = answer->find("tenant_access_token");
  if (token == answer->end() || !token->is_string())
    co_return std::unexpected(std::string("Missing tenant_access_token"));
  // Reused until 300 s before it ends; 7200 s when the answer names no lifetime.
  std::int64_t lifetime = 7200;
  if (auto e = answer->find("expire"); e != answer->end() && e->is_number_integer() && !e->is_number_float()) {
    if (e->is_number_unsigned() || e->get<std::int64_t>() >= 0)
      lifetime = static_cast<std::int64_t>(std::min<std::uint64_t>(e->get<std::uint64_t>(), 10ull * 365 * 24 * 3600));
  }
  co_return hooks::FetchedToken{token->get<std::string>(), std::chrono::seconds(lifetime)};
}

asio::awaitable<ChannelResult<std::string>> FeishuAdapter::get_token() {
  auto token = co_await tokens_.get([this] { return fetch_token(); });
  co_return token;
}

asio::awaitable<ChannelResult<std::string>> FeishuAdapter::validate() {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  auto request = base::HttpRequest::get(api_base_ + "/open-apis/bot/v3/info");
  request.header("Authorization", "Bearer " + *token, true);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success())
    co_return std::unexpected(hooks::api_error(label() + " authentication failed", *response));
  auto answer = feishu_json(response->body);
  if (!answer) co_return std::unexpected(label() + " bot info: " + answer.error());
  if (!feishu_code_ok(*answer))
    co_return std::unexpected(
        fmt::format("{} bot info error: {}", label(), feishu_text(*answer, "msg", "unknown error")));
  const json* bot = answer->contains("bot") ? &(*answer)["bot"] : nullptr;
  co_return bot ? feishu_text(*bot, "app_name", "Bot") : std::string("Bot");
}

asio::awaitable<ChannelResult<ChannelStream>> FeishuAdapter::start() {
  if (mode_ == FeishuMode::Webhook && !verification_token_ && !encrypt_key_)
    co_return std::unexpected(label() +
                              " webhook mode: `verification_token` or `encrypt_key_env` is required to check the "
                              "platform's callbacks");
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto bot = co_await validate();
  if (!bot) co_return std::unexpected(bot.error());
  log()->info("{} adapter authenticated as {}", label(), *bot);
  if (mode_ == FeishuMode::Websocket) {
    auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
    auto task = websocket_loop(std::move(tx));
    co_await gateway::spawn(std::move(task));
    co_return std::move(rx);
  }
  auto state = std::make_shared<const FeishuHookState>(FeishuHookState{
      verification_token_, encrypt_key_, bot_names_, name(), label(), message_dedup_, event_dedup_,
      frame_.options().queue_wait});
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [state, path = path_](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", path, [state, q](WebhookRequest r) { return feishu_callback(state, q, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> FeishuAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> FeishuAdapter::api_send_message(const std::string& receive_id,
                                                                 const std::string& receive_id_type,
                                                                 std::string_view text) {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  const std::string url = api_base_ + "/open-apis/im/v1/messages?receive_id_type=" + hooks::url_encode(receive_id_type);
  for (auto piece : split_message(text, kFeishuSplitLimit)) {
    const json body = {{"receive_id", receive_id}, {"msg_type", "text"}, {"content", json{{"text", piece}}.dump()}};
    auto request = base::HttpRequest::post_json(url, body.dump());
    request.header("Authorization", "Bearer " + *token, true);
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success())
      co_return std::unexpected(hooks::api_error(label() + " send message error", *response));
    auto answer = feishu_json(response->body);
    if (!answer) co_return std::unexpected(label() + " send message: " + answer.error());
    // A refused piece fails the send: the caller must not believe the reply arrived.
    if (!feishu_code_ok(*answer)) {
      const std::string msg = feishu_text(*answer, "msg", "unknown error");
      log()->warn("{} send message API error: {}", label(), msg);
      co_return std::unexpected(fmt::format("{} send message API error: {}", label(), msg));
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> FeishuAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : std::string("(Unsupported content type)");
  auto done = co_await api_send_message(user.platform_id, "chat_id", text);
  co_return done;
}

// ---- long connection ----

asio::awaitable<ChannelResult<feishu::WsEndpoint>> FeishuAdapter::get_websocket_endpoint() {
  const json body = {{"AppID", app_id_}, {"AppSecret", app_secret_.value()}};
  auto request = base::HttpRequest::post_json(api_base_ + "/callback/ws/endpoint", body.dump());
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success())
    co_return std::unexpected(hooks::api_error(label() + " WebSocket endpoint request failed", *response));
  auto answer = feishu_json(response->body);
  if (!answer) co_return std::unexpected(label() + " WebSocket endpoint: " + answer.error());
  co_return feishu::parse_ws_endpoint_response(*answer);
}

namespace {

struct FeishuConnection {
  gateway::WsSession& ws;
  feishu::PartBuffer parts;
  std::string name;
  std::string label;
};

}  // namespace

asio::awaitable<ChannelResult<>> FeishuAdapter::run_websocket_inner(hooks::InboundQueue& queue) {
  auto endpoint = co_await get_websocket_endpoint();
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const std::int32_t service = feishu::parse_service_id(endpoint->url);
  // The address carries the connection's ticket: only its origin goes to the log.
  const auto path_at = endpoint->url.find('/', endpoint->url.find("://") + 3);
  log()->info("Connecting to {} WebSocket endpoint: {}", label(), endpoint->url.substr(0, path_at));
  base::WebSocketOptions options;
  options.on_pong = [tag = label()](std::string_view) { log()->debug("{} WebSocket pong", tag); };
  auto opened = co_await gateway::WsSession::open(endpoint->url, std::move(options));
  if (!opened) co_return std::unexpected(opened.error());
  auto& ws = *opened;
  log()->info("{} WebSocket connected successfully", label());
  auto stop = frame_.shutdown();
  auto period = std::chrono::seconds(endpoint->ping_interval);
  auto next_ping = std::chrono::steady_clock::now() + period;
  feishu::PartBuffer parts;
  for (;;) {
    auto ev = co_await ws.next(stop, next_ping);
    switch (ev.kind) {
      case gateway::WsEvent::Kind::Stop:
        log()->info("{} WebSocket shutting down", label());
        ws.close();
        co_return ChannelResult<>{};
      case gateway::WsEvent::Kind::Closed:
        log()->info("{} WebSocket closed by server: {}", label(), gateway::close_frame_text(ev.close));
        co_return ChannelResult<>{};
      case gateway::WsEvent::Kind::Error:
        co_return std::unexpected(fmt::format("{} WebSocket stream error: {}", label(), ev.data));
      case gateway::WsEvent::Kind::Text:
        log()->debug("{} WS unexpected text message: {}", label(), base::utf8::truncate(ev.data, 200));
        break;
      case gateway::WsEvent::Kind::Timer: {
        auto sent = co_await ws.send_binary(feishu::encode_frame(feishu::build_ping_frame(service)));
        if (!sent) co_return std::unexpected(sent.error());
        next_ping = std::chrono::steady_clock::now() + period;
        break;
      }
      case gateway::WsEvent::Kind::Binary: {
        auto frame = feishu::decode_frame(ev.data);
        if (!frame) {
          log()->warn("{} WS decode frame failed: {}", label(), frame.error());
          break;
        }
        if (frame->method == feishu::kMethodControl) {
          if (auto secs = feishu::parse_pong_interval(*frame); secs && *secs > 0) {
            log()->debug("{} WS update ping interval to {}s", label(), *secs);
            period = std::chrono::seconds(std::min<std::uint64_t>(*secs, 24 * 3600));
            next_ping = std::chrono::steady_clock::now() + period;
          }
          break;
        }
        if (frame->method != feishu::kMethodData) {
          log()->debug("{} WS unhandled frame method: {}", label(), frame->method);
          break;
        }
        if (feishu::ws_header(frame->headers, "type").value_or("") != "event" || !frame->payload) break;
        auto whole = feishu::combine_payload(frame->headers, *frame->payload, parts);
        if (!whole) break;
        std::uint16_t code = 200;
        json event = json::parse(*whole, nullptr, false);
        if (event.is_discarded() || base::json_too_deep(event)) {
          log()->warn("WS event payload parse failed: {}", "not JSON");
          code = 500;
        } else {
          bool repeated = false;
          if (event.is_object() && event.contains("header") && event["header"].is_object()) {
            const json& header = event["header"];
            if (auto it = header.find("event_id"); it != header.end() && it->is_string())
              repeated = event_dedup_->check_and_insert(it->get<std::string>());
          }
          if (!repeated) {
            if (auto msg = feishu::parse_event(event, bot_names_, name());
                msg && !message_dedup_->check_and_insert(msg->platform_message_id)) {
              // A closed queue: nobody reads any more, so nothing is acknowledged.
              if (!co_await queue.send(std::move(*msg))) break;
            }
          }
        }
        auto sent = co_await ws.send_binary(feishu::encode_frame(feishu::build_ack_frame(*frame, code)));
        if (!sent) co_return std::unexpected(sent.error());
        break;
      }
    }
  }
}

asio::awaitable<void> FeishuAdapter::websocket_loop(hooks::InboundQueue queue) {
  // The task keeps the adapter alive until it has seen the shutdown signal.
  const auto self = shared_from_this();
  (void)self;
  log()->info("Starting {} WebSocket mode", label());
  auto stop = frame_.shutdown();
  // Never set back: a platform that drops connections at once is not hammered.
  Backoff backoff(reconnect_initial, std::chrono::seconds(60));
  for (;;) {
    if (stop.borrow()) break;
    auto ran = co_await run_websocket_inner(queue);
    if (ran) {
      log()->info("{} WebSocket connection closed", label());
    } else {
      log()->error("{} WebSocket error: {}", label(), ran.error());
    }
    if (stop.borrow()) break;
    log()->warn("{} WebSocket reconnecting in {}", label(), gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(stop)) break;
  }
  log()->info("{} WebSocket loop stopped", label());
}

std::optional<BuiltAdapter> build_feishu_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.feishu;
  auto secret = read(cfg.app_secret_env, "Feishu");
  if (!secret) return std::nullopt;
  const FeishuRegion region = parse_feishu_region(cfg.region);
  if (cfg.mode == types::FeishuMode::Websocket)
    return BuiltAdapter{FeishuAdapter::new_websocket(cfg.app_id, std::move(*secret), region, cfg.bot_names),
                        cfg.default_agent};
  FeishuWebhookSettings hook;
  hook.path = cfg.webhook_path;
  if (cfg.verification_token) hook.verification_token = cfg.verification_token->value();
  if (cfg.encrypt_key_env) {
    auto key = read(*cfg.encrypt_key_env, "Feishu");
    if (!key) return std::nullopt;
    hook.encrypt_key = std::move(*key);
  }
  return BuiltAdapter{FeishuAdapter::with_config(cfg.app_id, std::move(*secret), cfg.webhook_port, region,
                                                 std::move(hook), cfg.bot_names),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
