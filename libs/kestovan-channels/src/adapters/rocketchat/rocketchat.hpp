#pragma once
// Rocket.Chat through its REST API v1: room histories polled by "ts" cursor, replies with
// chat.sendMessage.

#include <map>
#include <memory>
#include <mutex>

#include "adapters/polling.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

class RocketChatAdapter : public ChannelAdapter, public std::enable_shared_from_this<RocketChatAdapter> {
 public:
  RocketChatAdapter(std::string server_url, base::SecretText token, std::string user_id,
                    std::vector<std::string> allowed_channels, polling::PollOptions options = {});

  std::string name() const override { return "rocketchat"; }
  ChannelType channel_type() const override { return ChannelType::custom("rocketchat"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  base::HttpRequest authed(base::HttpRequest r) const;
  boost::asio::awaitable<void> poll_loop(std::string username, base::ChannelSender<ChannelMessage> tx,
                                         base::WatchReceiver<bool> stop);

  std::string server_url_;
  base::SecretText token_;
  std::string user_id_;
  std::vector<std::string> allowed_channels_;
  polling::PollOptions options_;
  base::HttpClient client_;
  std::mutex cursors_mu_;
  std::map<std::string, std::string> room_timestamps_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
