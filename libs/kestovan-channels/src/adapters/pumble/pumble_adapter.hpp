#pragma once
// Pumble app bots: start proves the bot token and learns the bot's user id; Pumble posts
// the app's events to POST /pumble/events; replies go out through the messages call, in a
// thread when asked. Events carry nothing this adapter can check, so the listener takes
// loopback only, behind the operator's HTTPS proxy.

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kPumbleSplitLimit = 4000;

class PumbleAdapter : public ChannelAdapter {
 public:
  PumbleAdapter(std::string bot_token, std::uint16_t webhook_port, hooks::HookOptions options = {});

  std::string name() const override { return "pumble"; }
  ChannelType channel_type() const override { return ChannelType::custom("pumble"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;

  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& channel, std::string_view text);
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  boost::asio::awaitable<ChannelResult<>> post_pieces(const std::string& channel, std::string_view text,
                                                      const std::string* thread, std::string_view error_prefix);

  base::SecretText token_;
  std::uint16_t port_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
};

// The message of one event, or nothing; `bot_user_id` drops the bot's own messages.
std::optional<ChannelMessage> pumble_message(const nlohmann::json& event, const std::string& bot_user_id);

}  // namespace kestovan::channels
