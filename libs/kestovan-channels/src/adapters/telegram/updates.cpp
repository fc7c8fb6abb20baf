// Telegram's receiving half: the getUpdates loop and the update parser.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "adapters/telegram/telegram.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/channels/adapters/backoff.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;
using polling::get_i64;
using polling::get_obj;
using polling::get_str;
using polling::str_or;

namespace {

constexpr auto kGetUpdatesLimit = std::chrono::seconds(40);

ChannelContent telegram_command(std::string_view text) {
  auto space = text.find(' ');
  std::string_view word = text.substr(0, space);
  while (word.starts_with('/')) word.remove_prefix(1);
  word = word.substr(0, word.find('@'));
  content::Command cmd{std::string(word), {}};
  if (space != std::string_view::npos) {
    for (auto piece : base::utf8::split_whitespace(text.substr(space + 1))) cmd.args.emplace_back(piece);
  }
  return cmd;
}

bool has_command_entity(const json& msg) {
  const auto* entities = polling::get_array(msg, "entities");
  if (!entities) return false;
  for (const auto& e : *entities) {
    if (str_or(e, "type", "") == "bot_command" && get_i64(e, "offset") == 0) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<std::optional<std::string>> TelegramAdapter::file_link(const std::string& file_id) const {
  auto request = base::HttpRequest::post_json(method_url("getFile"), base::compact_json(json{{"file_id", file_id}}));
  auto reply = co_await client_.send(std::move(request));
  if (!reply) co_return std::nullopt;
  auto body = polling::parse_json(reply->body);
  if (!body || !body->is_object() || body->value("ok", json()) != json(true)) co_return std::nullopt;
  const auto* result = get_obj(*body, "result");
  auto path = result ? get_str(*result, "file_path") : std::nullopt;
  if (!path) co_return std::nullopt;
  // Masked: the link reaches agents, providers and sessions; resolve_media_url gives it back.
  co_return fmt::format("{}/file/bot***/{}", api_url_, *path);
}

asio::awaitable<std::string> TelegramAdapter::resolve_media_url(const std::string& url) const {
  const std::string masked_prefix = api_url_ + "/file/bot***/";
  if (!url.starts_with(masked_prefix)) co_return url;
  co_return fmt::format("{}/file/bot{}/{}", api_url_, bot_token_.value(), url.substr(masked_prefix.size()));
}

asio::awaitable<std::optional<ChannelMessage>> TelegramAdapter::parse_update(const json& update) const {
  const auto update_id = get_i64(update, "update_id").value_or(0);
  const json* msg = get_obj(update, "message");
  if (!msg) msg = get_obj(update, "edited_message");
  if (!msg) {
    log()->debug("Telegram: dropping update {} \xE2\x80\x94 no message or edited_message field", update_id);
    co_return std::nullopt;
  }
  std::int64_t sender_id = 0;
  std::string display;
  if (const auto* from = get_obj(*msg, "from")) {
    auto id = get_i64(*from, "id");
    if (!id) {
      log()->debug("Telegram: dropping update {} \xE2\x80\x94 from.id is not an integer", update_id);
      co_return std::nullopt;
    }
    sender_id = *id;
    display = str_or(*from, "first_name", "Unknown");
    if (auto last = get_str(*from, "last_name"); last && !last->empty()) display += " " + *last;
  } else if (const auto* chat = get_obj(*msg, "sender_chat")) {
    auto id = get_i64(*chat, "id");
    if (!id) {
      log()->debug("Telegram: dropping update {} \xE2\x80\x94 sender_chat.id is not an integer", update_id);
      co_return std::nullopt;
    }
    sender_id = *id;
    display = str_or(*chat, "title", "Unknown Channel");
  } else {
    log()->debug("Telegram: dropping update {} \xE2\x80\x94 no from or sender_chat field", update_id);
    co_return std::nullopt;
  }
  const std::string sender_text = std::to_string(sender_id);
  if (!allowed_users_.empty() && std::ranges::find(allowed_users_, sender_text) == allowed_users_.end()) {
    log()->info(
        "Telegram: ignoring inbound message \xE2\x80\x94 sender not in allowed_users; add this numeric id or clear the "
        "list update_id={} sender_id={}",
        update_id, sender_text);
    co_return std::nullopt;
  }
  const json* chat = get_obj(*msg, "chat");
  auto chat_id = chat ? get_i64(*chat, "id") : std::nullopt;
  if (!chat_id) {
    log()->debug("Telegram: dropping update {} \xE2\x80\x94 chat.id is not an integer", update_id);
    co_return std::nullopt;
  }
  const std::string chat_type = str_or(*chat, "type", "private");
  const bool is_group = chat_type == "group" || chat_type == "supergroup";

  ChannelMessage out;
  out.channel = ChannelType::Kind::Telegram;
  out.platform_message_id = std::to_string(get_i64(*msg, "message_id").value_or(0));
  out.sender = ChannelUser{std::to_string(*chat_id), display, std::nullopt};
  out.timestamp = base::Timestamp::now();
  if (auto date = get_i64(*msg, "date"); date && *date >= 0 && *date < 253402300800) {
    out.timestamp = base::Timestamp::from_unix_seconds(*date);
  }
  out.is_group = is_group;

  if (auto text = get_str(*msg, "text")) {
    out.content = has_command_entity(*msg) ? telegram_command(*text) : ChannelContent(content::Text{*text});
  } else if (const auto* photo = polling::get_array(*msg, "photo")) {
    std::string file_id = photo->empty() ? "" : str_or(photo->back(), "file_id", "");
    auto caption = get_str(*msg, "caption");
    auto link = co_await file_link(file_id);
    if (link) {
      out.content = content::Image{*link, caption};
    } else {
      out.content = content::Text{fmt::format("[Photo received{}]", caption ? ": " + *caption : "")};
    }
  } else if (msg->contains("document")) {
    const auto& doc = (*msg)["document"];
    auto file_id = str_or(doc, "file_id", "");
    auto filename = str_or(doc, "file_name", "document");
    auto link = co_await file_link(file_id);
    if (link) {
      out.content = content::File{*link, filename};
    } else {
      out.content = content::Text{fmt::format("[Document received: {}]", filename)};
    }
  } else if (msg->contains("voice")) {
    const auto& voice = (*msg)["voice"];
    std::uint32_t duration = 0;
    if (auto d = get_i64(voice, "duration"); d && *d >= 0) duration = static_cast<std::uint32_t>(*d);
    auto link = co_await file_link(str_or(voice, "file_id", ""));
    if (link) {
      out.content = content::Voice{*link, duration};
    } else {
      out.content = content::Text{fmt::format("[Voice message, {}s]", duration)};
    }
  } else if (msg->contains("location")) {
    const auto& loc = (*msg)["location"];
    auto num = [&](const char* key) {
      return loc.is_object() && loc.contains(key) && loc[key].is_number() ? loc[key].get<double>() : 0.0;
    };
    out.content = content::Location{num("latitude"), num("longitude")};
  } else {
    log()->debug(
        "Telegram: dropping update {} \xE2\x80\x94 unsupported message type (no text/photo/document/voice/location)",
        update_id);
    co_return std::nullopt;
  }

  if (const auto* reply = get_obj(*msg, "reply_to_message")) {
    auto quoted = get_str(*reply, "text");
    if (!quoted) quoted = get_str(*reply, "caption");
    if (quoted) {
      const auto* rfrom = get_obj(*reply, "from");
      std::string prefix =
          fmt::format("[Replying to {}: {}]\n\n", rfrom ? str_or(*rfrom, "first_name", "Unknown") : "Unknown", *quoted);
      if (auto* t = std::get_if<content::Text>(&out.content)) {
        t->text = prefix + t->text;
      } else if (auto* c = std::get_if<content::Command>(&out.content)) {
        std::string joined = prefix + fmt::format("{}", fmt::join(c->args, " "));
        c->args.clear();
        if (!base::utf8::trim(joined).empty()) c->args.push_back(std::move(joined));
      }
    }
    if (auto id = get_i64(*reply, "message_id")) out.metadata["reply_to_message_id"] = *id;
  }
  if (auto thread = get_i64(*msg, "message_thread_id")) out.thread_id = std::to_string(*thread);
  if (is_group) {
    auto name = bot_username();
    if (name && check_mention_entities(*msg, *name)) out.metadata[std::string(kMetaWasMentioned)] = true;
  }
  // The reply address is the chat; rate limits and authorisation go by the person.
  out.metadata[std::string(kMetaSenderUserId)] = sender_text;
  co_return out;
}

asio::awaitable<void> TelegramAdapter::update_loop(base::ChannelSender<ChannelMessage> tx,
                                                   base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  std::optional<std::int64_t> offset;
  Backoff backoff;
  const auto& sleep = options_.poll.sleep;
  const auto interval = std::chrono::duration_cast<polling::Duration>(poll_interval_);
  auto pause = [&](polling::Duration d) { return polling::pause_unless_stopped(sleep, stop, d); };
  for (;;) {
    if (stop.borrow()) break;
    json body{{"timeout", 30}, {"allowed_updates", json::array({"message", "edited_message"})}};
    if (offset) body["offset"] = *offset;
    auto request = base::HttpRequest::post_json(method_url("getUpdates"), base::compact_json(body));
    request.timeout = kGetUpdatesLimit;
    auto outcome = co_await polling::send_unless_stopped(client_, std::move(request), stop);
    if (!outcome) break;
    auto& reply = *outcome;
    bool go_on = true;
    if (!reply) {
      log()->warn("Telegram getUpdates network error: {}, retrying in {}", masked(reply.error().message),
                  polling::seconds_text(backoff.peek()));
      go_on = co_await pause(backoff.next());
    } else if (reply->status == 409) {
      log()->warn("Telegram 409 Conflict \xE2\x80\x94 stale polling session, retrying in {}",
                  polling::seconds_text(backoff.peek()));
      go_on = co_await pause(backoff.next());
    } else if (reply->status == 429) {
      auto parsed = polling::parse_json(reply->body);
      std::uint64_t retry = 5;
      if (parsed) {
        const auto* params = get_obj(*parsed, "parameters");
        if (params && params->contains("retry_after") && (*params)["retry_after"].is_number_unsigned()) {
          retry = (*params)["retry_after"].get<std::uint64_t>();
        }
      }
      log()->warn("Telegram rate limited, retry after {}s", retry);
      go_on = co_await pause(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(retry, 86400))));
    } else if (!reply->is_success()) {
      log()->warn("Telegram getUpdates failed ({}): {}, retrying in {}", polling::status_text(*reply),
                  masked(reply->body), polling::seconds_text(backoff.peek()));
      go_on = co_await pause(backoff.next());
    } else {
      std::string error;
      auto parsed = polling::parse_json(reply->body, &error);
      if (!parsed) {
        log()->warn("Telegram getUpdates parse error: {}", error);
        go_on = co_await pause(backoff.next());
      } else {
        backoff.reset();
        if (!parsed->is_object() || parsed->value("ok", json()) != json(true)) {
          log()->warn("Telegram getUpdates returned ok=false");
        } else if (const auto* results = polling::get_array(*parsed, "result")) {
          for (const auto& update : *results) {
            if (auto id = get_i64(update, "update_id")) offset = *id + 1;
            auto message = co_await parse_update(update);
            if (!message) continue;
            log()->debug("Telegram message from {}: {}", message->sender.display_name, debug_text(message->content));
            if (!co_await tx.send(std::move(*message))) co_return;
          }
        }
        go_on = co_await pause(interval);
      }
    }
    if (!go_on) break;
  }
  log()->info("Telegram polling loop stopped");
}

}  // namespace kestovan::channels
