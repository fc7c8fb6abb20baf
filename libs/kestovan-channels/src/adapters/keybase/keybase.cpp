#include "adapters/keybase/keybase.hpp"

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

constexpr auto kKeybaseInterval = std::chrono::seconds(3);

const json* result_array(const base::HttpResponse& r, json& holder, std::string_view key) {
  holder = polling::parse_json(r.body).value_or(json());
  const auto* result = polling::get_obj(holder, "result");
  return result ? polling::get_array(*result, key) : nullptr;
}

}  // namespace

KeybaseAdapter::KeybaseAdapter(std::string username, base::SecretText paperkey, std::vector<std::string> allowed_teams,
                               polling::PollOptions options)
    : endpoint_(platform_endpoint("keybase", kKeybaseEndpoint)),
      username_(std::move(username)),
      paperkey_(std::move(paperkey)),
      allowed_teams_(std::move(allowed_teams)),
      options_(std::move(options)),
      client_(polling::make_client()) {}

asio::awaitable<base::HttpResult> KeybaseAdapter::call(const json& body) const {
  co_return co_await client_.send(base::HttpRequest::post_json(endpoint_, base::compact_json(body)));
}

asio::awaitable<ChannelResult<ChannelStream>> KeybaseAdapter::start() {
  if (auto refused = life_.refuse_start("Keybase")) co_return std::unexpected(*refused);
  log()->info("Keybase adapter starting for user {}", username_);
  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return poll_loop(std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> KeybaseAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<void> KeybaseAdapter::poll_loop(base::ChannelSender<ChannelMessage> tx,
                                                base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  Backoff backoff;
  const json list_call{{"method", "list"}, {"params", {{"options", json::object()}}}};
  for (;;) {
    if (!co_await polling::pause_unless_stopped(options_.sleep, stop, kKeybaseInterval)) {
      log()->info("Keybase adapter shutting down");
      break;
    }
    if (stop.borrow()) break;
    auto list = co_await call(list_call);
    if (!list) {
      log()->warn("Keybase: failed to list conversations: {}", list.error().message);
      // A stop during the back-off ends the loop at once: the wait may last a minute.
      if (co_await polling::pause_unless_stopped(options_.sleep, stop, backoff.next())) continue;
      log()->info("Keybase adapter shutting down");
      break;
    }
    backoff.reset();
    json list_body;
    const auto* conversations = result_array(*list, list_body, "conversations");
    if (!conversations) continue;
    for (const auto& conv : *conversations) {
      const json* channel = polling::get_obj(conv, "channel");
      const json channel_obj = channel ? *channel : json::object();
      const std::string members_type = polling::str_or(channel_obj, "members_type", "");
      const std::string name = polling::str_or(channel_obj, "name", "");
      const std::string topic = polling::str_or(channel_obj, "topic_name", "general");
      if (!allowed_teams_.empty() && members_type == "team" &&
          std::ranges::find(allowed_teams_, name) == allowed_teams_.end()) {
        continue;
      }
      const std::string key = name + ":" + topic;
      json read_call{{"method", "read"},
                     {"params", {{"options", {{"channel", channel_obj}, {"pagination", {{"num", 20}}}}}}}};
      auto read = co_await call(read_call);
      if (!read) {
        log()->warn("Keybase: read error for {}: {}", key, read.error().message);
        continue;
      }
      json read_body;
      const auto* messages = result_array(*read, read_body, "messages");
      if (!messages) continue;
      std::optional<std::int64_t> seen;
      {
        std::lock_guard lock(ids_mu_);
        if (auto it = last_message_ids_.find(key); it != last_message_ids_.end()) seen = it->second;
      }
      const std::int64_t watermark = seen.value_or(0);
      std::int64_t newest = watermark;
      for (const auto& item : *messages) {
        const json* msg = polling::get_obj(item, "msg");
        if (!msg) continue;
        const std::int64_t id = polling::get_i64(*msg, "id").value_or(0);
        if (id <= watermark) continue;
        // A conversation seen for the first time only records where it stands: messages
        // written before the adapter started are not answered.
        if (!seen) {
          newest = std::max(newest, id);
          continue;
        }
        const json* sender = polling::get_obj(*msg, "sender");
        const std::string writer = sender ? polling::str_or(*sender, "username", "") : "";
        if (writer == username_) continue;
        const json* content = polling::get_obj(*msg, "content");
        if (!content || polling::str_or(*content, "type", "") != "text") continue;
        const json* text_obj = polling::get_obj(*content, "text");
        const std::string body = text_obj ? polling::str_or(*text_obj, "body", "") : "";
        if (body.empty()) continue;
        newest = std::max(newest, id);
        ChannelMessage out;
        out.channel = ChannelType::custom("keybase");
        out.platform_message_id = std::to_string(id);
        out.sender = ChannelUser{key, writer, std::nullopt};
        out.content = polling::text_content(body);
        out.timestamp = base::Timestamp::now();
        out.is_group = members_type == "team";
        out.metadata["team_name"] = name;
        out.metadata["topic_name"] = topic;
        out.metadata["sender_device"] = sender ? polling::str_or(*sender, "device_name", "") : "";
        out.metadata[std::string(kMetaSenderUserId)] = writer;
        if (!co_await tx.send(std::move(out))) co_return;
      }
      if (!seen || newest > watermark) {
        std::lock_guard lock(ids_mu_);
        last_message_ids_[key] = newest;
      }
    }
  }
  log()->info("Keybase polling loop stopped");
}

asio::awaitable<ChannelResult<>> KeybaseAdapter::send(const ChannelUser& user, ChannelContent content) {
  const std::string text = polling::outgoing_text(content);
  std::string team = user.platform_id;
  std::string topic = "general";
  if (auto colon = team.find(':'); colon != std::string::npos && team.find(':', colon + 1) == std::string::npos) {
    topic = team.substr(colon + 1);
    team.resize(colon);
  }
  const json channel{{"name", team}, {"topic_name", topic}, {"members_type", "team"}};
  const polling::PiecePoster post = [&](std::string_view piece) {
    json body{{"method", "send"}, {"params", {{"options", {{"channel", channel}, {"message", {{"body", piece}}}}}}}};
    return client_.send(base::HttpRequest::post_json(endpoint_, base::compact_json(body)));
  };
  co_return co_await polling::send_pieces(text, 10000, post, "Keybase API error");
}

std::optional<BuiltAdapter> build_keybase_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.keybase;
  auto paperkey = read(cfg.paperkey_env, "Keybase");
  if (!paperkey || paperkey->empty()) return std::nullopt;
  auto adapter =
      std::make_shared<KeybaseAdapter>(cfg.username, base::SecretText(std::move(*paperkey)), cfg.allowed_teams);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
