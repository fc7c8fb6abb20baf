#include "adapters/nextcloud/nextcloud.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/channels/adapters/backoff.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kNextcloudInterval = std::chrono::seconds(3);
constexpr auto kChatLongPoll = std::chrono::seconds(30);

const json* ocs_data_array(const json& body) {
  const auto* ocs = polling::get_obj(body, "ocs");
  return ocs ? polling::get_array(*ocs, "data") : nullptr;
}

}  // namespace

NextcloudAdapter::NextcloudAdapter(std::string server_url, base::SecretText token,
                                   std::vector<std::string> allowed_rooms, polling::PollOptions options)
    : server_url_(std::move(server_url)),
      token_(std::move(token)),
      allowed_rooms_(std::move(allowed_rooms)),
      options_(std::move(options)),
      client_(polling::make_client()) {
  while (server_url_.ends_with('/')) server_url_.pop_back();
}

base::HttpRequest NextcloudAdapter::ocs(base::HttpRequest r) const {
  r.header("Authorization", "Bearer " + token_.value(), true);
  r.header("OCS-APIRequest", "true");
  r.header("Accept", "application/json");
  return r;
}

asio::awaitable<ChannelResult<ChannelStream>> NextcloudAdapter::start() {
  if (auto refused = life_.refuse_start("Nextcloud Talk")) co_return std::unexpected(*refused);
  auto reply = co_await client_.send(ocs(base::HttpRequest::get(server_url_ + "/ocs/v2.php/cloud/user?format=json")));
  if (!reply) co_return std::unexpected(reply.error().message);
  if (!reply->is_success()) co_return std::unexpected(std::string("Nextcloud authentication failed"));
  std::string error;
  auto body = polling::parse_json(reply->body, &error);
  if (!body) co_return std::unexpected(error);
  std::string own_id = "unknown";
  if (const auto* o = polling::get_obj(*body, "ocs")) {
    if (const auto* d = polling::get_obj(*o, "data")) own_id = polling::str_or(*d, "id", "unknown");
  }
  log()->info("Nextcloud Talk adapter authenticated as {}", own_id);
  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return poll_loop(own_id, std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> NextcloudAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<void> NextcloudAdapter::poll_loop(std::string own_id, base::ChannelSender<ChannelMessage> tx,
                                                  base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  std::vector<std::string> rooms = allowed_rooms_;
  if (rooms.empty()) {
    auto list = co_await client_.send(
        ocs(base::HttpRequest::get(server_url_ + "/ocs/v2.php/apps/spreed/api/v4/room?format=json")));
    if (!list) {
      log()->warn("Nextcloud: failed to list rooms: {}", list.error().message);
      co_return;
    }
    auto body = polling::parse_json(list->body).value_or(json());
    if (const auto* data = ocs_data_array(body)) {
      for (const auto& r : *data) {
        if (auto t = polling::get_str(r, "token")) rooms.push_back(*t);
      }
    }
  }
  if (rooms.empty()) {
    log()->warn("Nextcloud Talk: no rooms to poll");
    co_return;
  }
  log()->info("Nextcloud Talk: polling {} room(s)", rooms.size());
  Backoff backoff;
  bool stopped = false;  // a stop during a back-off ends both loops
  // The back-off may last a minute: a stop ends it at once.
  auto back_off = [&]() { return polling::pause_unless_stopped(options_.sleep, stop, backoff.next()); };
  for (;;) {
    if (!co_await polling::pause_unless_stopped(options_.sleep, stop, kNextcloudInterval)) {
      log()->info("Nextcloud Talk adapter shutting down");
      break;
    }
    if (stop.borrow()) break;
    for (const auto& room : rooms) {
      std::optional<std::int64_t> cursor;
      {
        std::lock_guard lock(ids_mu_);
        if (auto it = last_known_ids_.find(room); it != last_known_ids_.end()) cursor = it->second;
      }
      // A room seen for the first time only records where its chat stands now: messages
      // written before the adapter started are not answered.
      const std::string url =
          cursor ? fmt::format(
                       "{}/ocs/v2.php/apps/spreed/api/v4/room/{}/chat?format=json&lookIntoFuture=1&limit=100"
                       "&lastKnownMessageId={}",
                       server_url_, room, *cursor)
                 : fmt::format("{}/ocs/v2.php/apps/spreed/api/v4/room/{}/chat?format=json&lookIntoFuture=0&limit=1",
                               server_url_, room);
      auto request = ocs(base::HttpRequest::get(url));
      request.timeout = kChatLongPoll + std::chrono::seconds(5);
      auto reply = co_await client_.send(std::move(request));
      if (!reply) {
        log()->warn("Nextcloud: poll error for room {}: {}", room, reply.error().message);
        if (co_await back_off()) continue;
        stopped = true;
        break;
      }
      if (reply->status == 304) {
        backoff.reset();
        if (!cursor) {
          std::lock_guard lock(ids_mu_);
          last_known_ids_.try_emplace(room, 0);
        }
        continue;
      }
      if (!reply->is_success()) {
        log()->warn("Nextcloud: chat poll returned {} for room {}", polling::status_text(*reply), room);
        if (co_await back_off()) continue;
        stopped = true;
        break;
      }
      backoff.reset();
      std::string error;
      auto body = polling::parse_json(reply->body, &error);
      if (!body) {
        log()->warn("Nextcloud: failed to parse chat response: {}", error);
        continue;
      }
      const auto* data = ocs_data_array(*body);
      if (!data) continue;
      const std::int64_t from = cursor.value_or(0);
      std::int64_t newest = from;
      for (const auto& m : *data) {
        const std::int64_t id = polling::get_i64(m, "id").value_or(0);
        if (!cursor) {
          newest = std::max(newest, id);
          continue;
        }
        auto type = polling::get_str(m, "messageType").value_or("comment");
        if (type == "system") continue;
        const std::string actor = polling::str_or(m, "actorId", "");
        if (actor == own_id) continue;
        auto text = polling::get_str(m, "message");
        if (!text || text->empty()) continue;
        if (id <= from) continue;
        newest = std::max(newest, id);
        ChannelMessage out;
        out.channel = ChannelType::custom("nextcloud");
        out.platform_message_id = std::to_string(id);
        out.sender = ChannelUser{room, polling::str_or(m, "actorDisplayName", "unknown"), std::nullopt};
        out.content = polling::text_content(*text);
        out.timestamp = base::Timestamp::now();
        out.is_group = true;
        out.metadata["actor_id"] = actor;
        out.metadata["room_token"] = room;
        out.metadata[std::string(kMetaSenderUserId)] = actor;
        if (!co_await tx.send(std::move(out))) co_return;
      }
      if (!cursor || newest > from) {
        std::lock_guard lock(ids_mu_);
        last_known_ids_[room] = newest;
      }
    }
    if (stopped) {
      log()->info("Nextcloud Talk adapter shutting down");
      break;
    }
  }
  log()->info("Nextcloud Talk polling loop stopped");
}

asio::awaitable<ChannelResult<>> NextcloudAdapter::send(const ChannelUser& user, ChannelContent content) {
  const std::string text = polling::outgoing_text(content);
  const std::string url = fmt::format("{}/ocs/v2.php/apps/spreed/api/v1/chat/{}", server_url_, user.platform_id);
  const polling::PiecePoster post = [&](std::string_view piece) {
    json body{{"message", piece}};
    return client_.send(ocs(base::HttpRequest::post_json(url, base::compact_json(body))));
  };
  co_return co_await polling::send_pieces(text, 32000, post, "Nextcloud Talk API error");
}

std::optional<BuiltAdapter> build_nextcloud_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.nextcloud;
  auto token = read(cfg.token_env, "Nextcloud");
  if (!token || token->empty()) return std::nullopt;
  auto adapter =
      std::make_shared<NextcloudAdapter>(cfg.server_url, base::SecretText(std::move(*token)), cfg.allowed_rooms);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
