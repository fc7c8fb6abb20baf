#pragma once
// Signal through a signal-cli REST service: its receive endpoint polled every 2 seconds,
// replies posted through its send endpoint.

#include <memory>

#include "adapters/polling.hpp"

namespace kestovan::channels {

class SignalAdapter : public ChannelAdapter, public std::enable_shared_from_this<SignalAdapter> {
 public:
  SignalAdapter(std::string api_url, std::string phone_number, std::vector<std::string> allowed_users,
                polling::PollOptions options = {});

  std::string name() const override { return "signal"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Signal; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // One received item as a message, or nothing when the filter drops it.
  std::optional<ChannelMessage> parse_item(const nlohmann::json& item) const;

 private:
  boost::asio::awaitable<void> poll_loop(base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop);

  std::string api_url_;
  std::string phone_number_;
  std::vector<std::string> allowed_users_;
  polling::PollOptions options_;
  base::HttpClient client_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
