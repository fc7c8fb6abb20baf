#pragma once
// The `channels` section of config.toml, one optional record per chat platform, and its
// neighbours `bindings`, `broadcast` and `usage_footer`.
//
// Every record key has a default, so a platform's table may leave out any of them; an empty
// table configures the platform with all defaults, and presence is the only switch. Unknown
// keys are skipped. Lists of platform ids use text-list reading, so ids may be written as
// bare numbers. Credential keys end in `_env` and name an environment variable; the three
// keys that hold a secret inline (`wecom`'s `token` and `encoding_aes_key`, `feishu`'s
// `verification_token`) are `base::SecretText`, shown only as "<redacted>" in JSON.
// Records are written with every key present, in declaration order.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/types/text_list.hpp"

namespace kestovan::types {

enum class DmPolicy : std::uint8_t { Respond, AllowedOnly, Ignore };
enum class GroupPolicy : std::uint8_t { All, MentionOnly, CommandsOnly, Ignore };
enum class OutputFormat : std::uint8_t { Markdown, TelegramHtml, SlackMrkdwn, PlainText };
enum class UsageFooterMode : std::uint8_t { Off, Tokens, Cost, Full };
enum class TypingMode : std::uint8_t { Instant, Message, Thinking, Never };
enum class BroadcastStrategy : std::uint8_t { Parallel, Sequential };
enum class FeishuMode : std::uint8_t { Webhook, Websocket };

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::DmPolicy> {
  using E = types::DmPolicy;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Respond, "respond"},
      {E::AllowedOnly, "allowed_only"},
      {E::Ignore, "ignore"},
  }};
};

template <>
struct EnumNames<types::GroupPolicy> {
  using E = types::GroupPolicy;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::All, "all"},
      {E::MentionOnly, "mention_only"},
      {E::CommandsOnly, "commands_only"},
      {E::Ignore, "ignore"},
  }};
};

template <>
struct EnumNames<types::OutputFormat> {
  using E = types::OutputFormat;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::Markdown, "markdown"},
      {E::TelegramHtml, "telegram_html"},
      {E::SlackMrkdwn, "slack_mrkdwn"},
      {E::PlainText, "plain_text"},
  }};
};

template <>
struct EnumNames<types::UsageFooterMode> {
  using E = types::UsageFooterMode;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::Off, "off"},
      {E::Tokens, "tokens"},
      {E::Cost, "cost"},
      {E::Full, "full"},
  }};
};

template <>
struct EnumNames<types::TypingMode> {
  using E = types::TypingMode;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::Instant, "instant"},
      {E::Message, "message"},
      {E::Thinking, "thinking"},
      {E::Never, "never"},
  }};
};

template <>
struct EnumNames<types::BroadcastStrategy> {
  using E = types::BroadcastStrategy;
  static constexpr std::array<EnumName<E>, 2> names = {{
      {E::Parallel, "parallel"},
      {E::Sequential, "sequential"},
  }};
};

template <>
struct EnumNames<types::FeishuMode> {
  using E = types::FeishuMode;
  static constexpr std::array<EnumName<E>, 2> names = {{
      {E::Webhook, "webhook"},
      {E::Websocket, "websocket"},
  }};
};

}  // namespace kestovan::base

namespace kestovan::types {

// What one channel asks of the bridge beyond the defaults. Note the defaults a reader
// might not expect: groups answer only mentions, and lifecycle reactions are on.
struct ChannelOverrides {
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  DmPolicy dm_policy = DmPolicy::Respond;
  GroupPolicy group_policy = GroupPolicy::MentionOnly;
  std::uint32_t rate_limit_per_user = 0;  // messages per sender and minute; 0: no limit
  bool threading = false;
  std::optional<OutputFormat> output_format;  // none: the channel's own format
  std::optional<UsageFooterMode> usage_footer;
  std::optional<TypingMode> typing_mode;
  bool lifecycle_reactions = true;

  friend bool operator==(const ChannelOverrides&, const ChannelOverrides&) = default;
  static constexpr std::string_view record_name = "ChannelOverrides";
  static constexpr auto fields = base::record_fields(
      base::field("model", &ChannelOverrides::model), base::field("system_prompt", &ChannelOverrides::system_prompt),
      base::field("dm_policy", &ChannelOverrides::dm_policy),
      base::field("group_policy", &ChannelOverrides::group_policy),
      base::field("rate_limit_per_user", &ChannelOverrides::rate_limit_per_user),
      base::field("threading", &ChannelOverrides::threading),
      base::field("output_format", &ChannelOverrides::output_format),
      base::field("usage_footer", &ChannelOverrides::usage_footer),
      base::field("typing_mode", &ChannelOverrides::typing_mode),
      base::field("lifecycle_reactions", &ChannelOverrides::lifecycle_reactions));
};

// The platform records, in the section's order. Where `default_agent` and `overrides` do
// not stand last, the platform's own keys were declared that way and are written so.

struct TelegramConfig {
  std::string bot_token_env = "TELEGRAM_BOT_TOKEN";
  std::vector<std::string> allowed_users;
  std::optional<std::string> default_agent;
  std::uint64_t poll_interval_secs = 1;
  std::optional<std::string> api_url;
  std::optional<std::string> default_chat_id;
  ChannelOverrides overrides;

