#pragma once
// Mattermost: the API v4 WebSocket, authenticated with a challenge carrying the token,
// delivers "posted" events (the post itself is JSON inside a string); replies, thread replies
// and typing go through the REST API, in pieces of 16383 bytes.

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

// "https://host/" -> "wss://host/api/v4/websocket"; a text without http(s):// gets wss://.
std::string mattermost_websocket_url(std::string_view server_url);

// A "posted" event as an inbound message; nothing for every other frame and for posts to drop.
std::optional<ChannelMessage> parse_mattermost_event(const nlohmann::json& frame,
                                                     const std::optional<std::string>& bot_id,
                                                     const std::vector<std::string>& allowed_channels);

class MattermostAdapter : public ChannelAdapter {
 public:
  MattermostAdapter(std::string server_url, std::string token, std::vector<std::string> allowed_channels);

  std::string name() const override { return "mattermost"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Mattermost; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override;
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  boost::asio::awaitable<ChannelResult<>> post(const std::string& channel, const std::string& text,
                                               const std::string* root);

  std::string server_url_;
  base::SecretText token_;
  std::vector<std::string> allowed_channels_;
  base::HttpClient client_;
  gateway::Lifecycle life_;
  std::shared_ptr<std::optional<std::string>> bot_user_id_;
};

}  // namespace kestovan::channels
