#pragma once
// One Mastodon account: mentions come in over the user stream (or, once the stream cannot be
// opened, by polling the mention notifications) and replies go out as unlisted statuses.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/common/runtime.hpp"
#include "adapters/common/social.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

class MastodonAdapter : public ChannelAdapter {
 public:
  MastodonAdapter(std::string instance_url, std::string access_token, social::SocialOptions options = {});

  std::string name() const override { return "mastodon"; }
  ChannelType channel_type() const override { return ChannelType::custom("mastodon"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  // A new chain of statuses; the recipient is not used.
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  // The chain's first status answers the status `thread_id`.
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;
  // Failed agent turns are not posted to the public timeline.
  bool suppress_error_responses() const override { return true; }

  const std::string& instance_url() const { return instance_url_; }

  // Posts `text` cut at 500 bytes, each piece answering the one before it (the first answers
  // `reply_to` when given).
  boost::asio::awaitable<ChannelResult<>> post_status(std::string text, std::optional<std::string> reply_to,
                                                      std::string visibility);

  // A mention of another account with some text; nothing for anything else.
  static std::optional<ChannelMessage> parse_notification(const nlohmann::json& n, const std::string& own_id);
  // A status's HTML as plain text: line breaks for <br> and closing paragraphs, divisions and
  // list items, character references decoded, outer white space removed.
  static std::string html_to_text(std::string_view html);

 private:
  std::string instance_url_;
  base::SecretText token_;
  social::SocialOptions options_;
  base::HttpClient http_;
  ShutdownSignal shutdown_;
};

// Decodes HTML character references (the common named ones and every numeric one); unknown
// or broken references stay as written.
std::string decode_html_references(std::string_view text);

}  // namespace kestovan::channels::adapters
