#pragma once
// Twitch chat through its IRC interface: the bot logs in with its OAuth token over TLS,
// joins its channels, and every chat line from someone else becomes a message; replies go
// out as PRIVMSG lines to the channel the message came from.

#include <memory>
#include <string>
#include <vector>

#include "adapters/irc/irc_adapter.hpp"

namespace kestovan::channels::adapters {

// The chat server: Twitch's TLS port, or the origin of KESTOVAN_TWITCH_API_URL (irc:// is
// plain, any other scheme TLS).
struct TwitchServer {
  std::string host;
  std::uint16_t port = 6697;
  bool tls = true;
};
TwitchServer twitch_server();

// "somechannel", "#somechannel" and "##somechannel" all name "#somechannel".
std::string twitch_channel(std::string_view name);

std::shared_ptr<IrcAdapter> make_twitch_adapter(std::string oauth_token, std::vector<std::string> channels,
                                                std::string nick, TwitchServer server = twitch_server());

}  // namespace kestovan::channels::adapters
