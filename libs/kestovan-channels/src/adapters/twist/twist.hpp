#pragma once
// Twist through its REST API v3: the workspace's channels, their threads and the latest
// comments of each thread are walked; replies are comments in the same thread.

#include <map>
#include <memory>
#include <mutex>

#include "adapters/polling.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kTwistApiBase = "https://api.twist.com/api/v3";

class TwistAdapter : public ChannelAdapter, public std::enable_shared_from_this<TwistAdapter> {
 public:
  // The public API, unless KESTOVAN_TWIST_API_URL points elsewhere.
  TwistAdapter(base::SecretText token, std::string workspace_id, std::vector<std::string> allowed_channels,
               polling::PollOptions options = {});

  std::string name() const override { return "twist"; }
  ChannelType channel_type() const override { return ChannelType::custom("twist"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  base::HttpRequest authed(base::HttpRequest r) const;
  boost::asio::awaitable<ChannelResult<>> api_send_comment(const std::string& thread_id, const std::string& text);
  boost::asio::awaitable<void> poll_loop(std::string bot_id, base::ChannelSender<ChannelMessage> tx,
                                         base::WatchReceiver<bool> stop);

  std::string api_base_;
  base::SecretText token_;
  std::string workspace_id_;
  std::vector<std::string> allowed_channels_;
  polling::PollOptions options_;
  base::HttpClient client_;
  std::mutex ids_mu_;
  std::map<std::string, std::int64_t> last_comment_ids_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
