// Telegram's start-up and sending half.

#include "adapters/telegram/telegram.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/channels/bridge/commands.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kSetupLimit = std::chrono::seconds(10);
constexpr auto kUploadLimit = std::chrono::seconds(120);

std::string trim_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// "type/subtype", both tokens of the characters MIME allows.
bool valid_mime_type(std::string_view mime) {
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= mime.size()) return false;
  auto token_ok = [](std::string_view t) {
    return std::ranges::all_of(t, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    });
  };
  auto rest = mime.substr(slash + 1);
  rest = rest.substr(0, rest.find(';'));
  return token_ok(mime.substr(0, slash)) && token_ok(base::utf8::trim(rest));
}

}  // namespace

TelegramAdapter::TelegramAdapter(base::SecretText bot_token, std::vector<std::string> allowed_users,
                                 std::chrono::seconds poll_interval, std::optional<std::string> api_url,
                                 Options options)
    : bot_token_(std::move(bot_token)),
      allowed_users_(std::move(allowed_users)),
      poll_interval_(poll_interval),
      api_url_(trim_slashes(api_url.value_or(std::string(kTelegramDefaultApi)))),
      options_(std::move(options)),
      client_(polling::make_client()) {}

std::string TelegramAdapter::method_url(std::string_view method) const {
  return fmt::format("{}/bot{}/{}", api_url_, bot_token_.value(), method);
}

std::optional<std::string> TelegramAdapter::bot_username() const {
  std::lock_guard lock(username_mu_);
  return bot_username_;
}

asio::awaitable<ChannelResult<std::string>> TelegramAdapter::validate_token() {
  auto reply = co_await client_.send(base::HttpRequest::get(method_url("getMe")));
  if (!reply) co_return std::unexpected(masked(reply.error().message));
  std::string error;
  auto body = polling::parse_json(reply->body, &error);
  if (!body) co_return std::unexpected(error);
  if (body->is_object() && body->value("ok", json()) == json(true)) {
    const auto* result = polling::get_obj(*body, "result");
    co_return result ? polling::str_or(*result, "username", "unknown") : std::string("unknown");
  }
  const std::string description = polling::str_or(*body, "description", "unknown error");
  const std::string lower = base::utf8::to_lower(description);
  std::string hint;
  if (lower.find("unauthorized") != std::string::npos) {
    hint = " (Check that the bot token is correct. Get it from @BotFather on Telegram.)";
  } else if (lower.find("not found") != std::string::npos) {
    hint = " (The bot token format may be invalid. Expected format: 123456789:ABCdef...)";
  }
  co_return std::unexpected(fmt::format("Telegram getMe failed: {}{}", masked(description), hint));
}

