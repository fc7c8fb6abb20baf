#pragma once
// LINE bots: the platform posts signed callbacks to POST /webhook (an HMAC-SHA256 of the
// raw body under the channel secret, in X-Line-Signature as Base64); replies are pushed
// with the Messaging API, one message per request, naming the chat by its id.

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kLineSplitLimit = 5000;

class LineAdapter : public ChannelAdapter {
 public:
  LineAdapter(std::string channel_secret, std::string access_token, std::uint16_t webhook_port,
              hooks::HookOptions options = {});

  std::string name() const override { return "line"; }
  ChannelType channel_type() const override { return ChannelType::custom("line"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // The bot's display name, proving the access token.
  boost::asio::awaitable<ChannelResult<std::string>> validate();
  // Whether `signature` is the Base64 HMAC-SHA256 of `body` under `secret`.
  static bool verify_signature(std::string_view secret, std::string_view body, std::string_view signature);
  boost::asio::awaitable<ChannelResult<>> api_push_message(const std::string& to, std::string_view text);

  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  boost::asio::awaitable<base::HttpResult> push(const std::string& body);

  base::SecretText secret_;
  base::SecretText token_;
  std::uint16_t port_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
};

// One callback's events as messages, in order (exposed for the fuzz target and tests).
std::vector<ChannelMessage> line_messages(const nlohmann::json& body);

}  // namespace kestovan::channels