  friend bool operator==(const TelegramConfig&, const TelegramConfig&) = default;
  static constexpr std::string_view record_name = "TelegramConfig";
  static constexpr auto fields =
      base::record_fields(base::field("bot_token_env", &TelegramConfig::bot_token_env),
                          base::field("allowed_users", &TelegramConfig::allowed_users).reader(&read_text_list),
                          base::field("default_agent", &TelegramConfig::default_agent),
                          base::field("poll_interval_secs", &TelegramConfig::poll_interval_secs),
                          base::field("api_url", &TelegramConfig::api_url),
                          base::field("default_chat_id", &TelegramConfig::default_chat_id),
                          base::field("overrides", &TelegramConfig::overrides));
};

struct DiscordConfig {
  std::string bot_token_env = "DISCORD_BOT_TOKEN";
  std::vector<std::string> allowed_guilds;
  std::vector<std::string> allowed_users;
  std::optional<std::string> default_agent;
  std::uint64_t intents = 37376;
  bool ignore_bots = true;
  std::optional<std::string> default_channel_id;
  ChannelOverrides overrides;

  friend bool operator==(const DiscordConfig&, const DiscordConfig&) = default;
  static constexpr std::string_view record_name = "DiscordConfig";
  static constexpr auto fields = base::record_fields(
      base::field("bot_token_env", &DiscordConfig::bot_token_env),
      base::field("allowed_guilds", &DiscordConfig::allowed_guilds).reader(&read_text_list),
      base::field("allowed_users", &DiscordConfig::allowed_users).reader(&read_text_list),
      base::field("default_agent", &DiscordConfig::default_agent), base::field("intents", &DiscordConfig::intents),
      base::field("ignore_bots", &DiscordConfig::ignore_bots),
      base::field("default_channel_id", &DiscordConfig::default_channel_id),
      base::field("overrides", &DiscordConfig::overrides));
};

struct SlackConfig {
  std::string app_token_env = "SLACK_APP_TOKEN";
  std::string bot_token_env = "SLACK_BOT_TOKEN";
  std::vector<std::string> allowed_channels;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;
  bool auto_thread_reply = true;
  std::uint64_t thread_ttl_hours = 24;
  bool unfurl_links = true;

  friend bool operator==(const SlackConfig&, const SlackConfig&) = default;
  static constexpr std::string_view record_name = "SlackConfig";
  static constexpr auto fields = base::record_fields(
      base::field("app_token_env", &SlackConfig::app_token_env),
      base::field("bot_token_env", &SlackConfig::bot_token_env),
      base::field("allowed_channels", &SlackConfig::allowed_channels).reader(&read_text_list),
      base::field("default_agent", &SlackConfig::default_agent), base::field("overrides", &SlackConfig::overrides),
      base::field("auto_thread_reply", &SlackConfig::auto_thread_reply),
      base::field("thread_ttl_hours", &SlackConfig::thread_ttl_hours),
      base::field("unfurl_links", &SlackConfig::unfurl_links));
};

struct WhatsAppConfig {
  std::string access_token_env = "WHATSAPP_ACCESS_TOKEN";
  std::string verify_token_env = "WHATSAPP_VERIFY_TOKEN";
  std::string phone_number_id;
  std::uint16_t webhook_port = 8443;
  std::string gateway_url_env = "WHATSAPP_WEB_GATEWAY_URL";
  std::vector<std::string> allowed_users;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const WhatsAppConfig&, const WhatsAppConfig&) = default;
  static constexpr std::string_view record_name = "WhatsAppConfig";
  static constexpr auto fields =
      base::record_fields(base::field("access_token_env", &WhatsAppConfig::access_token_env),
                          base::field("verify_token_env", &WhatsAppConfig::verify_token_env),
                          base::field("phone_number_id", &WhatsAppConfig::phone_number_id),
                          base::field("webhook_port", &WhatsAppConfig::webhook_port),
                          base::field("gateway_url_env", &WhatsAppConfig::gateway_url_env),
                          base::field("allowed_users", &WhatsAppConfig::allowed_users).reader(&read_text_list),
                          base::field("default_agent", &WhatsAppConfig::default_agent),
                          base::field("overrides", &WhatsAppConfig::overrides));
};

struct SignalConfig {
  std::string api_url = "http://localhost:8080";
  std::string phone_number;
  std::vector<std::string> allowed_users;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const SignalConfig&, const SignalConfig&) = default;
  static constexpr std::string_view record_name = "SignalConfig";
  static constexpr auto fields = base::record_fields(
      base::field("api_url", &SignalConfig::api_url), base::field("phone_number", &SignalConfig::phone_number),
      base::field("allowed_users", &SignalConfig::allowed_users).reader(&read_text_list),
      base::field("default_agent", &SignalConfig::default_agent), base::field("overrides", &SignalConfig::overrides));
};

struct MatrixConfig {
  std::string homeserver_url = "https://matrix.org";
  std::string user_id;
  std::string access_token_env = "MATRIX_ACCESS_TOKEN";
  std::vector<std::string> allowed_rooms;
  std::optional<std::string> default_agent;
  bool auto_accept_invites = false;
  ChannelOverrides overrides;

  friend bool operator==(const MatrixConfig&, const MatrixConfig&) = default;
  static constexpr std::string_view record_name = "MatrixConfig";
  static constexpr auto fields = base::record_fields(
      base::field("homeserver_url", &MatrixConfig::homeserver_url), base::field("user_id", &MatrixConfig::user_id),
      base::field("access_token_env", &MatrixConfig::access_token_env),
      base::field("allowed_rooms", &MatrixConfig::allowed_rooms).reader(&read_text_list),
      base::field("default_agent", &MatrixConfig::default_agent),
      base::field("auto_accept_invites", &MatrixConfig::auto_accept_invites),
      base::field("overrides", &MatrixConfig::overrides));
};

