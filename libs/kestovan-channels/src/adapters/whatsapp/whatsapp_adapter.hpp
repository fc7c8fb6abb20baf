#pragma once
// WhatsApp, outbound only: through the Business Cloud API (a phone number id and an access
// token), or through the local WhatsApp Web gateway the kernel runs, which brings inbound
// chats to agents over the HTTP API itself. The stream `start` returns never yields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kWhatsAppSplitLimit = 4096;

class WhatsAppAdapter : public ChannelAdapter {
 public:
  WhatsAppAdapter(std::string phone_number_id, std::string access_token, std::string verify_token,
                  std::uint16_t webhook_port, std::vector<std::string> allowed_users, hooks::HookOptions options = {});

  // Web mode when `gateway_url` is non-empty. The gateway's bearer token is `gateway_token`,
  // or else read from WHATSAPP_GATEWAY_TOKEN at each send (the kernel publishes it when it
  // starts the gateway).
  WhatsAppAdapter& with_gateway(std::optional<std::string> gateway_url,
                                std::optional<std::string> gateway_token = std::nullopt);

  std::string name() const override { return "whatsapp"; }
  ChannelType channel_type() const override { return ChannelType::Kind::WhatsApp; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& to, std::string_view text);
  boost::asio::awaitable<ChannelResult<>> gateway_send_message(std::string_view gateway, const std::string& to,
                                                               std::string_view text);
  // The gateway in use: the one given, or without an access token the one the kernel has
  // published in `gateway_env` since (it starts the gateway in the background).
  std::optional<std::string> gateway() const;
  bool web_mode() const { return gateway().has_value(); }
  void set_gateway_env(std::string name) { gateway_env_ = std::move(name); }

 private:
  boost::asio::awaitable<base::HttpResult> cloud_post(std::string body);

  std::string phone_number_id_;
  base::SecretText access_token_;
  base::SecretText verify_token_;
  std::uint16_t webhook_port_;
  std::vector<std::string> allowed_users_;
  std::optional<std::string> gateway_url_;
  std::string gateway_env_ = "WHATSAPP_WEB_GATEWAY_URL";
  std::optional<base::SecretText> gateway_token_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
};

}  // namespace kestovan::channels
