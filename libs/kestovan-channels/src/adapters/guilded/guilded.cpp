#include "adapters/guilded/guilded.hpp"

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

constexpr std::size_t kGuildedPieceBytes = 4000;

base::HttpRequest guilded_request(std::string method, std::string url, const base::SecretText& token) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header("Authorization", "Bearer " + token.value(), true);
  return req;
}

struct GuildedTask {
  std::string ws_url;
  base::SecretText token;
  std::string bot_id;
  std::vector<std::string> server_ids;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

asio::awaitable<void> guilded_task(GuildedTask t) {
  Backoff backoff;
  if (!gateway::header_safe(t.token.value())) {
    log()->warn("Guilded: failed to build WS request: {}", "the token holds control characters");
    co_return;
  }
  base::WebSocketOptions options;
  options.headers.push_back({"Authorization", "Bearer " + t.token.value(), true});
  for (;;) {
    if (t.stop.borrow()) break;
    auto ws = co_await gateway::WsSession::open(t.ws_url, options);
    if (!ws) {
      log()->warn("Guilded: WebSocket connection failed: {}, retrying in {}", ws.error(),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    log()->info("Guilded WebSocket connected");
    backoff.reset();
    bool leave = false;
    while (!leave) {
      auto ev = co_await ws->next(t.stop);
      switch (ev.kind) {
        case WsEvent::Kind::Stop:
          log()->info("Guilded adapter shutting down");
          co_return;
        case WsEvent::Kind::Closed:
          log()->info("Guilded WS received close frame");
          leave = true;
          break;
        case WsEvent::Kind::Error:
          log()->warn("Guilded WS read error: {}", ev.data);
          leave = true;
          break;
        case WsEvent::Kind::Text: {
          auto frame = gateway::parse_json(ev.data);
          if (!frame) break;
          const auto* op = gateway::member(*frame, "op");
          if (op && op->is_number_integer() && op->get<std::int64_t>() == 1) {
            log()->info("Guilded: received welcome event");
            break;
          }
          auto msg = parse_guilded_message(*frame, t.bot_id, t.server_ids);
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
    log()->warn("Guilded: reconnecting in {}", gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Guilded WebSocket loop stopped");
}

}  // namespace

std::optional<ChannelMessage> parse_guilded_message(const json& frame, const std::string& bot_id,
                                                    const std::vector<std::string>& server_ids) {
  if (gateway::text_at(frame, "t") != "ChatMessageCreated") return std::nullopt;
  const auto* d = gateway::member(frame, "d");
  if (!d) return std::nullopt;
  const auto server = gateway::text_at(*d, "serverId");
  if (!server_ids.empty() && std::find(server_ids.begin(), server_ids.end(), server) == server_ids.end()) {
    return std::nullopt;
  }
  const auto* message = gateway::member(*d, "message");
  if (!message) return std::nullopt;
  const auto author = gateway::text_at(*message, "createdBy");
  if (author == bot_id) return std::nullopt;
  auto content = gateway::text_at(*message, "content");
  if (content.empty()) return std::nullopt;
  ChannelMessage msg;
  msg.channel = ChannelType::custom("guilded");
  msg.platform_message_id = gateway::text_at(*message, "id");
  msg.sender.platform_id = gateway::text_at(*message, "channelId");
  msg.sender.display_name = author;
  msg.timestamp = base::Timestamp::now();
  msg.is_group = true;
  msg.metadata["server_id"] = server;
  msg.metadata["created_by"] = author;
  msg.metadata[std::string(kMetaSenderUserId)] = author;
  msg.content = gateway::text_or_command(std::move(content), true);
  return msg;
}

GuildedAdapter::GuildedAdapter(std::string bot_token, std::vector<std::string> server_ids, std::string api_base,
                               std::string ws_url)
    : bot_token_(std::move(bot_token)),
      server_ids_(std::move(server_ids)),
      api_base_(std::move(api_base)),
      ws_url_(std::move(ws_url)),
      client_(gateway::make_http_client()) {}

asio::awaitable<ChannelResult<ChannelStream>> GuildedAdapter::start() {
  if (auto ok = life_.begin("Guilded"); !ok) co_return std::unexpected(ok.error());
  auto got = co_await client_.send(guilded_request("GET", api_base_ + "/users/@me", bot_token_));
  if (!got) co_return std::unexpected(got.error().message);
  if (!got->is_success()) co_return std::unexpected(std::string("Guilded authentication failed"));
  auto me = gateway::parse_json(got->body);
  if (!me) co_return std::unexpected(std::string("Guilded: users/@me answer is not JSON"));
  const auto* user = gateway::member(*me, "user");
  const auto id = user ? gateway::text_at(*user, "id", "unknown") : std::string("unknown");
  log()->info("Guilded adapter authenticated as bot {}", id);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  GuildedTask task{ws_url_, bot_token_, id, server_ids_, life_.watch(), std::move(tx)};
  co_await gateway::spawn(guilded_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> GuildedAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  for (auto piece : split_message(text, kGuildedPieceBytes)) {
    auto req = guilded_request("POST", api_base_ + "/channels/" + user.platform_id + "/messages", bot_token_);
    req.header("Content-Type", "application/json");
    req.body = json{{"content", piece}}.dump();
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(got.error().message);
    if (!got->is_success()) {
      co_return std::unexpected("Guilded API error " + gateway::status_text(*got) + ": " + got->body);
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> GuildedAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_guilded_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.guilded;
  auto token = read(cfg.bot_token_env, "Guilded");
  if (!token) return std::nullopt;
  return BuiltAdapter{
      std::make_shared<GuildedAdapter>(std::move(*token), cfg.server_ids, platform_endpoint("guilded", kGuildedApiBase),
                                       platform_endpoint("guilded", kGuildedWsUrl)),
      cfg.default_agent};
}

}  // namespace kestovan::channels