struct EmailConfig {
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  std::string username;
  std::string password_env = "EMAIL_PASSWORD";
  std::uint64_t poll_interval_secs = 30;
  std::vector<std::string> folders = {"INBOX"};
  std::vector<std::string> allowed_senders;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
  static constexpr std::string_view record_name = "EmailConfig";
  static constexpr auto fields = base::record_fields(
      base::field("imap_host", &EmailConfig::imap_host), base::field("imap_port", &EmailConfig::imap_port),
      base::field("smtp_host", &EmailConfig::smtp_host), base::field("smtp_port", &EmailConfig::smtp_port),
      base::field("username", &EmailConfig::username), base::field("password_env", &EmailConfig::password_env),
      base::field("poll_interval_secs", &EmailConfig::poll_interval_secs),
      base::field("folders", &EmailConfig::folders).reader(&read_text_list),
      base::field("allowed_senders", &EmailConfig::allowed_senders).reader(&read_text_list),
      base::field("default_agent", &EmailConfig::default_agent), base::field("overrides", &EmailConfig::overrides));
};

struct TeamsConfig {
  std::string app_id;
  std::string app_password_env = "TEAMS_APP_PASSWORD";
  std::uint16_t webhook_port = 3978;
  std::vector<std::string> allowed_tenants;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const TeamsConfig&, const TeamsConfig&) = default;
  static constexpr std::string_view record_name = "TeamsConfig";
  static constexpr auto fields = base::record_fields(
      base::field("app_id", &TeamsConfig::app_id), base::field("app_password_env", &TeamsConfig::app_password_env),
      base::field("webhook_port", &TeamsConfig::webhook_port),
      base::field("allowed_tenants", &TeamsConfig::allowed_tenants).reader(&read_text_list),
      base::field("default_agent", &TeamsConfig::default_agent), base::field("overrides", &TeamsConfig::overrides));
};

struct MattermostConfig {
  std::string server_url;
  std::string token_env = "MATTERMOST_TOKEN";
  std::vector<std::string> allowed_channels;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const MattermostConfig&, const MattermostConfig&) = default;
  static constexpr std::string_view record_name = "MattermostConfig";
  static constexpr auto fields = base::record_fields(
      base::field("server_url", &MattermostConfig::server_url), base::field("token_env", &MattermostConfig::token_env),
      base::field("allowed_channels", &MattermostConfig::allowed_channels).reader(&read_text_list),
      base::field("default_agent", &MattermostConfig::default_agent),
      base::field("overrides", &MattermostConfig::overrides));
};

struct IrcConfig {
  std::string server = "irc.libera.chat";
  std::uint16_t port = 6667;
  std::string nick = "duskwell";
  std::optional<std::string> password_env;
  std::vector<std::string> channels;
  bool use_tls = false;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const IrcConfig&, const IrcConfig&) = default;
  static constexpr std::string_view record_name = "IrcConfig";
  static constexpr auto fields = base::record_fields(
      base::field("server", &IrcConfig::server), base::field("port", &IrcConfig::port),
      base::field("nick", &IrcConfig::nick), base::field("password_env", &IrcConfig::password_env),
      base::field("channels", &IrcConfig::channels).reader(&read_text_list),
      base::field("use_tls", &IrcConfig::use_tls), base::field("default_agent", &IrcConfig::default_agent),
      base::field("overrides", &IrcConfig::overrides));
};

struct GoogleChatConfig {
  std::string service_account_env = "GOOGLE_CHAT_SERVICE_ACCOUNT";
  std::vector<std::string> space_ids;
  std::uint16_t webhook_port = 8444;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const GoogleChatConfig&, const GoogleChatConfig&) = default;
  static constexpr std::string_view record_name = "GoogleChatConfig";
  static constexpr auto fields =
      base::record_fields(base::field("service_account_env", &GoogleChatConfig::service_account_env),
                          base::field("space_ids", &GoogleChatConfig::space_ids).reader(&read_text_list),
                          base::field("webhook_port", &GoogleChatConfig::webhook_port),
                          base::field("default_agent", &GoogleChatConfig::default_agent),
                          base::field("overrides", &GoogleChatConfig::overrides));
};

struct TwitchConfig {
  std::string oauth_token_env = "TWITCH_OAUTH_TOKEN";
  std::vector<std::string> channels;
  std::string nick = "duskwell";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const TwitchConfig&, const TwitchConfig&) = default;
  static constexpr std::string_view record_name = "TwitchConfig";
  static constexpr auto fields = base::record_fields(
      base::field("oauth_token_env", &TwitchConfig::oauth_token_env),
      base::field("channels", &TwitchConfig::channels).reader(&read_text_list),
      base::field("nick", &TwitchConfig::nick), base::field("default_agent", &TwitchConfig::default_agent),
      base::field("overrides", &TwitchConfig::overrides));
};

struct RocketChatConfig {
  std::string server_url;
  std::string token_env = "ROCKETCHAT_TOKEN";
  std::string user_id;
  std::vector<std::string> allowed_channels;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const RocketChatConfig&, const RocketChatConfig&) = default;
  static constexpr std::string_view record_name = "RocketChatConfig";
  static constexpr auto fields = base::record_fields(
      base::field("server_url", &RocketChatConfig::server_url), base::field("token_env", &RocketChatConfig::token_env),
      base::field("user_id", &RocketChatConfig::user_id),
      base::field("allowed_channels", &RocketChatConfig::allowed_channels).reader(&read_text_list),
      base::field("default_agent", &RocketChatConfig::default_agent),
      base::field("overrides", &RocketChatConfig::overrides));
};

