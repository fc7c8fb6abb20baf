#include "adapters/twitch/twitch_adapter.hpp"

#include <charconv>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels::adapters {

TwitchServer twitch_server() {
  const std::string url = platform_endpoint("twitch", "ircs://irc.chat.twitch.tv:6697");
  TwitchServer out;
  std::string_view rest = url;
  const auto sep = rest.find("://");
  const std::string_view scheme = rest.substr(0, sep);
  out.tls = !base::ascii_iequals(scheme, "irc");
  rest.remove_prefix(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  out.port = out.tls ? 6697 : 6667;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    std::uint16_t port = 0;
    const auto digits = rest.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec == std::errc() && end == digits.data() + digits.size() && port != 0) out.port = port;
    rest = rest.substr(0, colon);
  }
  if (rest.starts_with('[') && rest.ends_with(']')) rest = rest.substr(1, rest.size() - 2);
  out.host = std::string(rest);
  return out;
}

std::string twitch_channel(std::string_view name) {
  while (name.starts_with('#')) name.remove_prefix(1);
  return "#" + std::string(name);
}

std::shared_ptr<IrcAdapter> make_twitch_adapter(std::string oauth_token, std::vector<std::string> channels,
                                                std::string nick, TwitchServer server) {
  std::vector<std::string> joined;
  for (const auto& c : channels) joined.push_back(twitch_channel(c));
  return std::make_shared<IrcAdapter>(std::move(server.host), server.port, std::move(nick), std::move(oauth_token),
                                      std::move(joined), server.tls,
                                      IrcDialect{.channel = "twitch", .label = "Twitch", .twitch = true});
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_twitch_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.twitch;
  auto token = read(cfg.oauth_token_env, "Twitch");
  if (!token) return std::nullopt;
  return BuiltAdapter{adapters::make_twitch_adapter(std::move(*token), cfg.channels, cfg.nick), cfg.default_agent};
}

}  // namespace kestovan::channels
