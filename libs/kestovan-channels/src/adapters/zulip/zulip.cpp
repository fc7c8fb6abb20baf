#include "adapters/zulip/zulip.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/channels/adapters/backoff.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kEventsLimit = std::chrono::seconds(70);

std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (auto [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

base::HttpRequest form_post(std::string url, std::string body) {
  base::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.header("Content-Type", "application/x-www-form-urlencoded");
  return r;
}

}  // namespace

ZulipAdapter::ZulipAdapter(std::string server_url, std::string bot_email, base::SecretText api_key,
                           std::vector<std::string> streams, polling::PollOptions options)
    : server_url_(std::move(server_url)),
      bot_email_(std::move(bot_email)),
      api_key_(std::move(api_key)),
      streams_(std::move(streams)),
      options_(std::move(options)),
      client_(polling::make_client()) {
  while (server_url_.ends_with('/')) server_url_.pop_back();
}

base::HttpRequest ZulipAdapter::authed(base::HttpRequest r) const {
  r.header("Authorization", "Basic " + base::base64_encode(bot_email_ + ":" + api_key_.value()), true);
  return r;
}

base::HttpRequest ZulipAdapter::register_request() const {
  std::string body = form({{"event_types", R"(["message"])"}});
  if (!streams_.empty()) {
    json narrow = json::array();
    for (const auto& s : streams_) narrow.push_back(json::array({"stream", s}));
    body += "&" + form({{"narrow", base::compact_json(narrow)}});
  }
  return authed(form_post(server_url_ + "/api/v1/register", std::move(body)));
}

asio::awaitable<ChannelResult<ZulipAdapter::Queue>> ZulipAdapter::register_queue() const {
  auto reply = co_await client_.send(register_request());
  if (!reply) co_return std::unexpected(reply.error().message);
  if (!reply->is_success()) co_return std::unexpected(polling::api_error("Zulip register failed", *reply));
  std::string error;
  auto body = polling::parse_json(reply->body, &error);
  if (!body) co_return std::unexpected(error);
  auto id = polling::get_str(*body, "queue_id");
  if (!id) co_return std::unexpected(std::string("Missing queue_id in register response"));
  auto last = polling::get_i64(*body, "last_event_id");
  if (!last) co_return std::unexpected(std::string("Missing last_event_id in register response"));
  co_return Queue{*id, *last};
}

asio::awaitable<ChannelResult<ChannelStream>> ZulipAdapter::start() {
  if (auto refused = life_.refuse_start("Zulip")) co_return std::unexpected(*refused);
  auto me = co_await client_.send(authed(base::HttpRequest::get(server_url_ + "/api/v1/users/me")));
  if (!me) co_return std::unexpected(me.error().message);
  if (!me->is_success()) co_return std::unexpected(std::string("Zulip authentication failed"));
  std::string error;
  auto body = polling::parse_json(me->body, &error);
  if (!body) co_return std::unexpected(error);
  log()->info("Zulip adapter authenticated as {}", polling::str_or(*body, "full_name", "unknown"));
  auto queue = co_await register_queue();
  if (!queue) co_return std::unexpected(queue.error());
  log()->info("Zulip event queue registered: {}", queue->id);
  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return event_loop(*queue, std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> ZulipAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<ChannelMessage> ZulipAdapter::to_message(const json& m) const {
  const std::string type = polling::str_or(m, "type", "");
  auto recipient = polling::get_str(m, "display_recipient");
  if (type == "stream" && !streams_.empty() &&
      (!recipient || std::ranges::find(streams_, *recipient) == streams_.end())) {
    return std::nullopt;
  }
  const std::string email = polling::str_or(m, "sender_email", "");
  if (email == bot_email_) return std::nullopt;
  auto text = polling::get_str(m, "content");
  if (!text || text->empty()) return std::nullopt;
  ChannelMessage out;
  out.channel = ChannelType::custom("zulip");
  auto id = polling::get_i64(m, "id");
  out.platform_message_id = id ? std::to_string(*id) : "";
  out.sender = ChannelUser{type == "stream" ? recipient.value_or("") : email,
                           polling::str_or(m, "sender_full_name", "unknown"), std::nullopt};
  out.content = polling::text_content(*text);
  out.timestamp = base::Timestamp::now();
  out.is_group = type == "stream";
  if (auto subject = polling::get_str(m, "subject"); subject && !subject->empty()) out.thread_id = *subject;
  auto sender_id = polling::get_i64(m, "sender_id");
  out.metadata["sender_id"] = sender_id ? std::to_string(*sender_id) : "";
  out.metadata[std::string(kMetaSenderEmail)] = email;
  out.metadata[std::string(kMetaSenderUserId)] = email;
  return out;
}

asio::awaitable<void> ZulipAdapter::event_loop(Queue queue, base::ChannelSender<ChannelMessage> tx,
                                               base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  Backoff backoff;
  for (;;) {
    auto request = authed(base::HttpRequest::get(fmt::format(
        "{}/api/v1/events?queue_id={}&last_event_id={}&dont_block=false", server_url_, queue.id, queue.last_event_id)));
    request.timeout = kEventsLimit;
    auto outcome = co_await polling::send_unless_stopped(client_, std::move(request), stop);
    if (!outcome) {
      log()->info("Zulip adapter shutting down");
      break;
    }
    auto& reply = *outcome;
    // A stop during the back-off ends the loop at once: the wait may last a minute.
    auto back_off = [&]() { return polling::pause_unless_stopped(options_.sleep, stop, backoff.next()); };
    if (!reply) {
      log()->warn("Zulip poll error: {}", reply.error().message);
      if (co_await back_off()) continue;
      log()->info("Zulip adapter shutting down");
      break;
    }
    if (!reply->is_success()) {
      log()->warn("Zulip poll returned {}", polling::status_text(*reply));
      auto body = polling::parse_json(reply->body);
      if (reply->status == 400 && body && polling::str_or(*body, "code", "") == "BAD_EVENT_QUEUE_ID") {
        log()->info("Zulip: event queue expired, re-registering");
        auto again = co_await client_.send(register_request());
        if (!again) {
          log()->warn("Zulip: re-register failed: {}", again.error().message);
        } else {
          auto fresh = polling::parse_json(again->body);
          auto id = fresh ? polling::get_str(*fresh, "queue_id") : std::nullopt;
          auto last = fresh ? polling::get_i64(*fresh, "last_event_id") : std::nullopt;
          if (id && last) {
            queue = Queue{*id, *last};
            log()->info("Zulip: re-registered queue {}", queue.id);
            backoff.reset();
            continue;
          }
        }
      }
      if (co_await back_off()) continue;
      log()->info("Zulip adapter shutting down");
      break;
    }
    backoff.reset();
    std::string error;
    auto body = polling::parse_json(reply->body, &error);
    if (!body) {
      log()->warn("Zulip: failed to parse events: {}", error);
      continue;
    }
    const auto* events = polling::get_array(*body, "events");
    if (!events) continue;
    for (const auto& ev : *events) {
      if (auto id = polling::get_i64(ev, "id"); id && *id > queue.last_event_id) queue.last_event_id = *id;
      if (polling::str_or(ev, "type", "") != "message") continue;
      const json* m = polling::get_obj(ev, "message");
      if (!m) continue;
      auto message = to_message(*m);
      if (!message) continue;
      if (!co_await tx.send(std::move(*message))) co_return;
    }
  }
  log()->info("Zulip event loop stopped");
}

asio::awaitable<ChannelResult<>> ZulipAdapter::api_send_message(std::string_view type, const std::string& to,
                                                                const std::string& topic, const std::string& text) {
  const polling::PiecePoster post = [&](std::string_view piece) {
    std::string body = type == "stream" ? form({{"type", type}, {"to", to}, {"content", piece}, {"topic", topic}})
                                        : form({{"type", type}, {"to", to}, {"content", piece}});
    return client_.send(authed(form_post(server_url_ + "/api/v1/messages", std::move(body))));
  };
  co_return co_await polling::send_pieces(text, 10000, post, "Zulip send error");
}

asio::awaitable<ChannelResult<>> ZulipAdapter::send(const ChannelUser& user, ChannelContent content) {
  const std::string text = polling::outgoing_text(content);
  if (user.platform_id.find('@') != std::string::npos) {
    co_return co_await api_send_message("direct", user.platform_id, "", text);
  }
  co_return co_await api_send_message("stream", user.platform_id, "Kestovan", text);
}

asio::awaitable<ChannelResult<>> ZulipAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                                              const std::string& thread_id) {
  co_return co_await api_send_message("stream", user.platform_id, thread_id, polling::outgoing_text(content));
}

std::optional<BuiltAdapter> build_zulip_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.zulip;
  auto key = read(cfg.api_key_env, "Zulip");
  if (!key || key->empty()) return std::nullopt;
  auto adapter =
      std::make_shared<ZulipAdapter>(cfg.server_url, cfg.bot_email, base::SecretText(std::move(*key)), cfg.streams);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