struct ZulipConfig {
  std::string server_url;
  std::string bot_email;
  std::string api_key_env = "ZULIP_API_KEY";
  std::vector<std::string> streams;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const ZulipConfig&, const ZulipConfig&) = default;
  static constexpr std::string_view record_name = "ZulipConfig";
  static constexpr auto fields = base::record_fields(
      base::field("server_url", &ZulipConfig::server_url), base::field("bot_email", &ZulipConfig::bot_email),
      base::field("api_key_env", &ZulipConfig::api_key_env),
      base::field("streams", &ZulipConfig::streams).reader(&read_text_list),
      base::field("default_agent", &ZulipConfig::default_agent), base::field("overrides", &ZulipConfig::overrides));
};

struct XmppConfig {
  std::string jid;
  std::string password_env = "XMPP_PASSWORD";
  std::string server;
  std::uint16_t port = 5222;
  std::vector<std::string> rooms;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const XmppConfig&, const XmppConfig&) = default;
  static constexpr std::string_view record_name = "XmppConfig";
  static constexpr auto fields = base::record_fields(
      base::field("jid", &XmppConfig::jid), base::field("password_env", &XmppConfig::password_env),
      base::field("server", &XmppConfig::server), base::field("port", &XmppConfig::port),
      base::field("rooms", &XmppConfig::rooms).reader(&read_text_list),
      base::field("default_agent", &XmppConfig::default_agent), base::field("overrides", &XmppConfig::overrides));
};

struct LineConfig {
  std::string channel_secret_env = "LINE_CHANNEL_SECRET";
  std::string access_token_env = "LINE_CHANNEL_ACCESS_TOKEN";
  std::uint16_t webhook_port = 8450;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const LineConfig&, const LineConfig&) = default;
  static constexpr std::string_view record_name = "LineConfig";
  static constexpr auto fields = base::record_fields(base::field("channel_secret_env", &LineConfig::channel_secret_env),
                                                     base::field("access_token_env", &LineConfig::access_token_env),
                                                     base::field("webhook_port", &LineConfig::webhook_port),
                                                     base::field("default_agent", &LineConfig::default_agent),
                                                     base::field("overrides", &LineConfig::overrides));
};

struct ViberConfig {
  std::string auth_token_env = "VIBER_AUTH_TOKEN";
  std::string webhook_url;
  std::uint16_t webhook_port = 8451;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const ViberConfig&, const ViberConfig&) = default;
  static constexpr std::string_view record_name = "ViberConfig";
  static constexpr auto fields = base::record_fields(
      base::field("auth_token_env", &ViberConfig::auth_token_env),
      base::field("webhook_url", &ViberConfig::webhook_url), base::field("webhook_port", &ViberConfig::webhook_port),
      base::field("default_agent", &ViberConfig::default_agent), base::field("overrides", &ViberConfig::overrides));
};

struct MessengerConfig {
  std::string page_token_env = "MESSENGER_PAGE_TOKEN";
  std::string verify_token_env = "MESSENGER_VERIFY_TOKEN";
  std::uint16_t webhook_port = 8452;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const MessengerConfig&, const MessengerConfig&) = default;
  static constexpr std::string_view record_name = "MessengerConfig";
  static constexpr auto fields =
      base::record_fields(base::field("page_token_env", &MessengerConfig::page_token_env),
                          base::field("verify_token_env", &MessengerConfig::verify_token_env),
                          base::field("webhook_port", &MessengerConfig::webhook_port),
                          base::field("default_agent", &MessengerConfig::default_agent),
                          base::field("overrides", &MessengerConfig::overrides));
};

struct RedditConfig {
  std::string client_id;
  std::string client_secret_env = "REDDIT_CLIENT_SECRET";
  std::string username;
  std::string password_env = "REDDIT_PASSWORD";
  std::vector<std::string> subreddits;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const RedditConfig&, const RedditConfig&) = default;
  static constexpr std::string_view record_name = "RedditConfig";
  static constexpr auto fields = base::record_fields(
      base::field("client_id", &RedditConfig::client_id),
      base::field("client_secret_env", &RedditConfig::client_secret_env),
      base::field("username", &RedditConfig::username), base::field("password_env", &RedditConfig::password_env),
      base::field("subreddits", &RedditConfig::subreddits).reader(&read_text_list),
      base::field("default_agent", &RedditConfig::default_agent), base::field("overrides", &RedditConfig::overrides));
};

struct MastodonConfig {
  std::string instance_url;
  std::string access_token_env = "MASTODON_ACCESS_TOKEN";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const MastodonConfig&, const MastodonConfig&) = default;
  static constexpr std::string_view record_name = "MastodonConfig";
  static constexpr auto fields = base::record_fields(base::field("instance_url", &MastodonConfig::instance_url),
                                                     base::field("access_token_env", &MastodonConfig::access_token_env),
                                                     base::field("default_agent", &MastodonConfig::default_agent),
                                                     base::field("overrides", &MastodonConfig::overrides));
};

struct BlueskyConfig {
  std::string identifier;
  std::string app_password_env = "BLUESKY_APP_PASSWORD";
  std::string service_url = "https://bsky.social";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const BlueskyConfig&, const BlueskyConfig&) = default;
  static constexpr std::string_view record_name = "BlueskyConfig";
  static constexpr auto fields = base::record_fields(base::field("identifier", &BlueskyConfig::identifier),
                                                     base::field("app_password_env", &BlueskyConfig::app_password_env),
                                                     base::field("service_url", &BlueskyConfig::service_url),
                                                     base::field("default_agent", &BlueskyConfig::default_agent),
                                                     base::field("overrides", &BlueskyConfig::overrides));
};

