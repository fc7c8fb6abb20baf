#pragma once
// Telegram through the Bot API: getUpdates long polling in, HTML messages and media out.
// The bot token is part of every Bot API path, so no URL is ever logged and file links that
// reach the bridge carry a masked token; `resolve_media_url` gives the real link back for the
// bridge's own download.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/polling.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kTelegramDefaultApi = "https://api.telegram.org";
inline constexpr std::size_t kTelegramPieceLimit = 4096;

// Keeps the tags Telegram's HTML mode knows and escapes every other angle bracket.
std::string sanitize_telegram_html(std::string_view text);
// True when an entity of type "mention" in "entities" (over "text") or "caption_entities"
// (over "caption") reads "@" + the bot's name, letter case aside. Offsets count UTF-16 units.
bool check_mention_entities(const nlohmann::json& message, std::string_view bot_username);
// Cuts sanitised HTML into pieces of at most `max_len` bytes, never inside a tag or an entity;
// tags open at a cut are closed at the end of the piece and opened again at the next.
std::vector<std::string> split_telegram_html(std::string_view html, std::size_t max_len);
// The text of a piece without its tags and with the escapes undone, for a plain-text resend.
std::string telegram_html_to_plain(std::string_view html);

class TelegramAdapter : public ChannelAdapter, public std::enable_shared_from_this<TelegramAdapter> {
 public:
  struct Options {
    polling::PollOptions poll;
  };

  TelegramAdapter(base::SecretText bot_token, std::vector<std::string> allowed_users,
                  std::chrono::seconds poll_interval, std::optional<std::string> api_url, Options options = {});

  std::string name() const override { return "telegram"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Telegram; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override;
  boost::asio::awaitable<ChannelResult<>> send_reaction(const ChannelUser& user, const std::string& message_id,
                                                        const LifecycleReaction& reaction) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;
  boost::asio::awaitable<std::string> resolve_media_url(const std::string& url) const override;

  // One update as a message, or nothing (with a log line saying why).
  boost::asio::awaitable<std::optional<ChannelMessage>> parse_update(const nlohmann::json& update) const;
  // The masked download link of a file id, or nothing.
  boost::asio::awaitable<std::optional<std::string>> file_link(const std::string& file_id) const;

  const std::string& api_url() const { return api_url_; }
  std::optional<std::string> bot_username() const;

 private:
  std::string method_url(std::string_view method) const;
  std::string masked(std::string text) const { return polling::scrub(std::move(text), bot_token_.value()); }
  boost::asio::awaitable<ChannelResult<std::string>> validate_token();
  boost::asio::awaitable<ChannelResult<>> register_bot_commands();
  boost::asio::awaitable<void> update_loop(base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop);
  boost::asio::awaitable<ChannelResult<>> send_content(const ChannelUser& user, ChannelContent content,
                                                       std::optional<std::int64_t> thread_id);
  boost::asio::awaitable<ChannelResult<>> api_send_message(std::int64_t chat_id, std::string_view text,
                                                           std::optional<std::int64_t> thread_id);
  // One request whose refusal fails the send: "<label>: <body>".
  boost::asio::awaitable<ChannelResult<>> post_media(std::string_view method, nlohmann::json body,
                                                     std::string_view label);
  boost::asio::awaitable<ChannelResult<>> api_send_document_upload(std::int64_t chat_id, const content::FileData& file,
                                                                   std::optional<std::int64_t> thread_id);

  base::SecretText bot_token_;
  std::vector<std::string> allowed_users_;
  std::chrono::seconds poll_interval_;
  std::string api_url_;
  Options options_;
  base::HttpClient client_;
  mutable std::mutex username_mu_;
  std::optional<std::string> bot_username_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
