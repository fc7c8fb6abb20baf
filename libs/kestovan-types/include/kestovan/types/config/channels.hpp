#pragma once
// The `channels` section of config.toml and its neighbours `bindings`, `broadcast` and
// `usage_footer`. This is the reduced channel model the kernel configuration needs: each
// platform record carries only the credential-variable names the configuration check
// reads (under their default variable names). The full channel model replaces this file;
// the record and field names stay the same so nothing else changes.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

enum class UsageFooterMode : std::uint8_t { Off, Tokens, Cost, Full };
enum class BroadcastStrategy : std::uint8_t { Parallel, Sequential };

}  // namespace kestovan::types

namespace kestovan::base {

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
struct EnumNames<types::BroadcastStrategy> {
  using E = types::BroadcastStrategy;
  static constexpr std::array<EnumName<E>, 2> names = {{
      {E::Parallel, "parallel"},
      {E::Sequential, "sequential"},
  }};
};

}  // namespace kestovan::base

namespace kestovan::types {

struct TelegramConfig {
  std::string bot_token_env = "TELEGRAM_BOT_TOKEN";

  friend bool operator==(const TelegramConfig&, const TelegramConfig&) = default;
  static constexpr std::string_view record_name = "TelegramConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &TelegramConfig::bot_token_env));
};

struct DiscordConfig {
  std::string bot_token_env = "DISCORD_BOT_TOKEN";

  friend bool operator==(const DiscordConfig&, const DiscordConfig&) = default;
  static constexpr std::string_view record_name = "DiscordConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &DiscordConfig::bot_token_env));
};

struct SlackConfig {
  std::string app_token_env = "SLACK_APP_TOKEN";
  std::string bot_token_env = "SLACK_BOT_TOKEN";

  friend bool operator==(const SlackConfig&, const SlackConfig&) = default;
  static constexpr std::string_view record_name = "SlackConfig";
  static constexpr auto fields = base::record_fields(base::field("app_token_env", &SlackConfig::app_token_env),
                                                     base::field("bot_token_env", &SlackConfig::bot_token_env));
};

struct WhatsAppConfig {
  std::string access_token_env = "WHATSAPP_ACCESS_TOKEN";
  std::optional<std::string> default_agent;  // the agent that answers on WhatsApp

  friend bool operator==(const WhatsAppConfig&, const WhatsAppConfig&) = default;
  static constexpr std::string_view record_name = "WhatsAppConfig";
  static constexpr auto fields = base::record_fields(base::field("access_token_env", &WhatsAppConfig::access_token_env),
                                                     base::field("default_agent", &WhatsAppConfig::default_agent));
};

struct SignalConfig {
  friend bool operator==(const SignalConfig&, const SignalConfig&) = default;
  static constexpr std::string_view record_name = "SignalConfig";
  static constexpr auto fields = base::record_fields();
};

struct MatrixConfig {
  std::string access_token_env = "MATRIX_ACCESS_TOKEN";

  friend bool operator==(const MatrixConfig&, const MatrixConfig&) = default;
  static constexpr std::string_view record_name = "MatrixConfig";
  static constexpr auto fields = base::record_fields(base::field("access_token_env", &MatrixConfig::access_token_env));
};

struct EmailConfig {
  std::string password_env = "EMAIL_PASSWORD";

  friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
  static constexpr std::string_view record_name = "EmailConfig";
  static constexpr auto fields = base::record_fields(base::field("password_env", &EmailConfig::password_env));
};

struct TeamsConfig {
  std::string app_password_env = "TEAMS_APP_PASSWORD";

  friend bool operator==(const TeamsConfig&, const TeamsConfig&) = default;
  static constexpr std::string_view record_name = "TeamsConfig";
  static constexpr auto fields = base::record_fields(base::field("app_password_env", &TeamsConfig::app_password_env));
};

struct MattermostConfig {
  std::string token_env = "MATTERMOST_TOKEN";

