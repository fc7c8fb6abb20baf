#pragma once
// DingTalk in stream mode: the Open API hands out a gateway endpoint and ticket, the gateway
// delivers robot messages over a WebSocket, each frame acknowledged; replies go privately to
// the sender through the robot batch-send API, in pieces of 20000 bytes spaced 200 ms apart.
// One access-token cache serves both sides.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kDingTalkApiBase = "https://api.dingtalk.com";

// The last access token and when it runs out; renewed once 300 seconds or less are left.
class DingTalkTokenCache {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  explicit DingTalkTokenCache(Clock now);

  std::optional<std::string> valid() const;
  void store(std::string token, std::int64_t lifetime_seconds, std::int64_t fetched_at);
  std::int64_t now() const { return now_(); }
  std::int64_t expires_at() const;

 private:
  Clock now_;
  mutable std::mutex mutex_;
  std::string token_;
  std::int64_t expires_at_ = 0;
};

// The acknowledgement of one gateway frame.
std::string dingtalk_ack(std::string_view message_id, std::string_view topic);
// The WebSocket address from an open-connection answer's endpoint and ticket.
std::string dingtalk_ws_url(std::string_view endpoint, std::string_view ticket);

struct DingTalkOptions {
  std::string api_base = std::string(kDingTalkApiBase);
  DingTalkTokenCache::Clock clock;  // empty: the system clock
  std::chrono::milliseconds piece_pause{200};
};

class DingTalkStreamAdapter : public ChannelAdapter {
 public:
  DingTalkStreamAdapter(std::string app_key, std::string app_secret, std::string robot_code,
                        DingTalkOptions options = {});

  std::string name() const override { return "dingtalk_stream"; }
  ChannelType channel_type() const override { return ChannelType::custom("dingtalk_stream"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<std::string>> get_token() const;
  const DingTalkTokenCache& token_cache() const { return *cache_; }

  struct Credentials {
    std::string app_key;
    base::SecretText app_secret;
  };

 private:
  Credentials creds_;
  std::string robot_code_;
  DingTalkOptions options_;
  base::HttpClient client_;
  std::shared_ptr<DingTalkTokenCache> cache_;
  gateway::Lifecycle life_;
};

}  // namespace kestovan::channels
