#include "adapters/dingtalk_stream/dingtalk_stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/backoff.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using gateway::WsEvent;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kDingTalkPieceBytes = 20000;
constexpr std::int64_t kDingTalkRenewMargin = 300;
constexpr std::int64_t kDingTalkDefaultLifetime = 7200;
constexpr std::string_view kDingTalkTokenHeader = "x-acs-dingtalk-access-token";

asio::awaitable<ChannelResult<std::string>> dingtalk_fetch_token(const base::HttpClient& client,
                                                                 const std::string& api_base,
                                                                 const DingTalkStreamAdapter::Credentials& creds,
                                                                 DingTalkTokenCache& cache) {
  if (auto cached = cache.valid()) co_return *cached;
  const auto fetched_at = cache.now();
  auto req =
      base::HttpRequest::post_json(api_base + "/v1.0/oauth2/accessToken",
                                   json{{"appKey", creds.app_key}, {"appSecret", creds.app_secret.value()}}.dump());
  auto got = co_await client.send(std::move(req));
  if (!got) co_return std::unexpected(got.error().message);
  if (got->status >= 400) co_return std::unexpected("token request refused: HTTP " + gateway::status_text(*got));
  auto body = gateway::parse_json(got->body);
  if (!body) co_return std::unexpected(std::string("token answer is not JSON"));
  const auto* token = gateway::member(*body, "accessToken");
  if (!token || !token->is_string()) co_return std::unexpected(std::string("missing accessToken"));
  std::int64_t lifetime = kDingTalkDefaultLifetime;
  if (const auto* exp = gateway::member(*body, "expireIn");
      exp && exp->is_number_integer() && exp->get<std::int64_t>() >= 0) {
    lifetime = exp->get<std::int64_t>();
  }
  cache.store(token->get<std::string>(), lifetime, fetched_at);
  co_return token->get<std::string>();
}