  friend bool operator==(const MattermostConfig&, const MattermostConfig&) = default;
  static constexpr std::string_view record_name = "MattermostConfig";
  static constexpr auto fields = base::record_fields(base::field("token_env", &MattermostConfig::token_env));
};

struct IrcConfig {
  friend bool operator==(const IrcConfig&, const IrcConfig&) = default;
  static constexpr std::string_view record_name = "IrcConfig";
  static constexpr auto fields = base::record_fields();
};

struct GoogleChatConfig {
  std::string service_account_env = "GOOGLE_CHAT_SERVICE_ACCOUNT";

  friend bool operator==(const GoogleChatConfig&, const GoogleChatConfig&) = default;
  static constexpr std::string_view record_name = "GoogleChatConfig";
  static constexpr auto fields =
      base::record_fields(base::field("service_account_env", &GoogleChatConfig::service_account_env));
};

struct TwitchConfig {
  std::string oauth_token_env = "TWITCH_OAUTH_TOKEN";

  friend bool operator==(const TwitchConfig&, const TwitchConfig&) = default;
  static constexpr std::string_view record_name = "TwitchConfig";
  static constexpr auto fields = base::record_fields(base::field("oauth_token_env", &TwitchConfig::oauth_token_env));
};

struct RocketChatConfig {
  std::string token_env = "ROCKETCHAT_TOKEN";

  friend bool operator==(const RocketChatConfig&, const RocketChatConfig&) = default;
  static constexpr std::string_view record_name = "RocketChatConfig";
  static constexpr auto fields = base::record_fields(base::field("token_env", &RocketChatConfig::token_env));
};

struct ZulipConfig {
  std::string api_key_env = "ZULIP_API_KEY";

  friend bool operator==(const ZulipConfig&, const ZulipConfig&) = default;
  static constexpr std::string_view record_name = "ZulipConfig";
  static constexpr auto fields = base::record_fields(base::field("api_key_env", &ZulipConfig::api_key_env));
};

struct XmppConfig {
  std::string password_env = "XMPP_PASSWORD";

  friend bool operator==(const XmppConfig&, const XmppConfig&) = default;
  static constexpr std::string_view record_name = "XmppConfig";
  static constexpr auto fields = base::record_fields(base::field("password_env", &XmppConfig::password_env));
};

struct LineConfig {
  std::string access_token_env = "LINE_CHANNEL_ACCESS_TOKEN";

  friend bool operator==(const LineConfig&, const LineConfig&) = default;
  static constexpr std::string_view record_name = "LineConfig";
  static constexpr auto fields = base::record_fields(base::field("access_token_env", &LineConfig::access_token_env));
};

struct ViberConfig {
  std::string auth_token_env = "VIBER_AUTH_TOKEN";

  friend bool operator==(const ViberConfig&, const ViberConfig&) = default;
  static constexpr std::string_view record_name = "ViberConfig";
  static constexpr auto fields = base::record_fields(base::field("auth_token_env", &ViberConfig::auth_token_env));
};

struct MessengerConfig {
  std::string page_token_env = "MESSENGER_PAGE_TOKEN";

  friend bool operator==(const MessengerConfig&, const MessengerConfig&) = default;
  static constexpr std::string_view record_name = "MessengerConfig";
  static constexpr auto fields = base::record_fields(base::field("page_token_env", &MessengerConfig::page_token_env));
};

struct RedditConfig {
  std::string client_secret_env = "REDDIT_CLIENT_SECRET";

  friend bool operator==(const RedditConfig&, const RedditConfig&) = default;
  static constexpr std::string_view record_name = "RedditConfig";
  static constexpr auto fields =
      base::record_fields(base::field("client_secret_env", &RedditConfig::client_secret_env));
};

struct MastodonConfig {
  std::string access_token_env = "MASTODON_ACCESS_TOKEN";

  friend bool operator==(const MastodonConfig&, const MastodonConfig&) = default;
  static constexpr std::string_view record_name = "MastodonConfig";
  static constexpr auto fields =
      base::record_fields(base::field("access_token_env", &MastodonConfig::access_token_env));
};

struct BlueskyConfig {
  std::string app_password_env = "BLUESKY_APP_PASSWORD";

