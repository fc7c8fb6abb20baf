#pragma once
// Keybase through a local chat API service (JSON "method" and "params" over HTTP): the
// conversations are listed and read every 3 seconds, replies sent into team channels.

#include <map>
#include <memory>
#include <mutex>

#include "adapters/polling.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

// Plain HTTP on the loopback interface, unless KESTOVAN_KEYBASE_API_URL points elsewhere.
inline constexpr std::string_view kKeybaseEndpoint = "http://127.0.0.1:5222/api";

class KeybaseAdapter : public ChannelAdapter, public std::enable_shared_from_this<KeybaseAdapter> {
 public:
  KeybaseAdapter(std::string username, base::SecretText paperkey, std::vector<std::string> allowed_teams,
                 polling::PollOptions options = {});

  std::string name() const override { return "keybase"; }
  ChannelType channel_type() const override { return ChannelType::custom("keybase"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  boost::asio::awaitable<base::HttpResult> call(const nlohmann::json& body) const;
  boost::asio::awaitable<void> poll_loop(base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop);

  std::string endpoint_;
  std::string username_;
  base::SecretText paperkey_;  // kept for the service's own login; no request carries it
  std::vector<std::string> allowed_teams_;
  polling::PollOptions options_;
  base::HttpClient client_;
  std::mutex ids_mu_;
  std::map<std::string, std::int64_t> last_message_ids_;
  polling::Lifecycle life_;
};

}  // namespace kestovan::channels
