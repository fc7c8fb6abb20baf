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
    {"discord", "Discord", has<&ChannelsConfig::discord>, nullptr},
    {"slack", "Slack", has<&ChannelsConfig::slack>, nullptr},
    {"whatsapp", "WhatsApp", has<&ChannelsConfig::whatsapp>, nullptr},
    {"signal", "Signal", has<&ChannelsConfig::signal>, build_signal_adapter},
    {"matrix", "Matrix", has<&ChannelsConfig::matrix>, build_matrix_adapter},
    {"email", "Email", has<&ChannelsConfig::email>, nullptr},
    {"teams", "Teams", has<&ChannelsConfig::teams>, nullptr},
    {"mattermost", "Mattermost", has<&ChannelsConfig::mattermost>, nullptr},
    {"irc", "IRC", has<&ChannelsConfig::irc>, nullptr},
    {"google_chat", "Google Chat", has<&ChannelsConfig::google_chat>, nullptr},
    {"twitch", "Twitch", has<&ChannelsConfig::twitch>, nullptr},
    {"rocketchat", "Rocket.Chat", has<&ChannelsConfig::rocketchat>, build_rocketchat_adapter},
    {"zulip", "Zulip", has<&ChannelsConfig::zulip>, build_zulip_adapter},
    {"xmpp", "XMPP", has<&ChannelsConfig::xmpp>, nullptr},
    {"line", "LINE", has<&ChannelsConfig::line>, nullptr},
    {"viber", "Viber", has<&ChannelsConfig::viber>, nullptr},
    {"messenger", "Messenger", has<&ChannelsConfig::messenger>, nullptr},
    {"reddit", "Reddit", has<&ChannelsConfig::reddit>, nullptr},
    {"mastodon", "Mastodon", has<&ChannelsConfig::mastodon>, nullptr},
    {"bluesky", "Bluesky", has<&ChannelsConfig::bluesky>, nullptr},
    {"feishu", "Feishu", has<&ChannelsConfig::feishu>, nullptr},
    {"revolt", "Revolt", has<&ChannelsConfig::revolt>, nullptr},
    {"wecom", "WeCom", has<&ChannelsConfig::wecom>, nullptr},
    {"nextcloud", "Nextcloud", has<&ChannelsConfig::nextcloud>, build_nextcloud_adapter},
    {"guilded", "Guilded", has<&ChannelsConfig::guilded>, nullptr},
    {"keybase", "Keybase", has<&ChannelsConfig::keybase>, build_keybase_adapter},
    {"threema", "Threema", has<&ChannelsConfig::threema>, nullptr},
    {"nostr", "Nostr", has<&ChannelsConfig::nostr>, nullptr},
    {"webex", "Webex", has<&ChannelsConfig::webex>, nullptr},
    {"pumble", "Pumble", has<&ChannelsConfig::pumble>, nullptr},
    {"flock", "Flock", has<&ChannelsConfig::flock>, nullptr},
    {"twist", "Twist", has<&ChannelsConfig::twist>, build_twist_adapter},
    {"mumble", "Mumble", has<&ChannelsConfig::mumble>, nullptr},
    {"dingtalk", "DingTalk", has<&ChannelsConfig::dingtalk>, nullptr},
    {"dingtalk_stream", "DingTalk Stream", has<&ChannelsConfig::dingtalk_stream>, nullptr},
    {"discourse", "Discourse", has<&ChannelsConfig::discourse>, nullptr},
    {"gitter", "Gitter", has<&ChannelsConfig::gitter>, nullptr},
    {"ntfy", "ntfy", has<&ChannelsConfig::ntfy>, nullptr},
    {"gotify", "Gotify", has<&ChannelsConfig::gotify>, nullptr},
    {"webhook", "Webhook", has<&ChannelsConfig::webhook>, build_webhook_adapter},
    {"linkedin", "LinkedIn", has<&ChannelsConfig::linkedin>, nullptr},
    {"mqtt", "MQTT", has<&ChannelsConfig::mqtt>, nullptr},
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
