#pragma once
// Visits the platform records of a `channels` section by their keys, in the section's order.

#include <string_view>

#include "kestovan/types/config/channels.hpp"

#define KESTOVAN_CHANNEL_RECORDS(X)                                                                                 \
  X(telegram) X(discord) X(slack) X(whatsapp) X(signal) X(matrix) X(email) X(teams) X(mattermost) X(irc)           \
  X(google_chat) X(twitch) X(rocketchat) X(zulip) X(xmpp) X(line) X(viber) X(messenger) X(reddit) X(mastodon)      \
  X(bluesky) X(feishu) X(revolt) X(nextcloud) X(guilded) X(keybase) X(threema) X(nostr) X(webex) X(pumble)         \
  X(flock) X(twist) X(mumble) X(dingtalk) X(dingtalk_stream) X(discourse) X(gitter) X(ntfy) X(gotify) X(webhook)   \
  X(linkedin) X(wecom) X(mqtt)

namespace kestovan::api {

// Calls `f(key, record)` for the record under `key` when it is present; false when the key
// names no platform or its record is absent.
template <class F>
bool with_channel_record(const types::ChannelsConfig& channels, std::string_view key, F&& f) {
#define KESTOVAN_VISIT_ONE(member)                   \
  if (key == #member) {                              \
    if (!channels.member) return false;              \
    f(std::string_view(#member), *channels.member);  \
    return true;                                     \
  }
  KESTOVAN_CHANNEL_RECORDS(KESTOVAN_VISIT_ONE)
#undef KESTOVAN_VISIT_ONE
  return false;
}

}  // namespace kestovan::api
