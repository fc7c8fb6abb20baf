#pragma once
// Guilded: the bot WebSocket (the token as a bearer header on the upgrade) delivers
// "ChatMessageCreated" events from the configured servers; replies go through the REST API
// in pieces of 4000 bytes.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kGuildedApiBase = "https://www.guilded.gg/api/v1";
inline constexpr std::string_view kGuildedWsUrl = "wss://www.guilded.gg/websocket/v1";

std::optional<ChannelMessage> parse_guilded_message(const nlohmann::json& frame, const std::string& bot_id,
                                                    const std::vector<std::string>& server_ids);

class GuildedAdapter : public ChannelAdapter {
 public:
  GuildedAdapter(std::string bot_token, std::vector<std::string> server_ids,
                 std::string api_base = std::string(kGuildedApiBase), std::string ws_url = std::string(kGuildedWsUrl));

  std::string name() const override { return "guilded"; }
  ChannelType channel_type() const override { return ChannelType::custom("guilded"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  base::SecretText bot_token_;
  std::vector<std::string> server_ids_;
  std::string api_base_;
  std::string ws_url_;
  base::HttpClient client_;
  gateway::Lifecycle life_;
};

}  // namespace kestovan::channels
