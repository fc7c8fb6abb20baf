#include "adapters/matrix/matrix.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/channels/adapters/backoff.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kSyncLimit = std::chrono::seconds(45);  // the server holds a sync up to 30 s
// {"room":{"timeline":{"limit":10}}}, percent-encoded for the query.
constexpr std::string_view kSyncFilterEncoded = "%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A10%7D%7D%7D";

std::vector<std::string> sorted_keys(const json* obj) {
  std::vector<std::string> keys;
  if (!obj) return keys;
  for (auto it = obj->begin(); it != obj->end(); ++it) keys.push_back(it.key());
  std::ranges::sort(keys);
  return keys;
}

}  // namespace

MatrixAdapter::MatrixAdapter(std::string homeserver_url, std::string user_id, base::SecretText access_token,
                             std::vector<std::string> allowed_rooms, bool auto_accept_invites,
                             polling::PollOptions options)
    : homeserver_url_(std::move(homeserver_url)),
      user_id_(std::move(user_id)),
      access_token_(std::move(access_token)),
      allowed_rooms_(std::move(allowed_rooms)),
      auto_accept_invites_(auto_accept_invites),
      options_(std::move(options)),
      client_(polling::make_client()) {}

base::HttpRequest MatrixAdapter::authed(base::HttpRequest r) const {
  r.header("Authorization", "Bearer " + access_token_.value(), true);
  return r;
}

