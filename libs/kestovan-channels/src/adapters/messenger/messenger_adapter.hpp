#pragma once
// Facebook Messenger (a Page's inbox): the platform verifies the subscription with GET
// /webhook and posts event batches to POST /webhook; replies go out through the Graph API's
// Send API with the Page access token. The events are not signed with anything this
// adapter holds, so its listener takes loopback only, behind the operator's HTTPS proxy.

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kMessengerSplitLimit = 2000;

class MessengerAdapter : public ChannelAdapter {
 public:
  MessengerAdapter(std::string page_token, std::string verify_token, std::uint16_t webhook_port,
                   hooks::HookOptions options = {});

  std::string name() const override { return "messenger"; }
  ChannelType channel_type() const override { return ChannelType::custom("messenger"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<std::string>> validate();
  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& to, std::string_view text);
  boost::asio::awaitable<void> api_send_action(const std::string& to, const std::string& action);

  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  boost::asio::awaitable<base::HttpResult> post_message(std::string body);

  base::SecretText page_token_;
  base::SecretText verify_token_;
  std::uint16_t port_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
};

// The messages of one event batch, in order.
std::vector<ChannelMessage> messenger_messages(const nlohmann::json& body);

}  // namespace kestovan::channels
