#pragma once
// The XMPP channel's place: it keeps its settings and says plainly that this build has no
// XMPP client, so a configured channel fails to start instead of staying silent.

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/common/runtime.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

class XmppAdapter : public ChannelAdapter {
 public:
  XmppAdapter(std::string jid, std::string password, std::string server, std::uint16_t port,
              std::vector<std::string> rooms);

  std::string name() const override { return "xmpp"; }
  ChannelType channel_type() const override { return ChannelType::custom("xmpp"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  std::string jid_;
  base::SecretText password_;
  std::string server_;
  std::uint16_t port_;
  std::vector<std::string> rooms_;
  ShutdownSignal shutdown_;
};

}  // namespace kestovan::channels::adapters
