#pragma once
// WeCom self-built applications: WeCom proves the callback URL with a signed GET and posts
// each message AES-encrypted and signed to POST /wecom/webhook; replies go out as the
// application's text messages with an access token fetched from the corp id and secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/webhook_frame/frame.hpp"
#include "adapters/webhook_frame/token_cache.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kWeComSplitLimit = 2048;

class WeComAdapter : public ChannelAdapter {
 public:
  WeComAdapter(std::string corp_id, std::string agent_id, std::string secret, std::uint16_t webhook_port,
               hooks::HookOptions options = {}, hooks::TokenCache::Clock clock = {});
  // The callback's material; without both, start refuses (callbacks could not be checked).
  static std::shared_ptr<WeComAdapter> with_verification(std::string corp_id, std::string agent_id, std::string secret,
                                                         std::uint16_t webhook_port,
                                                         std::optional<std::string> encoding_aes_key,
                                                         std::optional<std::string> callback_token,
                                                         hooks::HookOptions options = {},
                                                         hooks::TokenCache::Clock clock = {});

  std::string name() const override { return "wecom"; }
  ChannelType channel_type() const override { return ChannelType::custom("wecom"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<std::string>> get_token();
  boost::asio::awaitable<ChannelResult<>> send_text(const std::string& user_id, std::string_view text);
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  boost::asio::awaitable<ChannelResult<hooks::FetchedToken>> fetch_token();

  std::string corp_id_;
  std::string agent_id_;
  base::SecretText secret_;
  std::uint16_t port_;
  std::optional<std::string> encoding_aes_key_;
  std::optional<std::string> callback_token_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
  hooks::TokenCache tokens_;
};

}  // namespace kestovan::channels