struct FeishuConfig {
  std::string app_id;
  std::string app_secret_env = "FEISHU_APP_SECRET";
  FeishuMode mode = FeishuMode::Websocket;
  std::uint16_t webhook_port = 8453;
  std::string region = "cn";
  std::string webhook_path = "/feishu/webhook";
  std::optional<base::SecretText> verification_token;
  std::optional<std::string> encrypt_key_env;
  std::vector<std::string> bot_names;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const FeishuConfig&, const FeishuConfig&) = default;
  static constexpr std::string_view record_name = "FeishuConfig";
  static constexpr auto fields = base::record_fields(
      base::field("app_id", &FeishuConfig::app_id), base::field("app_secret_env", &FeishuConfig::app_secret_env),
      base::field("mode", &FeishuConfig::mode), base::field("webhook_port", &FeishuConfig::webhook_port),
      base::field("region", &FeishuConfig::region), base::field("webhook_path", &FeishuConfig::webhook_path),
      base::field("verification_token", &FeishuConfig::verification_token),
      base::field("encrypt_key_env", &FeishuConfig::encrypt_key_env),
      base::field("bot_names", &FeishuConfig::bot_names), base::field("default_agent", &FeishuConfig::default_agent),
      base::field("overrides", &FeishuConfig::overrides));
};

struct RevoltConfig {
  std::string bot_token_env = "REVOLT_BOT_TOKEN";
  std::string api_url = "https://api.revolt.chat";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const RevoltConfig&, const RevoltConfig&) = default;
  static constexpr std::string_view record_name = "RevoltConfig";
  static constexpr auto fields = base::record_fields(
      base::field("bot_token_env", &RevoltConfig::bot_token_env), base::field("api_url", &RevoltConfig::api_url),
      base::field("default_agent", &RevoltConfig::default_agent), base::field("overrides", &RevoltConfig::overrides));
};

struct NextcloudConfig {
  std::string server_url;
  std::string token_env = "NEXTCLOUD_TOKEN";
  std::vector<std::string> allowed_rooms;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const NextcloudConfig&, const NextcloudConfig&) = default;
  static constexpr std::string_view record_name = "NextcloudConfig";
  static constexpr auto fields = base::record_fields(
      base::field("server_url", &NextcloudConfig::server_url), base::field("token_env", &NextcloudConfig::token_env),
      base::field("allowed_rooms", &NextcloudConfig::allowed_rooms).reader(&read_text_list),
      base::field("default_agent", &NextcloudConfig::default_agent),
      base::field("overrides", &NextcloudConfig::overrides));
};

struct GuildedConfig {
  std::string bot_token_env = "GUILDED_BOT_TOKEN";
  std::vector<std::string> server_ids;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const GuildedConfig&, const GuildedConfig&) = default;
  static constexpr std::string_view record_name = "GuildedConfig";
  static constexpr auto fields = base::record_fields(
      base::field("bot_token_env", &GuildedConfig::bot_token_env),
      base::field("server_ids", &GuildedConfig::server_ids).reader(&read_text_list),
      base::field("default_agent", &GuildedConfig::default_agent), base::field("overrides", &GuildedConfig::overrides));
};

struct KeybaseConfig {
  std::string username;
  std::string paperkey_env = "KEYBASE_PAPERKEY";
  std::vector<std::string> allowed_teams;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const KeybaseConfig&, const KeybaseConfig&) = default;
  static constexpr std::string_view record_name = "KeybaseConfig";
  static constexpr auto fields = base::record_fields(
      base::field("username", &KeybaseConfig::username), base::field("paperkey_env", &KeybaseConfig::paperkey_env),
      base::field("allowed_teams", &KeybaseConfig::allowed_teams).reader(&read_text_list),
      base::field("default_agent", &KeybaseConfig::default_agent), base::field("overrides", &KeybaseConfig::overrides));
};

struct ThreemaConfig {
  std::string threema_id;
  std::string secret_env = "THREEMA_SECRET";
  std::uint16_t webhook_port = 8454;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const ThreemaConfig&, const ThreemaConfig&) = default;
  static constexpr std::string_view record_name = "ThreemaConfig";
  static constexpr auto fields = base::record_fields(
      base::field("threema_id", &ThreemaConfig::threema_id), base::field("secret_env", &ThreemaConfig::secret_env),
      base::field("webhook_port", &ThreemaConfig::webhook_port),
      base::field("default_agent", &ThreemaConfig::default_agent), base::field("overrides", &ThreemaConfig::overrides));
};

struct NostrConfig {
  std::string private_key_env = "NOSTR_PRIVATE_KEY";
  std::vector<std::string> relays = {"wss://relay.damus.io"};
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const NostrConfig&, const NostrConfig&) = default;
  static constexpr std::string_view record_name = "NostrConfig";
  static constexpr auto fields = base::record_fields(
      base::field("private_key_env", &NostrConfig::private_key_env),
      base::field("relays", &NostrConfig::relays).reader(&read_text_list),
      base::field("default_agent", &NostrConfig::default_agent), base::field("overrides", &NostrConfig::overrides));
};

struct WebexConfig {
  std::string bot_token_env = "WEBEX_BOT_TOKEN";
  std::vector<std::string> allowed_rooms;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const WebexConfig&, const WebexConfig&) = default;
  static constexpr std::string_view record_name = "WebexConfig";
  static constexpr auto fields = base::record_fields(
      base::field("bot_token_env", &WebexConfig::bot_token_env),
      base::field("allowed_rooms", &WebexConfig::allowed_rooms).reader(&read_text_list),
      base::field("default_agent", &WebexConfig::default_agent), base::field("overrides", &WebexConfig::overrides));
};

struct PumbleConfig {
  std::string bot_token_env = "PUMBLE_BOT_TOKEN";
  std::uint16_t webhook_port = 8455;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const PumbleConfig&, const PumbleConfig&) = default;
  static constexpr std::string_view record_name = "PumbleConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &PumbleConfig::bot_token_env),
                                                     base::field("webhook_port", &PumbleConfig::webhook_port),
                                                     base::field("default_agent", &PumbleConfig::default_agent),
                                                     base::field("overrides", &PumbleConfig::overrides));
};

