#pragma once
// Google Chat apps running as a service account: Google Chat posts interaction events to
// this adapter's port, answered at once with an empty 200 by a small listener of its own;
// replies are created through the Chat REST interface with a token from the JWT-bearer
// grant (an RS256 assertion signed with the service account's key). Events carry nothing
// this adapter checks, so the listener takes loopback only, behind the operator's proxy.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/webhook_frame/frame.hpp"
#include "adapters/webhook_frame/token_cache.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kGoogleChatSplitLimit = 4096;
inline constexpr std::size_t kGoogleChatBodyLimit = 65536;

// The signed assertion of the JWT-bearer grant, issued now.
ChannelResult<std::string> build_signed_jwt(const std::string& client_email, const std::string& token_uri,
                                            const std::string& private_key_pem);

class GoogleChatAdapter : public ChannelAdapter {
 public:
  GoogleChatAdapter(std::string service_account_key, std::vector<std::string> space_ids, std::uint16_t webhook_port,
                    hooks::HookOptions options = {}, hooks::TokenCache::Clock clock = {});

  std::string name() const override { return "google_chat"; }
  ChannelType channel_type() const override { return ChannelType::custom("google_chat"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<std::string>> get_access_token();
  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& space, std::string_view text);
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const;

  struct Shared;

 private:
  boost::asio::awaitable<ChannelResult<hooks::FetchedToken>> fetch_token();

  base::SecretText key_;
  std::vector<std::string> space_ids_;
  std::uint16_t port_;
  std::string api_base_;
  std::string default_token_uri_;
  hooks::Frame frame_;
  base::HttpClient client_;
  hooks::TokenCache tokens_;
  std::shared_ptr<Shared> shared_;
};

// The message of one interaction event, or nothing.
std::optional<ChannelMessage> google_chat_message(const nlohmann::json& event, const std::vector<std::string>& spaces);

}  // namespace kestovan::channels
