#pragma once
// Nextcloud Talk through the OCS API: each room's chat long-polled after its last known
// message id, replies posted to the room's chat.

#include <map>
#include <memory>
#include <mutex>

#include "adapters/polling.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

class NextcloudAdapter : public ChannelAdapter, public std::enable_shared_from_this<NextcloudAdapter> {
 public:
  NextcloudAdapter(std::string server_url, base::SecretText token, std::vector<std::string> allowed_rooms,
                   polling::PollOptions options = {});

  std::string name() const override { return "nextcloud"; }
  ChannelType channel_type() const override { return ChannelType::custom("nextcloud"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  base::HttpRequest ocs(base::HttpRequest r) const;
  boost::asio::awaitable<void> poll_loop(std::string own_id, base::ChannelSender<ChannelMessage> tx,
                                         base::WatchReceiver<bool> stop);

  std::string server_url_;
  base::SecretText token_;
  std::vector<std::string> allowed_rooms_;
  polling::PollOptions options_;
  base::HttpClient client_;
  std::mutex ids_mu_;
  std::map<std::string, std::int64_t> last_known_ids_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
