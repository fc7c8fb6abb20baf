#include "adapters/discord/discord.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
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

constexpr std::string_view kDiscordGatewayQuery = "/?v=10&encoding=json";
constexpr std::uint64_t kDiscordDefaultHeartbeatMs = 45000;
constexpr std::size_t kDiscordPieceBytes = 2000;

bool listed(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::optional<std::uint64_t> unsigned_at(const json& j, std::string_view key) {
  const auto* m = gateway::member(j, key);
  if (m && m->is_number_unsigned()) return m->get<std::uint64_t>();
  return std::nullopt;
}

struct DiscordTask {
  std::string gateway_url;
  base::SecretText token;
  DiscordFilter filter;
  std::uint64_t intents = 0;
  std::shared_ptr<DiscordSession> session;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

std::string discord_identify(const DiscordTask& t) {
  json d = {{"token", t.token.value()},
            {"intents", t.intents},
            {"properties", {{"os", "linux"}, {"browser", "kestovan"}, {"device", "kestovan"}}}};
  return json{{"op", 2}, {"d", std::move(d)}}.dump();
}

std::string discord_resume(const DiscordTask& t, const std::string& session_id, std::uint64_t seq) {
  return json{{"op", 6}, {"d", {{"token", t.token.value()}, {"session_id", session_id}, {"seq", seq}}}}.dump();
}

std::string discord_heartbeat(const std::optional<std::uint64_t>& seq) {
  return json{{"op", 1}, {"d", seq ? json(*seq) : json(nullptr)}}.dump();
}

enum class Next { Continue, Leave, End };

// One connection: HELLO, IDENTIFY or RESUME, heartbeats (each one ACKed before the next is
// due, else the connection is taken for dead), dispatches. `Leave` reconnects.
asio::awaitable<Next> discord_connection(DiscordTask& t, gateway::WsSession& ws,
                                         std::optional<std::uint64_t>& sequence) {
  using Clock = std::chrono::steady_clock;
  // A socket that says nothing (not even HELLO) for twice the heartbeat is dead.
  std::chrono::milliseconds interval(kDiscordDefaultHeartbeatMs);
  auto deadline = Clock::now() + 2 * interval;
  bool beating = false;
  bool acked = true;
  for (;;) {
    auto ev = co_await ws.next(t.stop, deadline);
    switch (ev.kind) {
      case WsEvent::Kind::Stop:
        log()->info("Discord shutdown requested");
        ws.close();
        co_return Next::End;
      case WsEvent::Kind::Timer:
        if (!beating) {
          log()->warn("Discord: no HELLO from the gateway, reconnecting");
          co_return Next::Leave;
        }
        if (!acked) {
          log()->warn("Discord: heartbeat not acknowledged, reconnecting");
          co_return Next::Leave;
        }
        acked = false;
        (void)co_await ws.send_text(discord_heartbeat(sequence));
        deadline = Clock::now() + interval;
        continue;
      case WsEvent::Kind::Closed:
        log()->info("Discord gateway closed by server");
        co_return Next::Leave;
      case WsEvent::Kind::Error:
        log()->warn("Discord WebSocket error: {}", ev.data);
        co_return Next::Leave;
      case WsEvent::Kind::Binary:
        continue;
      case WsEvent::Kind::Text:
        break;
    }
    auto payload = gateway::parse_json(ev.data);
    if (!payload) {
      log()->warn("Discord: failed to parse gateway message: {}", "not JSON");
      continue;
    }
    const auto op = unsigned_at(*payload, "op").value_or(999);
    if (auto s = unsigned_at(*payload, "s")) sequence = *s;
    static const json kNull;
    const auto* dp = gateway::member(*payload, "d");
    const json& d = dp ? *dp : kNull;
    switch (op) {
      case 0: {
        const auto event = gateway::text_at(*payload, "t");
        if (event == "READY") {
          const auto* user = gateway::member(d, "user");
          const auto uid = user ? gateway::text_at(*user, "id") : std::string();
          const auto uname = user ? gateway::text_at(*user, "username", "unknown") : std::string("unknown");
          t.session->set(&DiscordSession::bot_user_id, uid);
          t.session->set(&DiscordSession::session_id, gateway::text_at(d, "session_id"));
          if (auto resume = gateway::text_at(d, "resume_gateway_url"); !resume.empty()) {
            t.session->set(&DiscordSession::resume_gateway_url, resume);
          }
          log()->info("Discord bot ready: {} ({})", uname, uid);
        } else if (event == "RESUMED") {
          log()->info("Discord session resumed successfully");
        } else if (event == "MESSAGE_CREATE") {
          auto msg = parse_discord_message(d, t.session->get(&DiscordSession::bot_user_id), t.filter);
          if (!msg) continue;
          log()->debug("Discord {} from {}: {}", event, msg->sender.display_name, debug_text(msg->content));
          const bool taken = co_await t.queue.send(std::move(*msg));
          if (!taken) co_return Next::End;
        } else {
          // Edits (MESSAGE_UPDATE) land here: an edited message is not a new one to answer.
          log()->debug("Discord event: {}", event);
        }
        break;
      }
      case 1:
        (void)co_await ws.send_text(discord_heartbeat(sequence));
        break;
      case 7:
        log()->info("Discord: server requested reconnect");
        co_return Next::Leave;
      case 9:
        if (d.is_boolean() && d.get<bool>()) {
          log()->info("Discord: invalid session (resumable)");
        } else {
          log()->info("Discord: invalid session (not resumable), clearing session");
          t.session->set(&DiscordSession::session_id, std::nullopt);
          sequence.reset();
        }
        co_return Next::Leave;
      case 10: {
        interval = std::chrono::milliseconds(unsigned_at(d, "heartbeat_interval").value_or(kDiscordDefaultHeartbeatMs));
        if (interval.count() == 0) interval = std::chrono::milliseconds(kDiscordDefaultHeartbeatMs);
        log()->debug("Discord HELLO: heartbeat_interval={}ms", interval.count());
        beating = true;
        acked = true;
        deadline = Clock::now() + interval;
        const auto session_id = t.session->get(&DiscordSession::session_id);
        std::string frame;
        if (sequence && session_id) {
          log()->info("Discord: sending RESUME (session={})", *session_id);
          frame = discord_resume(t, *session_id, *sequence);
        } else {
          log()->info("Discord: sending IDENTIFY");
          frame = discord_identify(t);
        }
        auto sent = co_await ws.send_text(std::move(frame));
        if (!sent) {
          log()->error("Discord: failed to send IDENTIFY/RESUME: {}", sent.error());
          co_return Next::Leave;
        }
        break;
      }
      case 11:
        acked = true;
        log()->debug("Discord heartbeat ACK received");
        break;
      default:
        log()->debug("Discord: unknown opcode {}", op);
        break;
    }
  }
}

asio::awaitable<void> discord_gateway_task(DiscordTask t) {
  std::optional<std::uint64_t> sequence;
  Backoff backoff;
  std::string address = t.gateway_url;
  for (;;) {
    if (t.stop.borrow()) break;
    log()->info("Connecting to Discord gateway...");
    auto ws = co_await gateway::WsSession::open(address);
    if (!ws) {
      log()->warn("Discord gateway connection failed: {}, retrying in {}", ws.error(),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    backoff.reset();
    log()->info("Discord gateway connected");
    const auto next = co_await discord_connection(t, *ws, sequence);
    if (next == Next::End) co_return;
    if (t.stop.borrow()) break;
    if (auto resume = t.session->get(&DiscordSession::resume_gateway_url)) {
      address = *resume + std::string(kDiscordGatewayQuery);
    }
    log()->warn("Discord: reconnecting in {}", gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Discord gateway loop stopped");
}

base::HttpRequest discord_request(std::string method, std::string url, const base::SecretText& token) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header("Authorization", "Bot " + token.value(), true);
  return req;
}

}  // namespace

std::optional<ChannelMessage> parse_discord_message(const json& d, const std::optional<std::string>& bot_id,
                                                    const DiscordFilter& filter) {
  const auto* author = gateway::member(d, "author");
  if (!author || !author->is_object()) return std::nullopt;
  const auto* aid = gateway::member(*author, "id");
  if (!aid || !aid->is_string()) return std::nullopt;
  const auto author_id = aid->get<std::string>();
  if (bot_id && *bot_id == author_id) return std::nullopt;
  if (filter.ignore_bots) {
    const auto* bot = gateway::member(*author, "bot");
    if (bot && bot->is_boolean() && bot->get<bool>()) return std::nullopt;
  }
  if (!filter.allowed_users.empty() && !listed(filter.allowed_users, author_id)) {
    log()->debug("Discord: ignoring message from unlisted user {}", author_id);
    return std::nullopt;
  }
  const auto* guild = gateway::member(d, "guild_id");
  const bool in_guild = guild && guild->is_string();
  if (!filter.allowed_guilds.empty() && in_guild && !listed(filter.allowed_guilds, guild->get<std::string>())) {
    return std::nullopt;
  }
  auto text = gateway::text_at(d, "content");
  if (text.empty()) return std::nullopt;
  const auto* channel = gateway::member(d, "channel_id");
  if (!channel || !channel->is_string()) return std::nullopt;

  const auto username = gateway::text_at(*author, "username", "Unknown");
  const auto discriminator = gateway::text_at(*author, "discriminator", "0000");
  ChannelMessage msg;
  msg.channel = ChannelType::Kind::Discord;
  msg.platform_message_id = gateway::text_at(d, "id", "0");
  msg.sender.platform_id = channel->get<std::string>();
  msg.sender.display_name = discriminator == "0" ? username : username + "#" + discriminator;
  const auto stamp = gateway::text_at(d, "timestamp");
  msg.timestamp = base::Timestamp::parse_rfc3339(stamp).value_or(base::Timestamp::now());
  msg.is_group = in_guild;
  bool mentioned = false;
  if (bot_id) {
    if (const auto* mentions = gateway::member(d, "mentions"); mentions && mentions->is_array()) {
      for (const auto& m : *mentions) {
        if (gateway::text_at(m, "id", "\x01") == *bot_id) mentioned = true;
      }
    }
    if (text.find("<@" + *bot_id + ">") != std::string::npos || text.find("<@!" + *bot_id + ">") != std::string::npos) {
      mentioned = true;
    }
  }
  msg.content = gateway::text_or_command(std::move(text), false);
  msg.metadata[std::string(kMetaSenderUserId)] = author_id;
  if (mentioned) msg.metadata[std::string(kMetaWasMentioned)] = true;
  return msg;
}

DiscordAdapter::DiscordAdapter(std::string bot_token, DiscordFilter filter, std::uint64_t intents, std::string api_base)
    : bot_token_(std::move(bot_token)),
      filter_(std::move(filter)),
      intents_(intents),
      api_base_(std::move(api_base)),
      client_(gateway::make_http_client()),
      session_(std::make_shared<DiscordSession>()) {}

asio::awaitable<ChannelResult<ChannelStream>> DiscordAdapter::start() {
  if (auto ok = life_.begin("Discord"); !ok) co_return std::unexpected(ok.error());
  auto got = co_await client_.send(discord_request("GET", api_base_ + "/gateway/bot", bot_token_));
  if (!got) co_return std::unexpected(got.error().message);
  auto body = gateway::parse_json(got->body);
  if (!body) co_return std::unexpected(std::string("Discord: gateway response is not JSON"));
  const auto* url = gateway::member(*body, "url");
  if (!url || !url->is_string()) co_return std::unexpected(std::string("Missing 'url' in gateway response"));
  log()->info("Discord gateway URL obtained");
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  DiscordTask task{url->get<std::string>() + std::string(kDiscordGatewayQuery),
                   bot_token_,
                   filter_,
                   intents_,
                   session_,
                   life_.watch(),
                   std::move(tx)};
  co_await gateway::spawn(discord_gateway_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> DiscordAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  const auto url = api_base_ + "/channels/" + user.platform_id + "/messages";
  for (auto piece : split_message(text, kDiscordPieceBytes)) {
    auto req = discord_request("POST", url, bot_token_);
    req.header("Content-Type", "application/json");
    req.body = json{{"content", piece}}.dump();
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(got.error().message);
    if (!got->is_success()) {
      // A refused piece (429 included) is a failed delivery: the bridge records it.
      log()->warn("Discord sendMessage failed: {}", got->body);
      co_return std::unexpected("Discord API error " + gateway::status_text(*got) + ": " + got->body);
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> DiscordAdapter::send_typing(const ChannelUser& user) {
  auto got = co_await client_.send(
      discord_request("POST", api_base_ + "/channels/" + user.platform_id + "/typing", bot_token_));
  if (!got) co_return std::unexpected(got.error().message);
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> DiscordAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_discord_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.discord;
  auto token = read(cfg.bot_token_env, "Discord");
  if (!token) return std::nullopt;
  DiscordFilter filter{cfg.allowed_guilds, cfg.allowed_users, cfg.ignore_bots};
  return BuiltAdapter{std::make_shared<DiscordAdapter>(std::move(*token), std::move(filter), cfg.intents,
                                                       platform_endpoint("discord", kDiscordApiBase)),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
