#pragma once
// Microsoft Teams through the Bot Framework: the connector posts activities to POST
// /api/messages, each proven by a Bot Framework token; replies and typing go to the
// connector's REST interface with a client-credentials access token the adapter caches.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/teams/bot_token_check.hpp"
#include "adapters/webhook_frame/frame.hpp"
#include "adapters/webhook_frame/token_cache.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kTeamsSplitLimit = 4096;

class TeamsAdapter : public ChannelAdapter {
 public:
  TeamsAdapter(std::string app_id, std::string app_password, std::uint16_t webhook_port,
               std::vector<std::string> allowed_tenants, hooks::HookOptions options = {},
               hooks::TokenCache::Clock clock = {});

  std::string name() const override { return "teams"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Teams; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<std::string>> get_token();
  boost::asio::awaitable<ChannelResult<>> api_send_message(std::string_view service_url,
                                                           const std::string& conversation, std::string_view text);
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  boost::asio::awaitable<ChannelResult<hooks::FetchedToken>> fetch_token();
  boost::asio::awaitable<base::HttpResult> post_activity(std::string_view service_url, const std::string& conversation,
                                                         const std::string& token, std::string body);

  std::string app_id_;
  base::SecretText app_password_;
  std::uint16_t port_;
  std::vector<std::string> allowed_tenants_;
  std::string token_url_;
  std::string scope_;
  std::string service_url_;
  std::string openid_url_;
  hooks::Frame frame_;
  base::HttpClient client_;
  hooks::TokenCache tokens_;
};

// The message of one activity, or nothing.
std::optional<ChannelMessage> teams_message(const nlohmann::json& activity, const std::string& app_id,
                                            const std::vector<std::string>& allowed_tenants);

}  // namespace kestovan::channels