asio::awaitable<ChannelResult<ChannelStream>> MatrixAdapter::start() {
  if (auto refused = life_.refuse_start("Matrix")) co_return std::unexpected(*refused);
  auto who =
      co_await client_.send(authed(base::HttpRequest::get(homeserver_url_ + "/_matrix/client/v3/account/whoami")));
  if (!who) co_return std::unexpected(who.error().message);
  if (!who->is_success()) co_return std::unexpected(std::string("Matrix authentication failed"));
  std::string error;
  auto body = polling::parse_json(who->body, &error);
  if (!body) co_return std::unexpected(error);
  std::string own_id = polling::str_or(*body, "user_id", "unknown");
  log()->info("Matrix adapter authenticated as {}", own_id);
  bool empty_since = false;
  {
    std::lock_guard lock(since_mu_);
    empty_since = !since_;
  }
  if (empty_since) {
    auto first = co_await client_.send(authed(base::HttpRequest::get(
        homeserver_url_ +
        "/_matrix/client/v3/sync?timeout=0&filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A0%7D%7D%7D")));
    if (first && first->is_success()) {
      auto parsed = polling::parse_json(first->body);
      if (auto batch = parsed ? polling::get_str(*parsed, "next_batch") : std::nullopt) {
        log()->info("Matrix: initial sync complete, skipping old messages");
        std::lock_guard lock(since_mu_);
        since_ = *batch;
      }
    }
  }
  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return sync_loop(own_id, std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> MatrixAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<std::optional<std::size_t>> MatrixAdapter::member_count(const std::string& room) const {
  auto reply = co_await client_.send(authed(
      base::HttpRequest::get(fmt::format("{}/_matrix/client/v3/rooms/{}/joined_members", homeserver_url_, room))));
  if (!reply || !reply->is_success()) co_return std::nullopt;
  auto body = polling::parse_json(reply->body);
  const json* joined = body ? polling::get_obj(*body, "joined") : nullptr;
  if (!joined) co_return std::nullopt;
  co_return joined->size();
}

asio::awaitable<void> MatrixAdapter::sync_loop(std::string own_id, base::ChannelSender<ChannelMessage> tx,
                                               base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  std::unordered_set<std::string> seen;
  Backoff backoff;
  for (;;) {
    std::optional<std::string> since;
    {
      std::lock_guard lock(since_mu_);
      since = since_;
    }
    std::string url =
        fmt::format("{}/_matrix/client/v3/sync?timeout=30000&filter={}", homeserver_url_, kSyncFilterEncoded);
    if (since) url += "&since=" + *since;
    auto request = authed(base::HttpRequest::get(url));
    request.timeout = kSyncLimit;
    auto outcome = co_await polling::send_unless_stopped(client_, std::move(request), stop);
    if (!outcome) {
      log()->info("Matrix adapter shutting down");
      co_return;
    }
    auto& reply = *outcome;
    // A stop during the back-off ends the loop at once: the wait may last a minute.
    auto back_off = [&]() { return polling::pause_unless_stopped(options_.sleep, stop, backoff.next()); };
    if (!reply) {
      log()->warn("Matrix sync error: {}", reply.error().message);
      if (co_await back_off()) continue;
      log()->info("Matrix adapter shutting down");
      co_return;
    }
    if (!reply->is_success()) {
      log()->warn("Matrix sync returned {}", polling::status_text(*reply));
      if (co_await back_off()) continue;
      log()->info("Matrix adapter shutting down");
      co_return;
    }
    backoff.reset();
    std::string error;
    auto body = polling::parse_json(reply->body, &error);
    if (!body) {
      log()->warn("Matrix sync parse error: {}", error);
      continue;
    }
    if (auto batch = polling::get_str(*body, "next_batch")) {
      std::lock_guard lock(since_mu_);
      since_ = *batch;
    }
    const json* rooms = polling::get_obj(*body, "rooms");
    auto allowed = [&](const std::string& room) {
      return allowed_rooms_.empty() || std::ranges::find(allowed_rooms_, room) != allowed_rooms_.end();
    };
    if (auto_accept_invites_ && rooms) {
      for (const auto& room : sorted_keys(polling::get_obj(*rooms, "invite"))) {
        if (!allowed(room)) {
          log()->debug("Matrix: ignoring invite to {} (not in allowed_rooms)", room);
          continue;
        }
        auto join = co_await client_.send(authed(base::HttpRequest::post_json(
            fmt::format("{}/_matrix/client/v3/rooms/{}/join", homeserver_url_, room), "{}")));
        if (!join) {
          log()->warn("Matrix: error accepting invite to {}: {}", room, join.error().message);
        } else if (join->is_success()) {
          log()->info("Matrix: auto-accepted invite to {}", room);
        } else {
          log()->warn("Matrix: failed to accept invite to {}: {}", room, polling::status_text(*join));
        }
      }
    }
    const json* joined = rooms ? polling::get_obj(*rooms, "join") : nullptr;
    for (const auto& room : sorted_keys(joined)) {
      if (!allowed(room)) continue;
      const json* timeline = polling::get_obj((*joined)[room], "timeline");
      const json* events = timeline ? polling::get_array(*timeline, "events") : nullptr;
      if (!events) continue;
      for (const auto& ev : *events) {
        if (polling::str_or(ev, "type", "") != "m.room.message") continue;
        const std::string sender = polling::str_or(ev, "sender", "");
        if (sender == own_id) continue;
        const std::string event_id = polling::str_or(ev, "event_id", "");
        if (!event_id.empty()) {
          if (seen.contains(event_id)) {
            log()->debug("Matrix: skipping duplicate event {}", event_id);
            continue;
          }
          seen.insert(event_id);
          if (seen.size() > kSeenLimit) seen.clear();
        }
        const json* content = polling::get_obj(ev, "content");
        const std::string text = content ? polling::str_or(*content, "body", "") : "";
        if (text.empty()) continue;
        ChannelMessage out;
        out.channel = ChannelType::Kind::Matrix;
        out.platform_message_id = event_id;
        out.sender = ChannelUser{room, sender, std::nullopt};
        out.content = polling::text_content(text);
        out.timestamp = base::Timestamp::now();
        if (text.find(own_id) != std::string::npos) out.metadata[std::string(kMetaWasMentioned)] = true;
        auto count = co_await member_count(room);
        out.is_group = !(count && *count <= 2);
        if (!out.is_group) {
          out.metadata[std::string(kMetaWasMentioned)] = true;
          out.metadata["is_dm"] = true;
        }
        out.metadata[std::string(kMetaSenderUserId)] = sender;
        if (!co_await tx.send(std::move(out))) co_return;
      }
    }
  }
}

asio::awaitable<ChannelResult<>> MatrixAdapter::send(const ChannelUser& user, ChannelContent content) {
  const std::string text = polling::outgoing_text(content);
  const polling::PiecePoster post = [&](std::string_view piece) {
    json body = json::object();
    body["body"] = piece;
    body["msgtype"] = "m.text";
    base::HttpRequest request =
        base::HttpRequest::post_json(fmt::format("{}/_matrix/client/v3/rooms/{}/send/m.room.message/{}",
                                                 homeserver_url_, user.platform_id, base::Uuid::v4().to_string()),
                                     base::compact_json(body));
    request.method = "PUT";
    return client_.send(authed(std::move(request)));
  };
  co_return co_await polling::send_pieces(text, 4096, post, "Matrix API error");
}

asio::awaitable<ChannelResult<>> MatrixAdapter::send_typing(const ChannelUser& user) {
  base::HttpRequest request = base::HttpRequest::post_json(
      fmt::format("{}/_matrix/client/v3/rooms/{}/typing/{}", homeserver_url_, user.platform_id, user_id_),
      R"({"timeout":5000,"typing":true})");
  request.method = "PUT";
  co_await client_.send(authed(std::move(request)));
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_matrix_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.matrix;
  auto token = read(cfg.access_token_env, "Matrix");
  if (!token || token->empty()) return std::nullopt;
  auto adapter = std::make_shared<MatrixAdapter>(cfg.homeserver_url, cfg.user_id, base::SecretText(std::move(*token)),
                                                 cfg.allowed_rooms, cfg.auto_accept_invites);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
