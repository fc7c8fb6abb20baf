#pragma once
// One Bluesky account over XRPC: mentions of it and replies to it come in by polling its
// notifications, and each reply is published as posts of the account.

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "adapters/common/runtime.hpp"
#include "adapters/common/social.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

inline constexpr std::string_view kBlueskyPublicService = "https://bsky.social";

struct BlueskySession {
  base::SecretText access_jwt;
  base::SecretText refresh_jwt;
  std::string did;
  std::chrono::steady_clock::time_point created_at;
};

// The one session the polling task and the posting path share; never locked across a request.
struct BlueskySessionSlot {
  std::mutex mu;
  std::optional<BlueskySession> session;

  std::optional<BlueskySession> get() {
    std::lock_guard lock(mu);
    return session;
  }
  void put(std::optional<BlueskySession> s) {
    std::lock_guard lock(mu);
    session = std::move(s);
  }
};

class BlueskyAdapter : public ChannelAdapter {
 public:
  // An empty service URL means the public service.
  BlueskyAdapter(std::string identifier, std::string app_password,
                 std::string service_url = std::string(kBlueskyPublicService), social::SocialOptions options = {});

  std::string name() const override { return "bluesky"; }
  ChannelType channel_type() const override { return ChannelType::custom("bluesky"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  // Public posts of the account, one per 300-byte piece; the recipient is not used.
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  const std::string& service_url() const { return service_url_; }

  // A mention or reply by another account with text; nothing for anything else.
  static std::optional<ChannelMessage> parse_notification(const nlohmann::json& n, const std::string& own_did);

  // A session that logs in anew after this long is refreshed before posting.
  static constexpr auto kSessionAge = std::chrono::seconds(5100);

 private:
  boost::asio::awaitable<ChannelResult<BlueskySession>> create_session() const;
  boost::asio::awaitable<ChannelResult<BlueskySession>> refresh_session(const base::SecretText& refresh_jwt) const;
  // A fresh enough session for posting: the stored one, a refreshed one or a new login.
  boost::asio::awaitable<ChannelResult<BlueskySession>> posting_session();

  std::string identifier_;
  base::SecretText app_password_;
  std::string service_url_;
  social::SocialOptions options_;
  base::HttpClient http_;
  ShutdownSignal shutdown_;
  std::shared_ptr<BlueskySessionSlot> slot_ = std::make_shared<BlueskySessionSlot>();
};

}  // namespace kestovan::channels::adapters
