#pragma once
// Webex: the Mercury WebSocket (opened with the bot token as a bearer header) announces
// activities; each posted message is fetched once over REST. Replies go to the room in
// pieces of 7439 bytes.

#include <memory>
#include <string>
#include <vector>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kWebexApiBase = "https://webexapis.com/v1";
inline constexpr std::string_view kWebexMercuryUrl = "wss://mercury-connection-a.wbx2.com/v1/apps/wx2/registrations";

class WebexAdapter : public ChannelAdapter {
 public:
  WebexAdapter(std::string bot_token, std::vector<std::string> allowed_rooms,
               std::string api_base = std::string(kWebexApiBase),
               std::string mercury_url = std::string(kWebexMercuryUrl));

  std::string name() const override { return "webex"; }
  ChannelType channel_type() const override { return ChannelType::custom("webex"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  base::SecretText bot_token_;
  std::vector<std::string> allowed_rooms_;
  std::string api_base_;
  std::string mercury_url_;
  base::HttpClient client_;
  gateway::Lifecycle life_;
};

}  // namespace kestovan::channels
