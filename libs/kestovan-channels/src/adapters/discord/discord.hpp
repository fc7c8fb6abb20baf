#pragma once
// Discord: a bot's gateway session (HELLO, IDENTIFY or RESUME, heartbeats answered by ACKs)
// delivers the messages of allowed guilds and users; replies go out over the REST API in
// pieces of 2000 bytes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kDiscordApiBase = "https://discord.com/api/v10";

// What the adapter learns from READY and keeps across connections and tasks.
struct DiscordSession {
  mutable std::mutex mutex;
  std::optional<std::string> bot_user_id;
  std::optional<std::string> session_id;
  std::optional<std::string> resume_gateway_url;

  std::optional<std::string> get(std::optional<std::string> DiscordSession::* slot) const {
    std::lock_guard lock(mutex);
    return this->*slot;
  }
  void set(std::optional<std::string> DiscordSession::* slot, std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    this->*slot = std::move(value);
  }
};

struct DiscordFilter {
  std::vector<std::string> allowed_guilds;  // empty: every guild
  std::vector<std::string> allowed_users;   // empty: every user
  bool ignore_bots = true;
};

// One MESSAGE_CREATE's data as an inbound message; nothing when it is to be dropped (the
// bot's own, another bot's, an unlisted user's or guild's, an empty content).
std::optional<ChannelMessage> parse_discord_message(const nlohmann::json& d, const std::optional<std::string>& bot_id,
                                                    const DiscordFilter& filter);

class DiscordAdapter : public ChannelAdapter {
 public:
  DiscordAdapter(std::string bot_token, DiscordFilter filter, std::uint64_t intents,
                 std::string api_base = std::string(kDiscordApiBase));

  std::string name() const override { return "discord"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Discord; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  const DiscordSession& session() const { return *session_; }

 private:
  base::SecretText bot_token_;
  DiscordFilter filter_;
  std::uint64_t intents_;
  std::string api_base_;
  base::HttpClient client_;
  gateway::Lifecycle life_;
  std::shared_ptr<DiscordSession> session_;
};

}  // namespace kestovan::channels
