#pragma once
// Flock app bots: start proves the bot token (users.getInfo) and learns the bot's user id;
// Flock posts the app's events to POST /flock/events; replies go out through
// chat.sendMessage. Events carry nothing this adapter can check, so the listener takes
// loopback only, behind the operator's HTTPS proxy.

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kFlockSplitLimit = 4096;

class FlockAdapter : public ChannelAdapter {
 public:
  FlockAdapter(std::string bot_token, std::uint16_t webhook_port, hooks::HookOptions options = {});

  std::string name() const override { return "flock"; }
  ChannelType channel_type() const override { return ChannelType::custom("flock"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& to, std::string_view text);
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  base::SecretText token_;
  std::uint16_t port_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
};

std::optional<ChannelMessage> flock_message(const nlohmann::json& event, const std::string& bot_user_id);

}  // namespace kestovan::channels
