#pragma once
// One Reddit account over the OAuth2 API: new comments of the watched subreddits come in by
// polling, and each reply is one comment under the comment it answers.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/common/runtime.hpp"
#include "adapters/common/social.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

inline constexpr std::string_view kRedditAuthHost = "https://www.reddit.com";
inline constexpr std::string_view kRedditApiHost = "https://oauth.reddit.com";
inline constexpr std::string_view kRedditUnsupported = "(Unsupported content type — Reddit only supports text replies)";

// The access token and when it stops being used; shared by the task and the replies, never
// locked across a request.
struct RedditTokenCache {
  std::mutex mu;
  std::optional<std::pair<base::SecretText, std::chrono::steady_clock::time_point>> token;
};

// Ids of comments already handed on, oldest first; cut by half once past its size.
class RedditSeen {
 public:
  bool contains(const std::string& id) const;
  void add(std::string id);

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
  std::deque<std::string> order_;
};

class RedditAdapter : public ChannelAdapter {
 public:
  RedditAdapter(std::string client_id, std::string client_secret, std::string username, std::string password,
                std::vector<std::string> subreddits, social::SocialOptions options = {});

  std::string name() const override { return "reddit"; }
  ChannelType channel_type() const override { return ChannelType::custom("reddit"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  // One comment answering the thing `user.platform_id` names (the fullname of a comment).
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // A listing element that is another account's comment with a body; nothing otherwise.
  static std::optional<ChannelMessage> parse_comment(const nlohmann::json& element, const std::string& own_name);

 private:
  boost::asio::awaitable<ChannelResult<base::SecretText>> get_token();

  std::string client_id_;
  base::SecretText client_secret_;
  std::string username_;
  base::SecretText password_;
  std::vector<std::string> subreddits_;
  social::SocialOptions options_;
  std::string auth_base_;
  std::string api_base_;
  base::HttpClient http_;
  ShutdownSignal shutdown_;
  std::shared_ptr<RedditTokenCache> tokens_ = std::make_shared<RedditTokenCache>();
  std::shared_ptr<RedditSeen> seen_ = std::make_shared<RedditSeen>();
};

}  // namespace kestovan::channels::adapters
