#pragma once
// The builders of the adapter table's rows, one per platform adapter in this build.

#include "kestovan/channels/adapters/adapter_table.hpp"

namespace kestovan::channels {

std::optional<BuiltAdapter> build_webhook_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_telegram_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_signal_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_matrix_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_rocketchat_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_zulip_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_nextcloud_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_keybase_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_twist_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_discord_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_slack_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_mattermost_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_webex_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_revolt_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_guilded_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_nostr_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_gotify_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_dingtalk_stream_adapter(const types::ChannelsConfig& channels,
                                                          const TokenReader& read);

std::optional<BuiltAdapter> build_line_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_viber_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_whatsapp_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_messenger_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_dingtalk_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_pumble_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_flock_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_wecom_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_ntfy_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_xmpp_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_email_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_irc_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_teams_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_google_chat_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

std::optional<BuiltAdapter> build_twitch_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_threema_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_mumble_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_feishu_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

std::optional<BuiltAdapter> build_mqtt_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

// The social and forum adapters over HTTP.
std::optional<BuiltAdapter> build_mastodon_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_bluesky_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_reddit_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_discourse_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_gitter_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_linkedin_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

}  // namespace kestovan::channels
