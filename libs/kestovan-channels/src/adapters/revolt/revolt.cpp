#include "adapters/revolt/revolt.hpp"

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

constexpr std::size_t kRevoltPieceBytes = 2000;
constexpr std::chrono::seconds kRevoltPingEvery{20};

base::HttpRequest revolt_request(std::string method, std::string url, const base::SecretText& token) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header("x-bot-token", token.value(), true);
  return req;
}

struct RevoltTask {
  std::string ws_url;
  base::SecretText token;
  std::string bot_id;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

enum class RevoltNext { Leave, End };

asio::awaitable<RevoltNext> revolt_connection(RevoltTask& t, gateway::WsSession& ws) {
  using Clock = std::chrono::steady_clock;
  auto next_ping = Clock::now();  // the first Ping follows Authenticate at once
  auto heard = Clock::now();
  for (;;) {
    // The server answers every Ping: silence for two periods means the socket is dead.
    const auto deadline = std::min(next_ping, heard + 2 * kRevoltPingEvery);
    auto ev = co_await ws.next(t.stop, deadline);
    if (ev.kind == WsEvent::Kind::Stop) {
      log()->info("Revolt adapter shutting down");
      ws.close();
      co_return RevoltNext::End;
    }
    if (ev.kind == WsEvent::Kind::Timer) {
      if (Clock::now() >= heard + 2 * kRevoltPingEvery) {
        log()->warn("Revolt: no answer from the server for {}, reconnecting",
                    gateway::seconds_text(2 * kRevoltPingEvery));
        co_return RevoltNext::Leave;
      }
      auto ping = json{{"type", "Ping"}, {"data", 0}}.dump();
      auto sent = co_await ws.send_text(std::move(ping));
      if (!sent) {
        log()->warn("Revolt: heartbeat send failed: {}", sent.error());
        co_return RevoltNext::Leave;
      }
      next_ping = Clock::now() + kRevoltPingEvery;
      continue;
    }
    if (ev.kind == WsEvent::Kind::Closed) {
      log()->info("Revolt WebSocket closed by server");
      co_return RevoltNext::Leave;
    }
    if (ev.kind == WsEvent::Kind::Error) {
      log()->warn("Revolt WebSocket error: {}", ev.data);
      co_return RevoltNext::Leave;
    }
    heard = Clock::now();
    if (ev.kind != WsEvent::Kind::Text) continue;
    auto event = gateway::parse_json(ev.data);
    if (!event) continue;
    const auto type = gateway::text_at(*event, "type");
    if (type == "Authenticated") {
      log()->info("Revolt: successfully authenticated");
    } else if (type == "Ready") {
      log()->info("Revolt: ready, receiving events");
    } else if (type == "Pong") {
      log()->debug("Revolt: pong received");
    } else if (type == "Error") {
      const auto error = gateway::text_at(*event, "error", "unknown");
      log()->warn("Revolt WebSocket error: {}", error);
      if (error == "InvalidSession" || error == "NotAuthenticated") co_return RevoltNext::Leave;
    } else if (type == "Message") {
      auto msg = parse_revolt_message(*event, t.bot_id);
      if (!msg) continue;
      const bool taken = co_await t.queue.send(std::move(*msg));
      if (!taken) co_return RevoltNext::End;
    }
  }
}

asio::awaitable<void> revolt_task(RevoltTask t) {
  Backoff backoff;
  for (;;) {
    if (t.stop.borrow()) break;
    auto ws = co_await gateway::WsSession::open(t.ws_url + "/?format=json");
    if (!ws) {
      log()->warn("Revolt WebSocket connection failed: {}", ws.error());
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    log()->info("Revolt WebSocket connected");
    backoff.reset();
    auto auth = json{{"type", "Authenticate"}, {"token", t.token.value()}}.dump();
    auto sent = co_await ws->send_text(std::move(auth));
    if (!sent) {
      log()->warn("Revolt: failed to send auth frame: {}", sent.error());
      // Waited out all the same: a server that drops every socket at once is not hammered.
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    if (co_await revolt_connection(t, *ws) == RevoltNext::End) co_return;
    log()->warn("Revolt WebSocket disconnected, reconnecting in {}s", backoff.peek().count() / 1000);
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Revolt WebSocket loop stopped");
}

}  // namespace

std::optional<ChannelMessage> parse_revolt_message(const json& event, const std::string& bot_id) {
  if (gateway::text_at(event, "type") != "Message") return std::nullopt;
  const auto author = gateway::text_at(event, "author");
  if (author == bot_id) return std::nullopt;
  if (author.find_first_not_of('0') == std::string::npos) return std::nullopt;
  auto content = gateway::text_at(event, "content");
  if (content.empty()) return std::nullopt;
  ChannelMessage msg;
  msg.channel = ChannelType::custom("revolt");
  msg.platform_message_id = gateway::text_at(event, "_id");
  const auto channel = gateway::text_at(event, "channel");
  msg.sender.platform_id = channel;
  msg.sender.display_name = author;
  msg.timestamp = base::Timestamp::now();
  msg.is_group = true;
  msg.metadata["channel_id"] = channel;
  msg.metadata["author_id"] = author;
  msg.metadata[std::string(kMetaSenderUserId)] = author;
  if (auto nonce = gateway::text_at(event, "nonce"); !nonce.empty()) msg.metadata["nonce"] = nonce;
  if (const auto* replies = gateway::member(event, "replies")) msg.metadata["replies"] = *replies;
  if (const auto* att = gateway::member(event, "attachments"); att && att->is_array() && !att->empty()) {
    msg.metadata["attachments"] = *att;
  }
  msg.content = gateway::text_or_command(std::move(content), true);
  return msg;
}

RevoltAdapter::RevoltAdapter(std::string bot_token, std::string api_url, std::string ws_url)
    : bot_token_(std::move(bot_token)),
      api_url_(std::move(api_url)),
      ws_url_(std::move(ws_url)),
      client_(gateway::make_http_client()) {}

asio::awaitable<ChannelResult<ChannelStream>> RevoltAdapter::start() {
  if (auto ok = life_.begin("Revolt"); !ok) co_return std::unexpected(ok.error());
  auto got = co_await client_.send(revolt_request("GET", api_url_ + "/users/@me", bot_token_));
  if (!got) co_return std::unexpected(got.error().message);
  if (!got->is_success()) {
    co_return std::unexpected("Revolt authentication failed " + gateway::status_text(*got) + ": " + got->body);
  }
  auto me = gateway::parse_json(got->body);
  if (!me) co_return std::unexpected(std::string("Revolt: users/@me answer is not JSON"));
  const auto id = gateway::text_at(*me, "_id");
  log()->info("Revolt adapter authenticated as {} ({})", gateway::text_at(*me, "username", "unknown"), id);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  RevoltTask task{ws_url_, bot_token_, id, life_.watch(), std::move(tx)};
  co_await gateway::spawn(revolt_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> RevoltAdapter::send(const ChannelUser& user, ChannelContent content) {
  std::string text;
  if (const auto* image = std::get_if<content::Image>(&content)) {
    text = image->caption ? "![" + *image->caption + "](" + image->url + ")" : "![image](" + image->url + ")";
  } else {
    text = gateway::text_or(content, gateway::kUnsupported);
  }
  for (auto piece : split_message(text, kRevoltPieceBytes)) {
    auto req = revolt_request("POST", api_url_ + "/channels/" + user.platform_id + "/messages", bot_token_);
    req.header("Content-Type", "application/json");
    req.body = json{{"content", piece}}.dump();
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(got.error().message);
    if (!got->is_success()) {
      co_return std::unexpected("Revolt send message error " + gateway::status_text(*got) + ": " + got->body);
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> RevoltAdapter::send_typing(const ChannelUser& user) {
  (void)co_await client_.send(
      revolt_request("POST", api_url_ + "/channels/" + user.platform_id + "/typing", bot_token_));
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> RevoltAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_revolt_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.revolt;
  auto token = read(cfg.bot_token_env, "Revolt");
  if (!token) return std::nullopt;
  return BuiltAdapter{
      std::make_shared<RevoltAdapter>(std::move(*token), cfg.api_url, platform_endpoint("revolt", kRevoltWsUrl)),
      cfg.default_agent};
}

}  // namespace kestovan::channels