  friend bool operator==(const BlueskyConfig&, const BlueskyConfig&) = default;
  static constexpr std::string_view record_name = "BlueskyConfig";
  static constexpr auto fields = base::record_fields(base::field("app_password_env", &BlueskyConfig::app_password_env));
};

struct FeishuConfig {
  std::string app_secret_env = "FEISHU_APP_SECRET";

  friend bool operator==(const FeishuConfig&, const FeishuConfig&) = default;
  static constexpr std::string_view record_name = "FeishuConfig";
  static constexpr auto fields = base::record_fields(base::field("app_secret_env", &FeishuConfig::app_secret_env));
};

struct RevoltConfig {
  std::string bot_token_env = "REVOLT_BOT_TOKEN";

  friend bool operator==(const RevoltConfig&, const RevoltConfig&) = default;
  static constexpr std::string_view record_name = "RevoltConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &RevoltConfig::bot_token_env));
};

struct NextcloudConfig {
  std::string token_env = "NEXTCLOUD_TOKEN";

  friend bool operator==(const NextcloudConfig&, const NextcloudConfig&) = default;
  static constexpr std::string_view record_name = "NextcloudConfig";
  static constexpr auto fields = base::record_fields(base::field("token_env", &NextcloudConfig::token_env));
};

struct GuildedConfig {
  std::string bot_token_env = "GUILDED_BOT_TOKEN";

  friend bool operator==(const GuildedConfig&, const GuildedConfig&) = default;
  static constexpr std::string_view record_name = "GuildedConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &GuildedConfig::bot_token_env));
};

struct KeybaseConfig {
  std::string paperkey_env = "KEYBASE_PAPERKEY";

  friend bool operator==(const KeybaseConfig&, const KeybaseConfig&) = default;
  static constexpr std::string_view record_name = "KeybaseConfig";
  static constexpr auto fields = base::record_fields(base::field("paperkey_env", &KeybaseConfig::paperkey_env));
};

struct ThreemaConfig {
  std::string secret_env = "THREEMA_SECRET";

  friend bool operator==(const ThreemaConfig&, const ThreemaConfig&) = default;
  static constexpr std::string_view record_name = "ThreemaConfig";
  static constexpr auto fields = base::record_fields(base::field("secret_env", &ThreemaConfig::secret_env));
};

struct NostrConfig {
  std::string private_key_env = "NOSTR_PRIVATE_KEY";

  friend bool operator==(const NostrConfig&, const NostrConfig&) = default;
  static constexpr std::string_view record_name = "NostrConfig";
  static constexpr auto fields = base::record_fields(base::field("private_key_env", &NostrConfig::private_key_env));
};

struct WebexConfig {
  std::string bot_token_env = "WEBEX_BOT_TOKEN";

  friend bool operator==(const WebexConfig&, const WebexConfig&) = default;
  static constexpr std::string_view record_name = "WebexConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &WebexConfig::bot_token_env));
};

struct PumbleConfig {
  std::string bot_token_env = "PUMBLE_BOT_TOKEN";

  friend bool operator==(const PumbleConfig&, const PumbleConfig&) = default;
  static constexpr std::string_view record_name = "PumbleConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &PumbleConfig::bot_token_env));
};

struct FlockConfig {
  std::string bot_token_env = "FLOCK_BOT_TOKEN";

  friend bool operator==(const FlockConfig&, const FlockConfig&) = default;
  static constexpr std::string_view record_name = "FlockConfig";
  static constexpr auto fields = base::record_fields(base::field("bot_token_env", &FlockConfig::bot_token_env));
};

struct TwistConfig {
  std::string token_env = "TWIST_TOKEN";

  friend bool operator==(const TwistConfig&, const TwistConfig&) = default;
  static constexpr std::string_view record_name = "TwistConfig";
  static constexpr auto fields = base::record_fields(base::field("token_env", &TwistConfig::token_env));
};

struct MumbleConfig {
  std::string password_env = "MUMBLE_PASSWORD";