struct DingTalkTask {
  std::string api_base;
  DingTalkStreamAdapter::Credentials creds;
  base::HttpClient client;
  std::shared_ptr<DingTalkTokenCache> cache;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

asio::awaitable<ChannelResult<std::string>> dingtalk_endpoint(const DingTalkTask& t, const std::string& token) {
  ordered_json body;
  body["clientId"] = t.creds.app_key;
  body["clientSecret"] = t.creds.app_secret.value();
  body["subscriptions"] =
      ordered_json::array({ordered_json{{"type", "CALLBACK"}, {"topic", "/v1.0/im/bot/messages/get"}}});
  body["ua"] = "duskwell/0.3";
  body["localIp"] = "";
  auto req = base::HttpRequest::post_json(t.api_base + "/v1.0/gateway/connections/open", body.dump());
  req.header(std::string(kDingTalkTokenHeader), token, true);
  auto got = co_await t.client.send(std::move(req));
  if (!got) co_return std::unexpected(got.error().message);
  if (got->status >= 400) co_return std::unexpected("HTTP " + gateway::status_text(*got));
  auto answer = gateway::parse_json(got->body);
  const auto* endpoint = answer ? gateway::member(*answer, "endpoint") : nullptr;
  const auto* ticket = answer ? gateway::member(*answer, "ticket") : nullptr;
  if (!endpoint || !endpoint->is_string() || !ticket || !ticket->is_string()) {
    co_return std::unexpected(std::string("undecodable open-connection answer"));
  }
  co_return dingtalk_ws_url(endpoint->get<std::string>(), ticket->get<std::string>());
}

// A robot message as an inbound message: the payload object, or a string holding it.
std::optional<ChannelMessage> dingtalk_message(const json& data) {
  const json* payload = &data;
  std::optional<json> inner;
  if (data.is_string()) {
    inner = gateway::parse_json(data.get<std::string>());
    if (!inner) return std::nullopt;
    payload = &*inner;
  }
  if (!payload->is_object()) return std::nullopt;
  const auto* text = gateway::member(*payload, "text");
  if (text) {
    const auto* c = gateway::member(*text, "content");
    if (!c || !c->is_string()) return std::nullopt;  // a text object without its content
  }
  if (gateway::text_at(*payload, "msgtype") != "text" || !text) return std::nullopt;
  auto body = std::string(base::utf8::trim(gateway::text_at(*text, "content")));
  if (body.empty()) return std::nullopt;
  ChannelMessage msg;
  msg.channel = ChannelType::custom("dingtalk_stream");
  msg.platform_message_id = gateway::text_at(*payload, "messageId");
  const auto staff = gateway::text_at(*payload, "senderStaffId");
  msg.sender.platform_id = staff.empty() ? gateway::text_at(*payload, "senderId") : staff;
  msg.sender.display_name = gateway::text_at(*payload, "senderNick");
  msg.timestamp = base::Timestamp::now();
  msg.is_group = gateway::text_at(*payload, "conversationType") == "2";
  msg.metadata["conversation_id"] = gateway::text_at(*payload, "conversationId");
  msg.content = gateway::text_or_command(std::move(body), true);
  return msg;
}

asio::awaitable<void> dingtalk_frame(const DingTalkTask& t, gateway::WsSession& ws, const std::string& text) {
  auto frame = gateway::parse_json(text);
  const auto* headers = frame ? gateway::member(*frame, "headers") : nullptr;
  const auto* type = frame ? gateway::member(*frame, "type") : nullptr;
  if (!type || !type->is_string() || !headers || !headers->is_object()) {
    log()->warn("DingTalk Stream: bad frame: {}", "not a frame with type and headers");
    co_return;
  }
  const auto kind = type->get<std::string>();
  const auto message_id = gateway::text_at(*headers, "messageId");
  const auto topic = gateway::text_at(*headers, "topic");
  if (kind == "EVENT" || kind == "CALLBACK") {
    static const json kNull;
    const auto* data = gateway::member(*frame, "data");
    if (auto msg = dingtalk_message(data ? *data : kNull)) {
      if (!co_await t.queue.send(std::move(*msg))) log()->error("DingTalk Stream: channel receiver dropped");
    }
  }
  const bool ping = kind == "SYSTEM" && topic == "ping";
  auto ack = dingtalk_ack(message_id, ping ? std::string("pong") : topic);
  (void)co_await ws.send_text(std::move(ack));
}

asio::awaitable<void> dingtalk_task(DingTalkTask t) {
  // 2, 4, 8 ... 60 seconds; back to 2 after a connection.
  Backoff backoff(std::chrono::seconds(2), std::chrono::seconds(60));
  for (;;) {
    if (t.stop.borrow()) break;
    auto token = co_await dingtalk_fetch_token(t.client, t.api_base, t.creds, *t.cache);
    if (!token) {
      log()->warn("DingTalk Stream: token fetch failed: {}", token.error());
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    auto url = co_await dingtalk_endpoint(t, *token);
    if (!url) {
      log()->warn("DingTalk Stream: endpoint fetch failed: {}", url.error());
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    log()->info("DingTalk Stream: connecting to {}...", base::utf8::truncate(*url, 60));
    auto ws = co_await gateway::WsSession::open(*url);
    if (!ws) {
      log()->warn("DingTalk Stream: WS connect failed: {}", ws.error());
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    log()->info("DingTalk Stream: connected");
    backoff.reset();
    bool leave = false;
    while (!leave) {
      auto ev = co_await ws->next(t.stop);
      switch (ev.kind) {
        case WsEvent::Kind::Stop:
          log()->info("DingTalk Stream: graceful shutdown");
          co_return;
        case WsEvent::Kind::Closed:
          log()->info("DingTalk Stream: close frame");
          leave = true;
          break;
        case WsEvent::Kind::Error:
          log()->warn("DingTalk Stream: WS error: {}", ev.data);
          leave = true;
          break;
        case WsEvent::Kind::Text:
          co_await dingtalk_frame(t, *ws, ev.data);
          break;
        case WsEvent::Kind::Binary:
        case WsEvent::Kind::Timer:
          break;
      }
    }
    if (t.stop.borrow()) break;
    log()->info("DingTalk Stream: reconnecting in {}", gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("DingTalk Stream: shutdown requested");
}

}  // namespace

DingTalkTokenCache::DingTalkTokenCache(Clock now) : now_(std::move(now)) {
  if (!now_) {
    now_ = [] { return base::Timestamp::now().unix_seconds(); };
  }
}

std::optional<std::string> DingTalkTokenCache::valid() const {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (!token_.empty() && expires_at_ > now + kDingTalkRenewMargin) return token_;
  return std::nullopt;
}

void DingTalkTokenCache::store(std::string token, std::int64_t lifetime_seconds, std::int64_t fetched_at) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  expires_at_ = fetched_at + lifetime_seconds;
}

std::int64_t DingTalkTokenCache::expires_at() const {
  std::lock_guard lock(mutex_);
  return expires_at_;
}

std::string dingtalk_ack(std::string_view message_id, std::string_view topic) {
  ordered_json headers;
  headers["contentType"] = "application/json";
  headers["messageId"] = message_id;
  headers["topic"] = topic;
  ordered_json ack;
  ack["code"] = 200;
  ack["headers"] = std::move(headers);
  ack["message"] = "OK";
  ack["data"] = "";
  return ack.dump();
}

std::string dingtalk_ws_url(std::string_view endpoint, std::string_view ticket) {
  std::string url(endpoint);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "ticket=";
  url += ticket;
  return url;
}

DingTalkStreamAdapter::DingTalkStreamAdapter(std::string app_key, std::string app_secret, std::string robot_code,
                                             DingTalkOptions options)
    : creds_{std::move(app_key), base::SecretText(std::move(app_secret))},
      robot_code_(std::move(robot_code)),
      options_(std::move(options)),
      client_(gateway::make_http_client()),
      cache_(std::make_shared<DingTalkTokenCache>(options_.clock)) {}

asio::awaitable<ChannelResult<ChannelStream>> DingTalkStreamAdapter::start() {
  if (auto ok = life_.begin("DingTalk Stream"); !ok) co_return std::unexpected(ok.error());
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  log()->info("DingTalk Stream adapter starting WebSocket connection");
  DingTalkTask task{options_.api_base, creds_, client_, cache_, life_.watch(), std::move(tx)};
  co_await gateway::spawn(dingtalk_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<std::string>> DingTalkStreamAdapter::get_token() const {
  co_return co_await dingtalk_fetch_token(client_, options_.api_base, creds_, *cache_);
}

asio::awaitable<ChannelResult<>> DingTalkStreamAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (user.platform_id.empty()) co_return std::unexpected(std::string("DingTalk Stream: no platform_id to reply to"));
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  const auto text = gateway::text_or(content, "(unsupported)");
  const auto pieces = split_message(text, kDingTalkPieceBytes);
  auto ex = co_await asio::this_coro::executor;
  for (auto piece : pieces) {
    const auto param = json{{"content", piece}}.dump();
    auto body = json{{"msgKey", "sampleText"},
                     {"msgParam", param},
                     {"robotCode", robot_code_},
                     {"userIds", json::array({user.platform_id})}}
                    .dump();
    auto req = base::HttpRequest::post_json(options_.api_base + "/v1.0/robot/oToMessages/batchSend", std::move(body));
    req.header(std::string(kDingTalkTokenHeader), *token, true);
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(got.error().message);
    if (!got->is_success()) {
      co_return std::unexpected("DingTalk batchSend error " + gateway::status_text(*got) + ": " + got->body);
    }
    if (pieces.size() > 1) {
      asio::steady_timer pause(ex, options_.piece_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> DingTalkStreamAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_dingtalk_stream_adapter(const types::ChannelsConfig& channels,
                                                          const TokenReader& read) {
  const auto& cfg = *channels.dingtalk_stream;
  auto key = read(cfg.app_key_env, "DingTalk Stream");
  if (!key) return std::nullopt;
  auto secret = read(cfg.app_secret_env, "DingTalk Stream");
  if (!secret) return std::nullopt;
  auto robot = read(cfg.robot_code_env, "DingTalk Stream");
  if (!robot) return std::nullopt;
  DingTalkOptions options;
  options.api_base = platform_endpoint("dingtalk_stream", kDingTalkApiBase);
  return BuiltAdapter{std::make_shared<DingTalkStreamAdapter>(std::move(*key), std::move(*secret), std::move(*robot),
                                                              std::move(options)),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
