#include "adapters/webex/webex.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/channels/adapters/backoff.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using gateway::WsEvent;
using nlohmann::json;

namespace {

constexpr std::size_t kWebexPieceBytes = 7439;

base::HttpRequest webex_request(std::string method, std::string url, const base::SecretText& token) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header("Authorization", "Bearer " + token.value(), true);
  return req;
}

struct WebexTask {
  std::string api_base;
  std::string mercury_url;
  base::SecretText token;
  std::string bot_id;
  std::vector<std::string> allowed_rooms;
  base::HttpClient client;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

// One activity: nothing unless it is another person's post in an allowed room, whose message
// is then fetched.
asio::awaitable<std::optional<ChannelMessage>> webex_activity(const WebexTask& t, const json& frame) {
  const auto* data = gateway::member(frame, "data");
  const auto* activity = data ? gateway::member(*data, "activity") : nullptr;
  if (!activity || gateway::text_at(*activity, "verb") != "post") co_return std::nullopt;
  const auto* actor = gateway::member(*activity, "actor");
  if (actor && gateway::text_at(*actor, "id") == t.bot_id) co_return std::nullopt;
  const auto* object = gateway::member(*activity, "object");
  const auto message_id = object ? gateway::text_at(*object, "id") : std::string();
  if (message_id.empty()) co_return std::nullopt;
  const auto* target = gateway::member(*activity, "target");
  const auto room = target ? gateway::text_at(*target, "id") : std::string();
  if (!t.allowed_rooms.empty() &&
      std::find(t.allowed_rooms.begin(), t.allowed_rooms.end(), room) == t.allowed_rooms.end()) {
    co_return std::nullopt;
  }
  auto got = co_await t.client.send(webex_request("GET", t.api_base + "/messages/" + message_id, t.token));
  if (!got) {
    log()->warn("Webex: message fetch error: {}", got.error().message);
    co_return std::nullopt;
  }
  if (!got->is_success()) {
    log()->warn("Webex: failed to fetch message {}", message_id);
    co_return std::nullopt;
  }
  const auto message = gateway::parse_json(got->body).value_or(json::object());
  auto text = gateway::text_at(message, "text");
  if (text.empty()) co_return std::nullopt;
  const auto email = gateway::text_at(message, "personEmail", "unknown");
  const auto person = gateway::text_at(message, "personId");
  ChannelMessage msg;
  msg.channel = ChannelType::custom("webex");
  msg.platform_message_id = message_id;
  msg.sender.platform_id = gateway::text_at(message, "roomId", room);
  msg.sender.display_name = email;
  msg.timestamp = base::Timestamp::now();
  msg.is_group = gateway::text_at(message, "roomType", "group") == "group";
  msg.metadata["sender_id"] = person;
  msg.metadata[std::string(kMetaSenderEmail)] = email;
  msg.metadata[std::string(kMetaSenderUserId)] = person;
  msg.content = gateway::text_or_command(std::move(text), true);
  co_return msg;
}

asio::awaitable<void> webex_task(WebexTask t) {
  Backoff backoff;
  if (!gateway::header_safe(t.token.value())) {
    log()->warn("Webex: failed to build WS request: {}", "the token holds control characters");
    co_return;
  }
  base::WebSocketOptions options;
  options.headers.push_back({"Authorization", "Bearer " + t.token.value(), true});
  for (;;) {
    if (t.stop.borrow()) break;
    auto ws = co_await gateway::WsSession::open(t.mercury_url, options);
    if (!ws) {
      log()->warn("Webex: WebSocket connection failed: {}, retrying in {}", ws.error(),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    log()->info("Webex Mercury WebSocket connected");
    backoff.reset();
    bool leave = false;
    while (!leave) {
      auto ev = co_await ws->next(t.stop);
      switch (ev.kind) {
        case WsEvent::Kind::Stop:
          log()->info("Webex adapter shutting down");
          co_return;
        case WsEvent::Kind::Closed:
          log()->info("Webex WS stream ended");
          leave = true;
          break;
        case WsEvent::Kind::Error:
          log()->warn("Webex WS read error: {}", ev.data);
          leave = true;
          break;
        case WsEvent::Kind::Text: {
          auto frame = gateway::parse_json(ev.data);
          if (!frame) break;
          auto msg = co_await webex_activity(t, *frame);
          if (!msg) break;
          const bool taken = co_await t.queue.send(std::move(*msg));
          if (!taken) co_return;
          break;
        }
        case WsEvent::Kind::Binary:
        case WsEvent::Kind::Timer:
          break;
      }
    }
    if (t.stop.borrow()) break;
    log()->warn("Webex: reconnecting in {}", gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Webex WebSocket loop stopped");
}

}  // namespace

WebexAdapter::WebexAdapter(std::string bot_token, std::vector<std::string> allowed_rooms, std::string api_base,
                           std::string mercury_url)
    : bot_token_(std::move(bot_token)),
      allowed_rooms_(std::move(allowed_rooms)),
      api_base_(std::move(api_base)),
      mercury_url_(std::move(mercury_url)),
      client_(gateway::make_http_client()) {}

asio::awaitable<ChannelResult<ChannelStream>> WebexAdapter::start() {
  if (auto ok = life_.begin("Webex"); !ok) co_return std::unexpected(ok.error());
  auto got = co_await client_.send(webex_request("GET", api_base_ + "/people/me", bot_token_));
  if (!got) co_return std::unexpected(got.error().message);
  if (!got->is_success()) co_return std::unexpected(std::string("Webex authentication failed"));
  auto me = gateway::parse_json(got->body);
  if (!me) co_return std::unexpected(std::string("Webex: people/me answer is not JSON"));
  const auto id = gateway::text_at(*me, "id", "unknown");
  log()->info("Webex adapter authenticated as {} ({})", gateway::text_at(*me, "displayName", "Kestovan Bot"), id);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  WebexTask task{api_base_, mercury_url_, bot_token_, id, allowed_rooms_, client_, life_.watch(), std::move(tx)};
  co_await gateway::spawn(webex_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> WebexAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  for (auto piece : split_message(text, kWebexPieceBytes)) {
    auto req = webex_request("POST", api_base_ + "/messages", bot_token_);
    req.header("Content-Type", "application/json");
    req.body = json{{"roomId", user.platform_id}, {"text", piece}}.dump();
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(got.error().message);
    if (!got->is_success())
      co_return std::unexpected("Webex API error " + gateway::status_text(*got) + ": " + got->body);
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> WebexAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_webex_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.webex;
  auto token = read(cfg.bot_token_env, "Webex");
  if (!token) return std::nullopt;
  return BuiltAdapter{
      std::make_shared<WebexAdapter>(std::move(*token), cfg.allowed_rooms, platform_endpoint("webex", kWebexApiBase),
                                     platform_endpoint("webex", kWebexMercuryUrl)),
      cfg.default_agent};
}

}  // namespace kestovan::channels