struct FlockConfig {
  std::string bot_token_env = "FLOCK_BOT_TOKEN";
  std::uint16_t webhook_port = 8456;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const FlockConfig&, const FlockConfig&) = default;
  static constexpr std::string_view record_name = "FlockConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &FlockConfig::bot_token_env),
                                                     base::field("webhook_port", &FlockConfig::webhook_port),
                                                     base::field("default_agent", &FlockConfig::default_agent),
                                                     base::field("overrides", &FlockConfig::overrides));
};

struct TwistConfig {
  std::string token_env = "TWIST_TOKEN";
  std::string workspace_id;
  std::vector<std::string> allowed_channels;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const TwistConfig&, const TwistConfig&) = default;
  static constexpr std::string_view record_name = "TwistConfig";
  static constexpr auto fields = base::record_fields(
      base::field("token_env", &TwistConfig::token_env), base::field("workspace_id", &TwistConfig::workspace_id),
      base::field("allowed_channels", &TwistConfig::allowed_channels).reader(&read_text_list),
      base::field("default_agent", &TwistConfig::default_agent), base::field("overrides", &TwistConfig::overrides));
};

struct MumbleConfig {
  std::string host;
  std::uint16_t port = 64738;
  std::string username = "duskwell";
  std::string password_env = "MUMBLE_PASSWORD";
  std::string channel;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const MumbleConfig&, const MumbleConfig&) = default;
  static constexpr std::string_view record_name = "MumbleConfig";
  static constexpr auto fields = base::record_fields(
      base::field("host", &MumbleConfig::host), base::field("port", &MumbleConfig::port),
      base::field("username", &MumbleConfig::username), base::field("password_env", &MumbleConfig::password_env),
      base::field("channel", &MumbleConfig::channel), base::field("default_agent", &MumbleConfig::default_agent),
      base::field("overrides", &MumbleConfig::overrides));
};

struct DingTalkConfig {
  std::string access_token_env = "DINGTALK_ACCESS_TOKEN";
  std::string secret_env = "DINGTALK_SECRET";
  std::uint16_t webhook_port = 8457;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const DingTalkConfig&, const DingTalkConfig&) = default;
  static constexpr std::string_view record_name = "DingTalkConfig";
  static constexpr auto fields = base::record_fields(base::field("access_token_env", &DingTalkConfig::access_token_env),
                                                     base::field("secret_env", &DingTalkConfig::secret_env),
                                                     base::field("webhook_port", &DingTalkConfig::webhook_port),
                                                     base::field("default_agent", &DingTalkConfig::default_agent),
                                                     base::field("overrides", &DingTalkConfig::overrides));
};

struct DingTalkStreamConfig {
  std::string app_key_env = "DINGTALK_APP_KEY";
  std::string app_secret_env = "DINGTALK_APP_SECRET";
  std::string robot_code_env = "DINGTALK_ROBOT_CODE";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const DingTalkStreamConfig&, const DingTalkStreamConfig&) = default;
  static constexpr std::string_view record_name = "DingTalkStreamConfig";
  static constexpr auto fields =
      base::record_fields(base::field("app_key_env", &DingTalkStreamConfig::app_key_env),
                          base::field("app_secret_env", &DingTalkStreamConfig::app_secret_env),
                          base::field("robot_code_env", &DingTalkStreamConfig::robot_code_env),
                          base::field("default_agent", &DingTalkStreamConfig::default_agent),
                          base::field("overrides", &DingTalkStreamConfig::overrides));
};

struct DiscourseConfig {
  std::string base_url;
  std::string api_key_env = "DISCOURSE_API_KEY";
  std::string api_username = "system";
  std::vector<std::string> categories;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const DiscourseConfig&, const DiscourseConfig&) = default;
  static constexpr std::string_view record_name = "DiscourseConfig";
  static constexpr auto fields = base::record_fields(
      base::field("base_url", &DiscourseConfig::base_url), base::field("api_key_env", &DiscourseConfig::api_key_env),
      base::field("api_username", &DiscourseConfig::api_username),
      base::field("categories", &DiscourseConfig::categories).reader(&read_text_list),
      base::field("default_agent", &DiscourseConfig::default_agent),
      base::field("overrides", &DiscourseConfig::overrides));
};

struct GitterConfig {
  std::string token_env = "GITTER_TOKEN";
  std::string room_id;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const GitterConfig&, const GitterConfig&) = default;
  static constexpr std::string_view record_name = "GitterConfig";
  static constexpr auto fields = base::record_fields(
      base::field("token_env", &GitterConfig::token_env), base::field("room_id", &GitterConfig::room_id),
      base::field("default_agent", &GitterConfig::default_agent), base::field("overrides", &GitterConfig::overrides));
};

struct NtfyConfig {
  std::string server_url = "https://ntfy.sh";
  std::string topic;
  std::string token_env = "NTFY_TOKEN";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const NtfyConfig&, const NtfyConfig&) = default;
  static constexpr std::string_view record_name = "NtfyConfig";
  static constexpr auto fields = base::record_fields(
      base::field("server_url", &NtfyConfig::server_url), base::field("topic", &NtfyConfig::topic),
      base::field("token_env", &NtfyConfig::token_env), base::field("default_agent", &NtfyConfig::default_agent),
      base::field("overrides", &NtfyConfig::overrides));
};

