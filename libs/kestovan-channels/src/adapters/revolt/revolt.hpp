#pragma once
// Revolt: the event WebSocket, authenticated with an Authenticate frame and kept alive with
// a Ping every 20 seconds, delivers "Message" events; replies go through the REST API in
// pieces of 2000 bytes.

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kRevoltApiUrl = "https://api.revolt.chat";
inline constexpr std::string_view kRevoltWsUrl = "wss://ws.revolt.chat";

std::optional<ChannelMessage> parse_revolt_message(const nlohmann::json& event, const std::string& bot_id);

class RevoltAdapter : public ChannelAdapter {
 public:
  RevoltAdapter(std::string bot_token, std::string api_url = std::string(kRevoltApiUrl),
                std::string ws_url = std::string(kRevoltWsUrl));

  std::string name() const override { return "revolt"; }
  ChannelType channel_type() const override { return ChannelType::custom("revolt"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  base::SecretText bot_token_;
  std::string api_url_;
  std::string ws_url_;
  base::HttpClient client_;
  gateway::Lifecycle life_;
};

}  // namespace kestovan::channels
