#pragma once
// A DingTalk custom robot: DingTalk posts each message for the robot to POST / with a
// millisecond timestamp and its signature (HMAC-SHA256 of "timestamp\nsecret" under the
// secret, Base64) in the headers; replies go to the robot's send endpoint, each signed the
// same way with the time of sending.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kDingTalkSplitLimit = 20000;
inline constexpr std::int64_t kDingTalkWindowMs = 3'600'000;

// Message ids seen within the freshness window: a replayed (still correctly signed)
// callback is not queued twice.
class DingTalkSeenIds {
 public:
  // True the first time `id` is offered within the window.
  bool first(const std::string& id, std::int64_t now_ms);

 private:
  std::mutex mu_;
  std::deque<std::pair<std::int64_t, std::string>> order_;
  std::unordered_set<std::string> ids_;
};

class DingTalkAdapter : public ChannelAdapter {
 public:
  // The secret is required: without it callbacks cannot be checked, and start says so.
  DingTalkAdapter(std::string access_token, std::string secret, std::uint16_t webhook_port,
                  hooks::HookOptions options = {});

  std::string name() const override { return "dingtalk"; }
  ChannelType channel_type() const override { return ChannelType::custom("dingtalk"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  static std::string compute_signature(std::string_view secret, std::int64_t timestamp_ms);

  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }
  // Between the pieces of a long reply (tests shorten it).
  std::chrono::milliseconds piece_pause{200};

 private:
  base::SecretText token_;
  base::SecretText secret_;
  std::uint16_t port_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
};

}  // namespace kestovan::channels
