#include "adapters/xmpp/xmpp_adapter.hpp"

#include <fmt/format.h>

#include "adapters/builders.hpp"
#include "channels_log.hpp"

namespace kestovan::channels::adapters {

XmppAdapter::XmppAdapter(std::string jid, std::string password, std::string server, std::uint16_t port,
                         std::vector<std::string> rooms)
    : jid_(std::move(jid)),
      password_(std::move(password)),
      server_(std::move(server)),
      port_(port),
      rooms_(std::move(rooms)) {}

boost::asio::awaitable<ChannelResult<ChannelStream>> XmppAdapter::start() {
  log()->warn(
      "XMPP adapter for {}@{}:{} cannot start: full XMPP support needs an XMPP client library, which is not part "
      "of this build, and the SASL, TLS and XML stream handling of XMPP",
      jid_, server_, port_);
  co_return std::unexpected(fmt::format(
      "The XMPP adapter needs an XMPP client library that has not yet been added to the build. Configured for JID "
      "'{}' on {}:{} with {} room(s).",
      jid_, server_, port_, rooms_.size()));
}

boost::asio::awaitable<ChannelResult<>> XmppAdapter::send(const ChannelUser&, ChannelContent) {
  co_return std::unexpected(
      std::string("XMPP adapter not started: an XMPP client library is required, and this build has none"));
}

boost::asio::awaitable<ChannelResult<>> XmppAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_xmpp_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.xmpp;
  auto password = read(cfg.password_env, "XMPP");
  if (!password) return std::nullopt;
  return BuiltAdapter{
      std::make_shared<adapters::XmppAdapter>(cfg.jid, std::move(*password), cfg.server, cfg.port, cfg.rooms),
      cfg.default_agent};
}

}  // namespace kestovan::channels