asio::awaitable<ChannelResult<>> TelegramAdapter::register_bot_commands() {
  json commands = json::array();
  for (const auto& c : CHAT_COMMANDS) {
    json entry = json::object();
    entry["command"] = c.name;
    entry["description"] = c.description;
    commands.push_back(std::move(entry));
  }
  auto request =
      base::HttpRequest::post_json(method_url("setMyCommands"), base::compact_json(json{{"commands", commands}}));
  request.timeout = kSetupLimit;
  auto reply = co_await client_.send(std::move(request));
  if (!reply) co_return std::unexpected(masked(reply.error().message));
  std::string error;
  auto body = polling::parse_json(reply->body, &error);
  if (!body) co_return std::unexpected(error);
  if (!body->is_object() || body->value("ok", json()) != json(true)) {
    co_return std::unexpected(fmt::format("Telegram setMyCommands failed: {}",
                                          masked(polling::str_or(*body, "description", "unknown error"))));
  }
  log()->info("Telegram: registered {} bot commands", CHAT_COMMANDS.size());
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<ChannelStream>> TelegramAdapter::start() {
  if (auto refused = life_.refuse_start("Telegram")) co_return std::unexpected(*refused);
  auto name = co_await validate_token();
  if (!name) co_return std::unexpected(name.error());
  {
    std::lock_guard lock(username_mu_);
    bot_username_ = *name;
  }
  log()->info("Telegram bot @{} connected", *name);

  auto drop = base::HttpRequest::post_json(method_url("deleteWebhook"), R"({"drop_pending_updates":true})");
  drop.timeout = kSetupLimit;
  if (auto reply = co_await client_.send(std::move(drop)); reply) {
    log()->info("Telegram: cleared webhook, polling mode active");
  } else {
    log()->warn("Telegram: deleteWebhook failed (non-fatal): {}", masked(reply.error().message));
  }
  if (auto ok = co_await register_bot_commands(); !ok) {
    log()->warn("Telegram: setMyCommands failed (non-fatal): {}", ok.error());
  }

  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return update_loop(std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> TelegramAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> TelegramAdapter::send(const ChannelUser& user, ChannelContent content) {
  co_return co_await send_content(user, std::move(content), std::nullopt);
}

asio::awaitable<ChannelResult<>> TelegramAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                                                 const std::string& thread_id) {
  co_return co_await send_content(user, std::move(content), polling::parse_i64(thread_id));
}

asio::awaitable<ChannelResult<>> TelegramAdapter::send_content(const ChannelUser& user, ChannelContent content,
                                                               std::optional<std::int64_t> thread_id) {
  auto chat_id = polling::parse_i64(user.platform_id);
  if (!chat_id) co_return std::unexpected(fmt::format("Invalid Telegram chat_id: {}", user.platform_id));
  auto with_thread = [&](json body) {
    if (thread_id) body["message_thread_id"] = *thread_id;
    return body;
  };
  if (auto* t = std::get_if<content::Text>(&content)) co_return co_await api_send_message(*chat_id, t->text, thread_id);
  if (auto* c = std::get_if<content::Command>(&content)) {
    auto text = fmt::format("/{} {}", c->name, fmt::join(c->args, " "));
    co_return co_await api_send_message(*chat_id, base::utf8::trim(text), thread_id);
  }
  if (auto* i = std::get_if<content::Image>(&content)) {
    json body{{"chat_id", *chat_id}, {"photo", i->url}};
    if (i->caption) {
      body["caption"] = *i->caption;
      body["parse_mode"] = "HTML";
    }
    co_return co_await post_media("sendPhoto", with_thread(std::move(body)), "Telegram sendPhoto failed");
  }
  if (auto* f = std::get_if<content::File>(&content)) {
    json body{{"chat_id", *chat_id}, {"document", f->url}, {"caption", f->filename}};
    co_return co_await post_media("sendDocument", with_thread(std::move(body)), "Telegram sendDocument failed");
  }
  if (auto* d = std::get_if<content::FileData>(&content)) {
    co_return co_await api_send_document_upload(*chat_id, *d, thread_id);
  }
  if (auto* v = std::get_if<content::Voice>(&content)) {
    json body{{"chat_id", *chat_id}, {"voice", v->url}};
    co_return co_await post_media("sendVoice", with_thread(std::move(body)), "Telegram sendVoice failed");
  }
  const auto& l = std::get<content::Location>(content);
  json body{{"chat_id", *chat_id},
            {"latitude", std::isfinite(l.lat) ? json(l.lat) : json()},
            {"longitude", std::isfinite(l.lon) ? json(l.lon) : json()}};
  co_return co_await post_media("sendLocation", with_thread(std::move(body)), "Telegram sendLocation failed");
}

asio::awaitable<ChannelResult<>> TelegramAdapter::api_send_message(std::int64_t chat_id, std::string_view text,
                                                                   std::optional<std::int64_t> thread_id) {
  const std::string url = method_url("sendMessage");
  for (const auto& piece : split_telegram_html(sanitize_telegram_html(text), kTelegramPieceLimit)) {
    json body{{"chat_id", chat_id}, {"text", piece}, {"parse_mode", "HTML"}};
    if (thread_id) body["message_thread_id"] = *thread_id;
    auto reply = co_await client_.send(base::HttpRequest::post_json(url, base::compact_json(body)));
    if (!reply) co_return std::unexpected(masked(reply.error().message));
    if (reply->is_success()) continue;
    log()->warn("Telegram sendMessage failed ({}): {}", polling::status_text(*reply), masked(reply->body));
    // Refused as HTML: the same words once more without markup.
    json plain{{"chat_id", chat_id}, {"text", telegram_html_to_plain(piece)}};
    if (thread_id) plain["message_thread_id"] = *thread_id;
    auto again = co_await client_.send(base::HttpRequest::post_json(url, base::compact_json(plain)));
    if (!again) co_return std::unexpected(masked(again.error().message));
    if (!again->is_success()) {
      co_return std::unexpected(
          fmt::format("Telegram sendMessage failed ({}): {}", polling::status_text(*again), masked(again->body)));
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> TelegramAdapter::post_media(std::string_view method, json body,
                                                             std::string_view label) {
  auto reply = co_await client_.send(base::HttpRequest::post_json(method_url(method), base::compact_json(body)));
  if (!reply) co_return std::unexpected(masked(reply.error().message));
  if (reply->is_success()) co_return ChannelResult<>{};
  log()->warn("{}: {}", label, masked(reply->body));
  co_return std::unexpected(fmt::format("{}: {}", label, masked(reply->body)));
}

asio::awaitable<ChannelResult<>> TelegramAdapter::api_send_document_upload(std::int64_t chat_id,
                                                                           const content::FileData& file,
                                                                           std::optional<std::int64_t> thread_id) {
  if (!valid_mime_type(file.mime_type)) co_return std::unexpected(fmt::format("Invalid MIME type: {}", file.mime_type));
  const std::string boundary = "kestovan-" + base::Uuid::v4().to_string();
  std::string body;
  auto text_field = [&](std::string_view name, const std::string& value) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
  };
  std::string filename;
  for (char c : file.filename) filename += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  text_field("chat_id", std::to_string(chat_id));
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
      boundary, filename, file.mime_type);
  body.append(file.data.begin(), file.data.end());
  body += "\r\n";
  if (thread_id) text_field("message_thread_id", std::to_string(*thread_id));
  body += fmt::format("--{}--\r\n", boundary);
  base::HttpRequest request;
  request.method = "POST";
  request.url = method_url("sendDocument");
  request.body = std::move(body);
  request.timeout = kUploadLimit;
  request.header("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto reply = co_await client_.send(std::move(request));
  if (!reply) co_return std::unexpected(masked(reply.error().message));
  if (reply->is_success()) co_return ChannelResult<>{};
  log()->warn("Telegram sendDocument upload failed: {}", masked(reply->body));
  co_return std::unexpected(fmt::format("Telegram sendDocument upload failed: {}", masked(reply->body)));
}

asio::awaitable<ChannelResult<>> TelegramAdapter::send_typing(const ChannelUser& user) {
  auto chat_id = polling::parse_i64(user.platform_id);
  if (!chat_id) co_return std::unexpected(fmt::format("Invalid Telegram chat_id: {}", user.platform_id));
  json body{{"chat_id", *chat_id}, {"action", "typing"}};
  auto reply =
      co_await client_.send(base::HttpRequest::post_json(method_url("sendChatAction"), base::compact_json(body)));
  if (!reply) co_return std::unexpected(masked(reply.error().message));
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> TelegramAdapter::send_reaction(const ChannelUser& user, const std::string& message_id,
                                                                const LifecycleReaction& reaction) {
  auto chat_id = polling::parse_i64(user.platform_id);
  if (!chat_id) co_return std::unexpected(fmt::format("Invalid Telegram chat_id: {}", user.platform_id));
  auto msg_id = polling::parse_i64(message_id);
  if (!msg_id) co_return std::unexpected(fmt::format("Invalid Telegram message_id: {}", message_id));
  json body{{"chat_id", *chat_id},
            {"message_id", *msg_id},
            {"reaction", json::array({json{{"type", "emoji"}, {"emoji", reaction.emoji}}})}};
  auto request = base::HttpRequest::post_json(method_url("setMessageReaction"), base::compact_json(body));
  auto client = client_;
  const std::string token = bot_token_.value();
  auto fire = [](base::HttpClient c, base::HttpRequest r, std::string secret) -> asio::awaitable<void> {
    auto reply = co_await c.send(std::move(r));
    if (!reply) {
      log()->debug("Telegram setMessageReaction error: {}", polling::scrub(reply.error().message, secret));
    } else if (!reply->is_success()) {
      log()->debug("Telegram setMessageReaction failed: {}", polling::scrub(reply->body, secret));
    }
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, fire(std::move(client), std::move(request), token), asio::detached);
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_telegram_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.telegram;
  auto token = read(cfg.bot_token_env, "Telegram");
  if (!token || token->empty()) return std::nullopt;
  auto adapter = std::make_shared<TelegramAdapter>(base::SecretText(std::move(*token)), cfg.allowed_users,
                                                   std::chrono::seconds(cfg.poll_interval_secs), cfg.api_url);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