struct GotifyConfig {
  std::string server_url;
  std::string app_token_env = "GOTIFY_APP_TOKEN";
  std::string client_token_env = "GOTIFY_CLIENT_TOKEN";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const GotifyConfig&, const GotifyConfig&) = default;
  static constexpr std::string_view record_name = "GotifyConfig";
  static constexpr auto fields = base::record_fields(
      base::field("server_url", &GotifyConfig::server_url), base::field("app_token_env", &GotifyConfig::app_token_env),
      base::field("client_token_env", &GotifyConfig::client_token_env),
      base::field("default_agent", &GotifyConfig::default_agent), base::field("overrides", &GotifyConfig::overrides));
};

struct WebhookConfig {
  std::string secret_env = "WEBHOOK_SECRET";
  std::uint16_t listen_port = 8460;
  std::optional<std::string> callback_url;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const WebhookConfig&, const WebhookConfig&) = default;
  static constexpr std::string_view record_name = "WebhookConfig";
  static constexpr auto fields = base::record_fields(
      base::field("secret_env", &WebhookConfig::secret_env), base::field("listen_port", &WebhookConfig::listen_port),
      base::field("callback_url", &WebhookConfig::callback_url),
      base::field("default_agent", &WebhookConfig::default_agent), base::field("overrides", &WebhookConfig::overrides));
};

struct LinkedInConfig {
  std::string access_token_env = "LINKEDIN_ACCESS_TOKEN";
  std::string organization_id;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const LinkedInConfig&, const LinkedInConfig&) = default;
  static constexpr std::string_view record_name = "LinkedInConfig";
  static constexpr auto fields = base::record_fields(base::field("access_token_env", &LinkedInConfig::access_token_env),
                                                     base::field("organization_id", &LinkedInConfig::organization_id),
                                                     base::field("default_agent", &LinkedInConfig::default_agent),
                                                     base::field("overrides", &LinkedInConfig::overrides));
};

struct WeComConfig {
  std::string corp_id;
  std::string agent_id;
  std::string secret_env = "WECOM_SECRET";
  std::uint16_t webhook_port = 8454;
  std::optional<base::SecretText> token;
  std::optional<base::SecretText> encoding_aes_key;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const WeComConfig&, const WeComConfig&) = default;
  static constexpr std::string_view record_name = "WeComConfig";
  static constexpr auto fields = base::record_fields(
      base::field("corp_id", &WeComConfig::corp_id), base::field("agent_id", &WeComConfig::agent_id),
      base::field("secret_env", &WeComConfig::secret_env), base::field("webhook_port", &WeComConfig::webhook_port),
      base::field("token", &WeComConfig::token), base::field("encoding_aes_key", &WeComConfig::encoding_aes_key),
      base::field("default_agent", &WeComConfig::default_agent), base::field("overrides", &WeComConfig::overrides));
};

struct MqttConfig {
  std::string broker_url = "tcp://localhost:1883";
  std::string client_id;
  std::string subscribe_topic = "duskwell/inbox";
  std::string publish_topic;
  std::string username_env = "MQTT_USERNAME";
  std::string password_env = "MQTT_PASSWORD";
  bool use_tls = false;
  std::uint16_t keep_alive_secs = 60;
  bool clean_session = true;
  std::uint8_t qos = 1;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
  static constexpr std::string_view record_name = "MqttConfig";
  static constexpr auto fields = base::record_fields(
      base::field("broker_url", &MqttConfig::broker_url), base::field("client_id", &MqttConfig::client_id),
      base::field("subscribe_topic", &MqttConfig::subscribe_topic),
      base::field("publish_topic", &MqttConfig::publish_topic), base::field("username_env", &MqttConfig::username_env),
      base::field("password_env", &MqttConfig::password_env), base::field("use_tls", &MqttConfig::use_tls),
      base::field("keep_alive_secs", &MqttConfig::keep_alive_secs),
      base::field("clean_session", &MqttConfig::clean_session), base::field("qos", &MqttConfig::qos),
      base::field("default_agent", &MqttConfig::default_agent), base::field("overrides", &MqttConfig::overrides));
};
// Every platform is absent unless its table is present; the order fixes the JSON text and
// the positions of the array form.
struct ChannelsConfig {
  std::optional<TelegramConfig> telegram;
  std::optional<DiscordConfig> discord;
  std::optional<SlackConfig> slack;
  std::optional<WhatsAppConfig> whatsapp;
  std::optional<SignalConfig> signal;
  std::optional<MatrixConfig> matrix;
  std::optional<EmailConfig> email;
  std::optional<TeamsConfig> teams;
  std::optional<MattermostConfig> mattermost;
  std::optional<IrcConfig> irc;
  std::optional<GoogleChatConfig> google_chat;
  std::optional<TwitchConfig> twitch;
  std::optional<RocketChatConfig> rocketchat;
  std::optional<ZulipConfig> zulip;
  std::optional<XmppConfig> xmpp;
  std::optional<LineConfig> line;
  std::optional<ViberConfig> viber;
  std::optional<MessengerConfig> messenger;
  std::optional<RedditConfig> reddit;
  std::optional<MastodonConfig> mastodon;
  std::optional<BlueskyConfig> bluesky;
  std::optional<FeishuConfig> feishu;
  std::optional<RevoltConfig> revolt;
  std::optional<NextcloudConfig> nextcloud;
  std::optional<GuildedConfig> guilded;
  std::optional<KeybaseConfig> keybase;
  std::optional<ThreemaConfig> threema;
  std::optional<NostrConfig> nostr;
  std::optional<WebexConfig> webex;
  std::optional<PumbleConfig> pumble;
  std::optional<FlockConfig> flock;
  std::optional<TwistConfig> twist;
  std::optional<MumbleConfig> mumble;
  std::optional<DingTalkConfig> dingtalk;
  std::optional<DingTalkStreamConfig> dingtalk_stream;
  std::optional<DiscourseConfig> discourse;
  std::optional<GitterConfig> gitter;
  std::optional<NtfyConfig> ntfy;
  std::optional<GotifyConfig> gotify;
  std::optional<WebhookConfig> webhook;
  std::optional<LinkedInConfig> linkedin;
  std::optional<WeComConfig> wecom;
  std::optional<MqttConfig> mqtt;

