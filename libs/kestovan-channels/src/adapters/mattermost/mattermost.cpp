#include "adapters/mattermost/mattermost.hpp"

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

constexpr std::size_t kMattermostPieceBytes = 16383;

base::HttpRequest mattermost_request(std::string method, std::string url, const base::SecretText& token) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header("Authorization", "Bearer " + token.value(), true);
  return req;
}

struct MattermostTask {
  std::string url;
  base::SecretText token;
  std::vector<std::string> allowed_channels;
  std::optional<std::string> bot_id;  // known before the task starts, never changed after
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

enum class MattermostNext { Leave, End };

asio::awaitable<MattermostNext> mattermost_connection(MattermostTask& t, gateway::WsSession& ws) {
  for (;;) {
    auto ev = co_await ws.next(t.stop);
    switch (ev.kind) {
      case WsEvent::Kind::Stop:
        log()->info("Mattermost adapter shutting down");
        ws.close();
        co_return MattermostNext::End;
      case WsEvent::Kind::Closed:
        log()->info("Mattermost WebSocket closed by server");
        co_return MattermostNext::Leave;
      case WsEvent::Kind::Error:
        log()->warn("Mattermost WebSocket error: {}", ev.data);
        co_return MattermostNext::Leave;
      case WsEvent::Kind::Binary:
      case WsEvent::Kind::Timer:
        continue;
      case WsEvent::Kind::Text:
        break;
    }
    auto frame = gateway::parse_json(ev.data);
    if (!frame) {
      log()->warn("Mattermost: failed to parse message: {}", "not JSON");
      continue;
    }
    if (gateway::member(*frame, "status")) {
      const auto status = gateway::text_at(*frame, "status");
      if (status == "OK") {
        log()->debug("Mattermost WebSocket authentication successful");
        continue;
      }
      // A refused challenge leaves a socket that delivers nothing: start over.
      log()->warn("Mattermost WebSocket auth response: {}", status);
      ws.close();
      co_return MattermostNext::Leave;
    }
    auto msg = parse_mattermost_event(*frame, t.bot_id, t.allowed_channels);
    if (!msg) continue;
    log()->debug("Mattermost message from {}: {}", msg->sender.display_name, debug_text(msg->content));
    const bool taken = co_await t.queue.send(std::move(*msg));
    if (!taken) co_return MattermostNext::End;
  }
}

asio::awaitable<void> mattermost_task(MattermostTask t) {
  Backoff backoff;
  for (;;) {
    if (t.stop.borrow()) break;
    log()->info("Connecting to Mattermost WebSocket at {}", t.url);
    auto ws = co_await gateway::WsSession::open(t.url);
    if (!ws) {
      log()->warn("Mattermost WebSocket connection failed: {}, retrying in {}", ws.error(),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    backoff.reset();
    log()->info("Mattermost WebSocket connected");
    auto challenge =
        json{{"action", "authentication_challenge"}, {"data", {{"token", t.token.value()}}}, {"seq", 1}}.dump();
    auto sent = co_await ws->send_text(std::move(challenge));
    if (!sent) {
      log()->warn("Mattermost WebSocket auth send failed: {}", sent.error());
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    if (co_await mattermost_connection(t, *ws) == MattermostNext::End) co_return;
    if (t.stop.borrow()) break;
    log()->warn("Mattermost: reconnecting in {}", gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Mattermost WebSocket loop stopped");
}

}  // namespace

std::string mattermost_websocket_url(std::string_view server_url) {
  std::string base;
  if (server_url.starts_with("https://")) {
    base = "wss://" + std::string(server_url.substr(8));
  } else if (server_url.starts_with("http://")) {
    base = "ws://" + std::string(server_url.substr(7));
  } else {
    base = "wss://" + std::string(server_url);
  }
  while (base.ends_with('/')) base.pop_back();
  return base + "/api/v4/websocket";
}

std::optional<ChannelMessage> parse_mattermost_event(const json& frame, const std::optional<std::string>& bot_id,
                                                     const std::vector<std::string>& allowed_channels) {
  if (gateway::text_at(frame, "event") != "posted") return std::nullopt;
  const auto* data = gateway::member(frame, "data");
  if (!data) return std::nullopt;
  const auto* post_text = gateway::member(*data, "post");
  if (!post_text || !post_text->is_string()) return std::nullopt;
  auto post = gateway::parse_json(post_text->get<std::string>());
  if (!post) return std::nullopt;
  const auto user_id = gateway::text_at(*post, "user_id");
  const auto channel_id = gateway::text_at(*post, "channel_id");
  auto message = gateway::text_at(*post, "message");
  if (bot_id && *bot_id == user_id) return std::nullopt;
  if (!allowed_channels.empty() &&
      std::find(allowed_channels.begin(), allowed_channels.end(), channel_id) == allowed_channels.end()) {
    return std::nullopt;
  }
  if (message.empty()) return std::nullopt;
  ChannelMessage msg;
  msg.channel = ChannelType::Kind::Mattermost;
  msg.platform_message_id = gateway::text_at(*post, "id");
  msg.sender.platform_id = channel_id;
  msg.sender.display_name = gateway::text_at(*data, "sender_name", user_id);
  msg.timestamp = base::Timestamp::now();
  const auto* type = gateway::member(*data, "channel_type");
  msg.is_group = !(type && type->is_string() && type->get<std::string>() == "D");
  if (auto root = gateway::text_at(*post, "root_id"); !root.empty()) msg.thread_id = std::move(root);
  msg.metadata[std::string(kMetaSenderUserId)] = user_id;
  msg.content = gateway::text_or_command(std::move(message), false);
  return msg;
}

MattermostAdapter::MattermostAdapter(std::string server_url, std::string token,
                                     std::vector<std::string> allowed_channels)
    : server_url_(std::move(server_url)),
      token_(std::move(token)),
      allowed_channels_(std::move(allowed_channels)),
      client_(gateway::make_http_client()),
      bot_user_id_(std::make_shared<std::optional<std::string>>()) {
  while (server_url_.ends_with('/')) server_url_.pop_back();
}

asio::awaitable<ChannelResult<ChannelStream>> MattermostAdapter::start() {
  if (auto ok = life_.begin("Mattermost"); !ok) co_return std::unexpected(ok.error());
  auto got = co_await client_.send(mattermost_request("GET", server_url_ + "/api/v4/users/me", token_));
  if (!got) co_return std::unexpected(got.error().message);
  if (!got->is_success()) {
    co_return std::unexpected("Mattermost auth failed " + gateway::status_text(*got) + ": " + got->body);
  }
  auto me = gateway::parse_json(got->body);
  if (!me) co_return std::unexpected(std::string("Mattermost: users/me answer is not JSON"));
  const auto id = gateway::text_at(*me, "id", "unknown");
  log()->info("Mattermost authenticated as {} ({})", gateway::text_at(*me, "username", "unknown"), id);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  MattermostTask task{
      mattermost_websocket_url(server_url_), token_, allowed_channels_, id, life_.watch(), std::move(tx)};
  co_await gateway::spawn(mattermost_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> MattermostAdapter::post(const std::string& channel, const std::string& text,
                                                         const std::string* root) {
  for (auto piece : split_message(text, kMattermostPieceBytes)) {
    json body = {{"channel_id", channel}, {"message", piece}};
    if (root) body["root_id"] = *root;
    auto req = mattermost_request("POST", server_url_ + "/api/v4/posts", token_);
    req.header("Content-Type", "application/json");
    req.body = body.dump();
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(got.error().message);
    if (!got->is_success()) {
      // A refused piece is a failed delivery: the bridge records it.
      const auto what = gateway::status_text(*got) + ": " + got->body;
      if (root) {
        log()->warn("Mattermost send_in_thread failed {}", what);
      } else {
        log()->warn("Mattermost sendMessage failed {}", what);
      }
      co_return std::unexpected("Mattermost API error " + what);
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> MattermostAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  co_return co_await post(user.platform_id, text, nullptr);
}

asio::awaitable<ChannelResult<>> MattermostAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                                                   const std::string& thread_id) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  co_return co_await post(user.platform_id, text, &thread_id);
}

asio::awaitable<ChannelResult<>> MattermostAdapter::send_typing(const ChannelUser& user) {
  auto req = mattermost_request("POST", server_url_ + "/api/v4/users/me/typing", token_);
  req.header("Content-Type", "application/json");
  req.body = json{{"channel_id", user.platform_id}}.dump();
  (void)co_await client_.send(std::move(req));
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> MattermostAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_mattermost_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.mattermost;
  if (cfg.server_url.empty()) {
    log()->warn("Mattermost channel: server_url is not set");
    return std::nullopt;
  }
  auto token = read(cfg.token_env, "Mattermost");
  if (!token) return std::nullopt;
  return BuiltAdapter{std::make_shared<MattermostAdapter>(cfg.server_url, std::move(*token), cfg.allowed_channels),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
