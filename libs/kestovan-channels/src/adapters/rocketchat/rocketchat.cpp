#include "adapters/rocketchat/rocketchat.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_text.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
constexpr auto kRocketInterval = std::chrono::seconds(2);
}  // namespace

RocketChatAdapter::RocketChatAdapter(std::string server_url, base::SecretText token, std::string user_id,
                                     std::vector<std::string> allowed_channels, polling::PollOptions options)
    : server_url_(std::move(server_url)),
      token_(std::move(token)),
      user_id_(std::move(user_id)),
      allowed_channels_(std::move(allowed_channels)),
      options_(std::move(options)),
      client_(polling::make_client()) {
  while (server_url_.ends_with('/')) server_url_.pop_back();
}

base::HttpRequest RocketChatAdapter::authed(base::HttpRequest r) const {
  r.header("X-Auth-Token", token_.value(), true);
  r.header("X-User-Id", user_id_);
  return r;
}

asio::awaitable<ChannelResult<ChannelStream>> RocketChatAdapter::start() {
  if (auto refused = life_.refuse_start("Rocket.Chat")) co_return std::unexpected(*refused);
  auto reply = co_await client_.send(authed(base::HttpRequest::get(server_url_ + "/api/v1/me")));
  if (!reply) co_return std::unexpected(reply.error().message);
  if (!reply->is_success()) co_return std::unexpected(std::string("Rocket.Chat authentication failed"));
  std::string error;
  auto body = polling::parse_json(reply->body, &error);
  if (!body) co_return std::unexpected(error);
  std::string username = polling::str_or(*body, "username", "unknown");
  log()->info("Rocket.Chat adapter authenticated as {}", username);
  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return poll_loop(username, std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> RocketChatAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<void> RocketChatAdapter::poll_loop(std::string username, base::ChannelSender<ChannelMessage> tx,
                                                   base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  std::vector<std::string> rooms = allowed_channels_;
  if (rooms.empty()) {
    auto list =
        co_await client_.send(authed(base::HttpRequest::get(server_url_ + "/api/v1/channels.list.joined?count=100")));
    if (!list) {
      log()->warn("Rocket.Chat: failed to list channels: {}", list.error().message);
      co_return;
    }
    auto body = polling::parse_json(list->body).value_or(json());
    if (const auto* channels = polling::get_array(body, "channels")) {
      for (const auto& c : *channels) {
        if (auto id = polling::get_str(c, "_id")) rooms.push_back(*id);
      }
    }
  }
  if (rooms.empty()) {
    log()->warn("Rocket.Chat: no channels to poll");
    co_return;
  }
  log()->info("Rocket.Chat: polling {} channel(s)", rooms.size());
  {
    const std::string start = polling::rfc3339_now();
    std::lock_guard lock(cursors_mu_);
    for (const auto& r : rooms) room_timestamps_.try_emplace(r, start);
  }
  for (;;) {
    if (!co_await polling::pause_unless_stopped(options_.sleep, stop, kRocketInterval)) {
      log()->info("Rocket.Chat adapter shutting down");
      break;
    }
    if (stop.borrow()) break;
    for (const auto& room : rooms) {
      std::string cursor;
      {
        std::lock_guard lock(cursors_mu_);
        cursor = room_timestamps_[room];
      }
      auto url = fmt::format("{}/api/v1/channels.history?roomId={}&oldest={}&count=50", server_url_, room, cursor);
      auto reply = co_await client_.send(authed(base::HttpRequest::get(url)));
      if (!reply) {
        log()->warn("Rocket.Chat: history fetch error for {}: {}", room, reply.error().message);
        continue;
      }
      if (!reply->is_success()) {
        log()->warn("Rocket.Chat: history fetch returned {} for {}", polling::status_text(*reply), room);
        continue;
      }
      std::string error;
      auto body = polling::parse_json(reply->body, &error);
      if (!body) {
        log()->warn("Rocket.Chat: failed to parse history: {}", error);
        continue;
      }
      const auto* messages = polling::get_array(*body, "messages");
      if (!messages) continue;
      std::string newest = cursor;
      for (const auto& m : *messages) {
        const auto* u = polling::get_obj(m, "u");
        const std::string author = u ? polling::str_or(*u, "username", "") : "";
        if (author == username) continue;
        auto text = polling::get_str(m, "msg");
        if (!text || text->empty()) continue;
        // Older than the cursor: a server that ignores "oldest" must not make us answer twice.
        const std::string ts = polling::str_or(m, "ts", "");
        if (!ts.empty() && ts <= cursor) continue;
        if (ts > newest) newest = ts;
        const std::string author_id = u ? polling::str_or(*u, "_id", "") : "";
        ChannelMessage out;
        out.channel = ChannelType::custom("rocketchat");
        out.platform_message_id = polling::str_or(m, "_id", "");
        out.sender = ChannelUser{room, author, std::nullopt};
        out.content = polling::text_content(*text);
        out.timestamp = base::Timestamp::now();
        out.is_group = true;
        out.thread_id = polling::get_str(m, "tmid");
        out.metadata["sender_id"] = author_id;
        out.metadata[std::string(kMetaSenderUserId)] = author_id;
        if (!co_await tx.send(std::move(out))) co_return;
      }
      if (newest != cursor) {
        std::lock_guard lock(cursors_mu_);
        room_timestamps_[room] = newest;
      }
    }
  }
  log()->info("Rocket.Chat polling loop stopped");
}

asio::awaitable<ChannelResult<>> RocketChatAdapter::send(const ChannelUser& user, ChannelContent content) {
  const std::string text = polling::outgoing_text(content);
  const std::string url = server_url_ + "/api/v1/chat.sendMessage";
  const polling::PiecePoster post = [&](std::string_view piece) {
    json body{{"message", {{"rid", user.platform_id}, {"msg", piece}}}};
    return client_.send(authed(base::HttpRequest::post_json(url, base::compact_json(body))));
  };
  co_return co_await polling::send_pieces(text, 4096, post, "Rocket.Chat API error");
}

std::optional<BuiltAdapter> build_rocketchat_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.rocketchat;
  auto token = read(cfg.token_env, "Rocket.Chat");
  if (!token || token->empty()) return std::nullopt;
  auto adapter = std::make_shared<RocketChatAdapter>(cfg.server_url, base::SecretText(std::move(*token)), cfg.user_id,
                                                     cfg.allowed_channels);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
