#include "kestovan/channels/adapters/adapter_table.hpp"

#include <array>

#include "adapters/builders.hpp"
#include "channels_log.hpp"

namespace kestovan::channels {

namespace {

using types::ChannelsConfig;

template <auto Member>
bool has(const ChannelsConfig& c) {
  return (c.*Member).has_value();
}

// Start order. A platform's adapter fills its `build` entry.
const std::array<AdapterRow, 43> kRows = {{
    {"telegram", "Telegram", has<&ChannelsConfig::telegram>, build_telegram_adapter},
    {"discord", "Discord", has<&ChannelsConfig::discord>, build_discord_adapter},
    {"slack", "Slack", has<&ChannelsConfig::slack>, build_slack_adapter},
    {"whatsapp", "WhatsApp", has<&ChannelsConfig::whatsapp>, build_whatsapp_adapter},
    {"signal", "Signal", has<&ChannelsConfig::signal>, build_signal_adapter},
    {"matrix", "Matrix", has<&ChannelsConfig::matrix>, build_matrix_adapter},
    {"email", "Email", has<&ChannelsConfig::email>, build_email_adapter},
    {"teams", "Teams", has<&ChannelsConfig::teams>, build_teams_adapter},
    {"mattermost", "Mattermost", has<&ChannelsConfig::mattermost>, build_mattermost_adapter},
    {"irc", "IRC", has<&ChannelsConfig::irc>, build_irc_adapter},
    {"google_chat", "Google Chat", has<&ChannelsConfig::google_chat>, build_google_chat_adapter},
    {"twitch", "Twitch", has<&ChannelsConfig::twitch>, build_twitch_adapter},
    {"rocketchat", "Rocket.Chat", has<&ChannelsConfig::rocketchat>, build_rocketchat_adapter},
    {"zulip", "Zulip", has<&ChannelsConfig::zulip>, build_zulip_adapter},
    {"xmpp", "XMPP", has<&ChannelsConfig::xmpp>, build_xmpp_adapter},
    {"line", "LINE", has<&ChannelsConfig::line>, build_line_adapter},
    {"viber", "Viber", has<&ChannelsConfig::viber>, build_viber_adapter},
    {"messenger", "Messenger", has<&ChannelsConfig::messenger>, build_messenger_adapter},
    {"reddit", "Reddit", has<&ChannelsConfig::reddit>, build_reddit_adapter},
    {"mastodon", "Mastodon", has<&ChannelsConfig::mastodon>, build_mastodon_adapter},
    {"bluesky", "Bluesky", has<&ChannelsConfig::bluesky>, build_bluesky_adapter},
    {"feishu", "Feishu", has<&ChannelsConfig::feishu>, build_feishu_adapter},
    {"revolt", "Revolt", has<&ChannelsConfig::revolt>, build_revolt_adapter},
    {"wecom", "WeCom", has<&ChannelsConfig::wecom>, build_wecom_adapter},
    {"nextcloud", "Nextcloud", has<&ChannelsConfig::nextcloud>, build_nextcloud_adapter},
    {"guilded", "Guilded", has<&ChannelsConfig::guilded>, build_guilded_adapter},
    {"keybase", "Keybase", has<&ChannelsConfig::keybase>, build_keybase_adapter},
    {"threema", "Threema", has<&ChannelsConfig::threema>, build_threema_adapter},
    {"nostr", "Nostr", has<&ChannelsConfig::nostr>, build_nostr_adapter},
    {"webex", "Webex", has<&ChannelsConfig::webex>, build_webex_adapter},
    {"pumble", "Pumble", has<&ChannelsConfig::pumble>, build_pumble_adapter},
    {"flock", "Flock", has<&ChannelsConfig::flock>, build_flock_adapter},
    {"twist", "Twist", has<&ChannelsConfig::twist>, build_twist_adapter},
    {"mumble", "Mumble", has<&ChannelsConfig::mumble>, build_mumble_adapter},
    {"dingtalk", "DingTalk", has<&ChannelsConfig::dingtalk>, build_dingtalk_adapter},
    {"dingtalk_stream", "DingTalk Stream", has<&ChannelsConfig::dingtalk_stream>, build_dingtalk_stream_adapter},
    {"discourse", "Discourse", has<&ChannelsConfig::discourse>, build_discourse_adapter},
    {"gitter", "Gitter", has<&ChannelsConfig::gitter>, build_gitter_adapter},
    {"ntfy", "ntfy", has<&ChannelsConfig::ntfy>, build_ntfy_adapter},
    {"gotify", "Gotify", has<&ChannelsConfig::gotify>, build_gotify_adapter},
    {"webhook", "Webhook", has<&ChannelsConfig::webhook>, build_webhook_adapter},
    {"linkedin", "LinkedIn", has<&ChannelsConfig::linkedin>, build_linkedin_adapter},
    {"mqtt", "MQTT", has<&ChannelsConfig::mqtt>, build_mqtt_adapter},
}};

}  // namespace

std::span<const AdapterRow> adapter_table() { return kRows; }

std::vector<BuiltAdapter> build_adapters(const ChannelsConfig& channels, const TokenReader& read) {
  std::vector<BuiltAdapter> out;
  for (const auto& row : kRows) {
    if (!row.present(channels)) continue;
    if (!row.build) {
      log()->warn("{} channel: not available in this build", row.name);
      continue;
    }
    if (auto built = row.build(channels, read)) out.push_back(std::move(*built));
  }
  return out;
}

}  // namespace kestovan::channels
