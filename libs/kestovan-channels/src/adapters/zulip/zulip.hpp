#pragma once
// Zulip through its REST API: a registered event queue long-polled for message events,
// replies to a stream topic or as a direct message.

#include <memory>

#include "adapters/polling.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

class ZulipAdapter : public ChannelAdapter, public std::enable_shared_from_this<ZulipAdapter> {
 public:
  ZulipAdapter(std::string server_url, std::string bot_email, base::SecretText api_key,
               std::vector<std::string> streams, polling::PollOptions options = {});

  std::string name() const override { return "zulip"; }
  ChannelType channel_type() const override { return ChannelType::custom("zulip"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  struct Queue {
    std::string id;
    std::int64_t last_event_id = 0;
  };
  base::HttpRequest authed(base::HttpRequest r) const;
  base::HttpRequest register_request() const;
  boost::asio::awaitable<ChannelResult<Queue>> register_queue() const;
  boost::asio::awaitable<ChannelResult<>> api_send_message(std::string_view type, const std::string& to,
                                                           const std::string& topic, const std::string& text);
  boost::asio::awaitable<void> event_loop(Queue queue, base::ChannelSender<ChannelMessage> tx,
                                          base::WatchReceiver<bool> stop);
  std::optional<ChannelMessage> to_message(const nlohmann::json& message) const;

  std::string server_url_;
  std::string bot_email_;
  base::SecretText api_key_;
  std::vector<std::string> streams_;
  polling::PollOptions options_;
  base::HttpClient client_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
