#pragma once
// Viber bots: start proves the auth token and registers the public callback address; Viber
// posts callbacks to POST /viber/webhook, signed in X-Viber-Content-Signature (hex
// HMAC-SHA256 of the raw body under the auth token); replies go out through send_message.

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kViberSplitLimit = 7000;

class ViberAdapter : public ChannelAdapter {
 public:
  ViberAdapter(std::string auth_token, std::string webhook_url, std::uint16_t webhook_port,
               hooks::HookOptions options = {});

  std::string name() const override { return "viber"; }
  ChannelType channel_type() const override { return ChannelType::custom("viber"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<>> register_webhook();
  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& receiver, std::string_view text);
  // The signature Viber puts on a callback body.
  static std::string signature(std::string_view auth_token, std::string_view body);

  const std::string& webhook_url() const { return webhook_url_; }
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  boost::asio::awaitable<base::HttpResult> call(const std::string& path, std::string body);

  base::SecretText token_;
  std::string webhook_url_;
  std::uint16_t port_;
  std::string sender_name_ = "Kestovan";
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
};

// One callback as a message; nothing for every other event.
std::optional<ChannelMessage> parse_viber_event(const nlohmann::json& event);

}  // namespace kestovan::channels
