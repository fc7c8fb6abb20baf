#pragma once
// Slack in Socket Mode: envelopes arrive over a WebSocket whose address the Web API hands out
// per connection; each one is acknowledged before its event is looked at. Mentions mark a
// thread as followed, so later messages in it count as addressed to the bot until the thread
// has been quiet for its time to live. Replies go through chat.postMessage in 3000-byte pieces.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kSlackApiBase = "https://slack.com/api";

// Threads the bot was mentioned in, by root timestamp, with the time of their last activity.
class SlackThreads {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SlackThreads(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  void touch(const std::string& root);
  // Refreshes and answers true when the thread is followed.
  bool follow_up(const std::string& root);
  // Drops every thread quiet for `ttl` or longer.
  void sweep(std::chrono::seconds ttl);
  bool contains(const std::string& root) const;

 private:
  Clock now_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

struct SlackState {
  mutable std::mutex mutex;
  std::optional<std::string> bot_user_id;
  SlackThreads threads;

  explicit SlackState(SlackThreads::Clock now) : threads(std::move(now)) {}
  std::optional<std::string> bot() const {
    std::lock_guard lock(mutex);
    return bot_user_id;
  }
};

// An Events API event as an inbound message; nothing for events that are not for the bot.
std::optional<ChannelMessage> parse_slack_event(const nlohmann::json& event, SlackState& state,
                                                const std::vector<std::string>& allowed_channels,
                                                bool auto_thread_reply);

struct SlackOptions {
  std::vector<std::string> allowed_channels;
  bool auto_thread_reply = true;
  std::uint64_t thread_ttl_hours = 24;
  bool unfurl_links = true;
  std::string api_base = std::string(kSlackApiBase);
  SlackThreads::Clock clock = [] { return std::chrono::steady_clock::now(); };
  std::chrono::seconds sweep_period{300};
};

class SlackAdapter : public ChannelAdapter {
 public:
  SlackAdapter(std::string app_token, std::string bot_token, SlackOptions options);

  std::string name() const override { return "slack"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Slack; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread_id) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  const SlackState& state() const { return *state_; }

 private:
  boost::asio::awaitable<ChannelResult<>> post(const std::string& channel, const std::string& text,
                                               const std::string* thread);

  base::SecretText app_token_;
  base::SecretText bot_token_;
  SlackOptions options_;
  base::HttpClient client_;
  gateway::Lifecycle life_;
  std::shared_ptr<SlackState> state_;
};

}  // namespace kestovan::channels