  // Declared here and defaulted in the .cpp: the member-wise copies, moves and destructor
  // of this many fields are compiled once instead of in every file that passes one around.
  // The default constructor stays defaulted here, so `T{}` still zero-fills what has no
  // initialiser.
  ChannelsConfig() = default;
  ChannelsConfig(const ChannelsConfig&);
  ChannelsConfig(ChannelsConfig&&) noexcept;
  ChannelsConfig& operator=(const ChannelsConfig&);
  ChannelsConfig& operator=(ChannelsConfig&&) noexcept;
  ~ChannelsConfig();
  friend bool operator==(const ChannelsConfig&, const ChannelsConfig&);
  static constexpr std::string_view record_name = "ChannelsConfig";
  static constexpr auto fields = base::record_fields(
      base::field("telegram", &ChannelsConfig::telegram), base::field("discord", &ChannelsConfig::discord),
      base::field("slack", &ChannelsConfig::slack), base::field("whatsapp", &ChannelsConfig::whatsapp),
      base::field("signal", &ChannelsConfig::signal), base::field("matrix", &ChannelsConfig::matrix),
      base::field("email", &ChannelsConfig::email), base::field("teams", &ChannelsConfig::teams),
      base::field("mattermost", &ChannelsConfig::mattermost), base::field("irc", &ChannelsConfig::irc),
      base::field("google_chat", &ChannelsConfig::google_chat), base::field("twitch", &ChannelsConfig::twitch),
      base::field("rocketchat", &ChannelsConfig::rocketchat), base::field("zulip", &ChannelsConfig::zulip),
      base::field("xmpp", &ChannelsConfig::xmpp), base::field("line", &ChannelsConfig::line),
      base::field("viber", &ChannelsConfig::viber), base::field("messenger", &ChannelsConfig::messenger),
      base::field("reddit", &ChannelsConfig::reddit), base::field("mastodon", &ChannelsConfig::mastodon),
      base::field("bluesky", &ChannelsConfig::bluesky), base::field("feishu", &ChannelsConfig::feishu),
      base::field("revolt", &ChannelsConfig::revolt), base::field("nextcloud", &ChannelsConfig::nextcloud),
      base::field("guilded", &ChannelsConfig::guilded), base::field("keybase", &ChannelsConfig::keybase),
      base::field("threema", &ChannelsConfig::threema), base::field("nostr", &ChannelsConfig::nostr),
      base::field("webex", &ChannelsConfig::webex), base::field("pumble", &ChannelsConfig::pumble),
      base::field("flock", &ChannelsConfig::flock), base::field("twist", &ChannelsConfig::twist),
      base::field("mumble", &ChannelsConfig::mumble), base::field("dingtalk", &ChannelsConfig::dingtalk),
      base::field("dingtalk_stream", &ChannelsConfig::dingtalk_stream),
      base::field("discourse", &ChannelsConfig::discourse), base::field("gitter", &ChannelsConfig::gitter),
      base::field("ntfy", &ChannelsConfig::ntfy), base::field("gotify", &ChannelsConfig::gotify),
      base::field("webhook", &ChannelsConfig::webhook), base::field("linkedin", &ChannelsConfig::linkedin),
      base::field("wecom", &ChannelsConfig::wecom), base::field("mqtt", &ChannelsConfig::mqtt));
};

// The conditions a chat message must meet for a binding; an absent one restricts nothing.
struct BindingMatchRule {
  std::optional<std::string> channel;
  std::optional<std::string> account_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> guild_id;
  std::vector<std::string> roles;

  friend bool operator==(const BindingMatchRule&, const BindingMatchRule&) = default;
  static constexpr std::string_view record_name = "BindingMatchRule";
  static constexpr auto fields = base::record_fields(
      base::field("channel", &BindingMatchRule::channel), base::field("account_id", &BindingMatchRule::account_id),
      base::field("peer_id", &BindingMatchRule::peer_id), base::field("guild_id", &BindingMatchRule::guild_id),
      base::field("roles", &BindingMatchRule::roles));
};

// One element of `bindings`: which agent answers the messages that match.
struct AgentBinding {
  std::string agent;
  BindingMatchRule match_rule;

  friend bool operator==(const AgentBinding&, const AgentBinding&) = default;
  static constexpr std::string_view record_name = "AgentBinding";
  static constexpr auto fields = base::record_fields(base::field("agent", &AgentBinding::agent).required(),
                                                     base::field("match_rule", &AgentBinding::match_rule).required());
};

struct BroadcastConfig {
  BroadcastStrategy strategy = BroadcastStrategy::Parallel;
  std::map<std::string, std::vector<std::string>> routes;  // sender id -> agent names

  friend bool operator==(const BroadcastConfig&, const BroadcastConfig&) = default;
  static constexpr std::string_view record_name = "BroadcastConfig";
  static constexpr auto fields = base::record_fields(base::field("strategy", &BroadcastConfig::strategy),
                                                     base::field("routes", &BroadcastConfig::routes));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in channels.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::ChannelsConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::ChannelOverrides);
KESTOVAN_EXTERN_RECORD(kestovan::types::BindingMatchRule);
KESTOVAN_EXTERN_RECORD(kestovan::types::AgentBinding);
KESTOVAN_EXTERN_RECORD(kestovan::types::BroadcastConfig);
