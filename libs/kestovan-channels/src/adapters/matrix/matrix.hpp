#pragma once
// Matrix through the client-server API v3: a /sync long poll from the stored batch token,
// invites joined on request, replies as m.text events.

#include <memory>
#include <mutex>
#include <unordered_set>

#include "adapters/polling.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

class MatrixAdapter : public ChannelAdapter, public std::enable_shared_from_this<MatrixAdapter> {
 public:
  MatrixAdapter(std::string homeserver_url, std::string user_id, base::SecretText access_token,
                std::vector<std::string> allowed_rooms, bool auto_accept_invites, polling::PollOptions options = {});

  std::string name() const override { return "matrix"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Matrix; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // Ids remembered against repeats; emptied once it would pass this many.
  static constexpr std::size_t kSeenLimit = 500;

 private:
  base::HttpRequest authed(base::HttpRequest r) const;
  boost::asio::awaitable<std::optional<std::size_t>> member_count(const std::string& room) const;
  boost::asio::awaitable<void> sync_loop(std::string own_id, base::ChannelSender<ChannelMessage> tx,
                                         base::WatchReceiver<bool> stop);

  std::string homeserver_url_;
  std::string user_id_;
  base::SecretText access_token_;
  std::vector<std::string> allowed_rooms_;
  bool auto_accept_invites_;
  polling::PollOptions options_;
  base::HttpClient client_;
  std::mutex since_mu_;
  std::optional<std::string> since_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
