#pragma once
// One Discourse forum: new posts come in by polling the latest posts, and each reply becomes
// posts in the topic the inbound post belongs to.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapters/common/runtime.hpp"
#include "adapters/common/social.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

class DiscourseAdapter : public ChannelAdapter {
 public:
  DiscourseAdapter(std::string base_url, std::string api_key, std::string api_username,
                   std::vector<std::string> categories, social::SocialOptions options = {});

  std::string name() const override { return "discourse"; }
  ChannelType channel_type() const override { return ChannelType::custom("discourse"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  // Posts into the topic whose id is `user.platform_id`.
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  // Posts into the topic `thread_id` names ("topic-42" or "42").
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  const std::string& base_url() const { return base_url_; }

  // One post object as a message, unless it is skipped (own, empty, outside the categories).
  static std::optional<ChannelMessage> parse_post(const nlohmann::json& post, const std::string& own_name,
                                                  const std::string& api_username,
                                                  const std::vector<std::string>& categories);

 private:
  boost::asio::awaitable<ChannelResult<>> create_post(std::uint64_t topic_id, std::string text);

  std::string base_url_;
  base::SecretText api_key_;
  std::string api_username_;
  std::vector<std::string> categories_;
  social::SocialOptions options_;
  base::HttpClient http_;
  ShutdownSignal shutdown_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_post_id_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace kestovan::channels::adapters
