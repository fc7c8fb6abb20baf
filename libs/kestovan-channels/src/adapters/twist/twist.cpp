#include "adapters/twist/twist.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/channels/adapters/backoff.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kTwistInterval = std::chrono::seconds(5);

std::optional<std::string> id_text(const json& obj, std::string_view key) {
  auto id = polling::get_i64(obj, key);
  return id ? std::optional(std::to_string(*id)) : std::nullopt;
}

json top_array(const base::HttpResponse& r) {
  auto body = polling::parse_json(r.body).value_or(json());
  return body.is_array() ? body : json::array();
}

}  // namespace

TwistAdapter::TwistAdapter(base::SecretText token, std::string workspace_id, std::vector<std::string> allowed_channels,
                           polling::PollOptions options)
    : api_base_(platform_endpoint("twist", kTwistApiBase)),
      token_(std::move(token)),
      workspace_id_(std::move(workspace_id)),
      allowed_channels_(std::move(allowed_channels)),
      options_(std::move(options)),
      client_(polling::make_client()) {}

base::HttpRequest TwistAdapter::authed(base::HttpRequest r) const {
  r.header("Authorization", "Bearer " + token_.value(), true);
  return r;
}

asio::awaitable<ChannelResult<ChannelStream>> TwistAdapter::start() {
  if (auto refused = life_.refuse_start("Twist")) co_return std::unexpected(*refused);
  auto reply = co_await client_.send(authed(base::HttpRequest::get(api_base_ + "/users/get_session_user")));
  if (!reply) co_return std::unexpected(reply.error().message);
  if (!reply->is_success()) co_return std::unexpected(std::string("Twist authentication failed"));
  std::string error;
  auto body = polling::parse_json(reply->body, &error);
  if (!body) co_return std::unexpected(error);
  std::string bot_id = id_text(*body, "id").value_or("unknown");
  log()->info("Twist adapter authenticated as {} (id: {})", polling::str_or(*body, "name", "unknown"), bot_id);
  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return poll_loop(bot_id, std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> TwistAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<void> TwistAdapter::poll_loop(std::string bot_id, base::ChannelSender<ChannelMessage> tx,
                                              base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  std::vector<std::string> channels = allowed_channels_;
  if (channels.empty()) {
    auto list = co_await client_.send(
        authed(base::HttpRequest::get(fmt::format("{}/channels/get?workspace_id={}", api_base_, workspace_id_))));
    if (!list) {
      log()->warn("Twist: failed to list channels: {}", list.error().message);
      co_return;
    }
    for (const auto& c : top_array(*list)) {
      if (auto id = id_text(c, "id")) channels.push_back(*id);
    }
  }
  if (channels.empty()) {
    log()->warn("Twist: no channels to poll");
    co_return;
  }
  log()->info("Twist: polling {} channel(s) in workspace {}", channels.size(), workspace_id_);
  Backoff backoff;
  bool stopped = false;  // a stop during a back-off ends both loops
  for (;;) {
    if (!co_await polling::pause_unless_stopped(options_.sleep, stop, kTwistInterval)) {
      log()->info("Twist adapter shutting down");
      break;
    }
    if (stop.borrow()) break;
    for (const auto& channel : channels) {
      auto threads = co_await client_.send(
          authed(base::HttpRequest::get(fmt::format("{}/threads/get?channel_id={}", api_base_, channel))));
      if (!threads) {
        log()->warn("Twist: thread fetch error for channel {}: {}", channel, threads.error().message);
        // The back-off may last a minute: a stop ends it at once.
        if (co_await polling::pause_unless_stopped(options_.sleep, stop, backoff.next())) continue;
        stopped = true;
        break;
      }
      backoff.reset();
      for (const auto& thread : top_array(*threads)) {
        auto thread_id = id_text(thread, "id");
        if (!thread_id) continue;
        auto comments = co_await client_.send(authed(
            base::HttpRequest::get(fmt::format("{}/comments/get?thread_id={}&limit=20", api_base_, *thread_id))));
        if (!comments) {
          log()->warn("Twist: comment fetch error for thread {}: {}", *thread_id, comments.error().message);
          continue;
        }
        const std::string key = channel + ":" + *thread_id;
        std::optional<std::int64_t> last;
        {
          std::lock_guard lock(ids_mu_);
          if (auto it = last_comment_ids_.find(key); it != last_comment_ids_.end()) last = it->second;
        }
        const std::int64_t from = last.value_or(0);
        std::int64_t newest = from;
        for (const auto& c : top_array(*comments)) {
          const std::int64_t id = polling::get_i64(c, "id").value_or(0);
          if (id <= from) continue;
          // A thread seen for the first time only records where it stands: comments written
          // before the adapter started are not answered.
          if (!last) {
            newest = std::max(newest, id);
            continue;
          }
          const std::string creator = id_text(c, "creator").value_or("");
          if (creator == bot_id) continue;
          auto text = polling::get_str(c, "content");
          if (!text || text->empty()) continue;
          newest = std::max(newest, id);
          ChannelMessage out;
          out.channel = ChannelType::custom("twist");
          out.platform_message_id = std::to_string(id);
          out.sender = ChannelUser{*thread_id, polling::str_or(c, "creator_name", "unknown"), std::nullopt};
          out.content = polling::text_content(*text);
          out.timestamp = base::Timestamp::now();
          out.is_group = true;
          out.thread_id = *thread_id;
          out.metadata["channel_id"] = channel;
          out.metadata["thread_id"] = *thread_id;
          out.metadata["creator_id"] = creator;
          out.metadata["workspace_id"] = workspace_id_;
          out.metadata[std::string(kMetaSenderUserId)] = creator;
          if (!co_await tx.send(std::move(out))) co_return;
        }
        if (!last || newest > from) {
          std::lock_guard lock(ids_mu_);
          last_comment_ids_[key] = newest;
        }
      }
    }
    if (stopped) {
      log()->info("Twist adapter shutting down");
      break;
    }
  }
  log()->info("Twist polling loop stopped");
}

asio::awaitable<ChannelResult<>> TwistAdapter::api_send_comment(const std::string& thread_id, const std::string& text) {
  // Nothing goes to a thread the id does not name.
  auto thread = polling::parse_i64(thread_id);
  if (!thread) co_return std::unexpected(fmt::format("Invalid Twist thread id: {}", thread_id));
  const std::string url = api_base_ + "/comments/add";
  const polling::PiecePoster post = [&](std::string_view piece) {
    json body = json::object();
    body["content"] = piece;
    body["thread_id"] = *thread;
    return client_.send(authed(base::HttpRequest::post_json(url, base::compact_json(body))));
  };
  co_return co_await polling::send_pieces(text, 10000, post, "Twist API error");
}

asio::awaitable<ChannelResult<>> TwistAdapter::send(const ChannelUser& user, ChannelContent content) {
  co_return co_await api_send_comment(user.platform_id, polling::outgoing_text(content));
}

asio::awaitable<ChannelResult<>> TwistAdapter::send_in_thread(const ChannelUser&, ChannelContent content,
                                                              const std::string& thread_id) {
  co_return co_await api_send_comment(thread_id, polling::outgoing_text(content));
}

std::optional<BuiltAdapter> build_twist_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.twist;
  auto token = read(cfg.token_env, "Twist");
  if (!token || token->empty()) return std::nullopt;
  auto adapter =
      std::make_shared<TwistAdapter>(base::SecretText(std::move(*token)), cfg.workspace_id, cfg.allowed_channels);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