  friend bool operator==(const MumbleConfig&, const MumbleConfig&) = default;
  static constexpr std::string_view record_name = "MumbleConfig";
  static constexpr auto fields = base::record_fields(base::field("password_env", &MumbleConfig::password_env));
};

struct DingTalkConfig {
  std::string access_token_env = "DINGTALK_ACCESS_TOKEN";

  friend bool operator==(const DingTalkConfig&, const DingTalkConfig&) = default;
  static constexpr std::string_view record_name = "DingTalkConfig";
  static constexpr auto fields =
      base::record_fields(base::field("access_token_env", &DingTalkConfig::access_token_env));
};

struct DingTalkStreamConfig {
  std::string app_key_env = "DINGTALK_APP_KEY";
  std::string app_secret_env = "DINGTALK_APP_SECRET";

  friend bool operator==(const DingTalkStreamConfig&, const DingTalkStreamConfig&) = default;
  static constexpr std::string_view record_name = "DingTalkStreamConfig";
  static constexpr auto fields =
      base::record_fields(base::field("app_key_env", &DingTalkStreamConfig::app_key_env),
                          base::field("app_secret_env", &DingTalkStreamConfig::app_secret_env));
};

struct DiscourseConfig {
  std::string api_key_env = "DISCOURSE_API_KEY";

  friend bool operator==(const DiscourseConfig&, const DiscourseConfig&) = default;
  static constexpr std::string_view record_name = "DiscourseConfig";
  static constexpr auto fields = base::record_fields(base::field("api_key_env", &DiscourseConfig::api_key_env));
};

struct GitterConfig {
  std::string token_env = "GITTER_TOKEN";

  friend bool operator==(const GitterConfig&, const GitterConfig&) = default;
  static constexpr std::string_view record_name = "GitterConfig";
  static constexpr auto fields = base::record_fields(base::field("token_env", &GitterConfig::token_env));
};

struct NtfyConfig {
  std::string token_env = "NTFY_TOKEN";

  friend bool operator==(const NtfyConfig&, const NtfyConfig&) = default;
  static constexpr std::string_view record_name = "NtfyConfig";
  static constexpr auto fields = base::record_fields(base::field("token_env", &NtfyConfig::token_env));
};

struct GotifyConfig {
  std::string app_token_env = "GOTIFY_APP_TOKEN";

  friend bool operator==(const GotifyConfig&, const GotifyConfig&) = default;
  static constexpr std::string_view record_name = "GotifyConfig";
  static constexpr auto fields = base::record_fields(base::field("app_token_env", &GotifyConfig::app_token_env));
};

struct WebhookConfig {
  std::string secret_env = "WEBHOOK_SECRET";

  friend bool operator==(const WebhookConfig&, const WebhookConfig&) = default;
  static constexpr std::string_view record_name = "WebhookConfig";
  static constexpr auto fields = base::record_fields(base::field("secret_env", &WebhookConfig::secret_env));
};

struct LinkedInConfig {
  std::string access_token_env = "LINKEDIN_ACCESS_TOKEN";

  friend bool operator==(const LinkedInConfig&, const LinkedInConfig&) = default;
  static constexpr std::string_view record_name = "LinkedInConfig";
  static constexpr auto fields =
      base::record_fields(base::field("access_token_env", &LinkedInConfig::access_token_env));
};

struct WeComConfig {
  friend bool operator==(const WeComConfig&, const WeComConfig&) = default;
  static constexpr std::string_view record_name = "WeComConfig";
  static constexpr auto fields = base::record_fields();
};

struct MqttConfig {
  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
  static constexpr std::string_view record_name = "MqttConfig";
  static constexpr auto fields = base::record_fields();
};

// Every platform is absent unless its table is present.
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

  friend bool operator==(const ChannelsConfig&, const ChannelsConfig&) = default;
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
KESTOVAN_EXTERN_RECORD(kestovan::types::BindingMatchRule);
KESTOVAN_EXTERN_RECORD(kestovan::types::AgentBinding);
KESTOVAN_EXTERN_RECORD(kestovan::types::BroadcastConfig);
