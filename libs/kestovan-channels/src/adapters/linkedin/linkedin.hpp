#pragma once
// The messages of one LinkedIn organization over the REST API: new ones come in by polling,
// replies are posted as organization messages.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "adapters/common/runtime.hpp"
#include "adapters/common/social.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

inline constexpr std::string_view kLinkedInApiRoot = "https://api.linkedin.com/v2";

struct LinkedInElement {
  std::string id;
  std::string text;
  std::string sender_urn;
  std::string sender_name;
  std::int64_t created_at = 0;
  std::optional<std::string> thread;
};

class LinkedInAdapter : public ChannelAdapter {
 public:
  LinkedInAdapter(std::string access_token, std::string organization_id, social::SocialOptions options = {});

  std::string name() const override { return "linkedin"; }
  ChannelType channel_type() const override { return ChannelType::custom("linkedin"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  // A message to `user.platform_id`, one per 3000-byte piece.
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  const std::string& organization_urn() const { return organization_urn_; }

  // One element of the message list with an id and a non-empty text; nothing otherwise.
  static std::optional<LinkedInElement> parse_message_element(const nlohmann::json& element);

 private:
  base::SecretText token_;
  std::string organization_urn_;
  social::SocialOptions options_;
  std::string api_root_;
  base::HttpClient http_;
  ShutdownSignal shutdown_;
  std::shared_ptr<std::atomic<std::int64_t>> last_seen_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace kestovan::channels::adapters
