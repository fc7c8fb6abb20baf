#pragma once
// Gotify: the server's message stream (a WebSocket whose URL carries the client token) is
// read as inbound messages; replies are published with the application token, in pieces of
// 65535 bytes. The adapter's own publications come back on the stream and are dropped there.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "adapters/gateway/gateway.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

struct GotifyStreamMessage {
  std::string message;
  std::string title;
  std::uint64_t id = 0;
  std::uint8_t priority = 0;
  std::uint64_t app_id = 0;
};

std::optional<GotifyStreamMessage> parse_gotify_message(std::string_view frame);

// What the adapter published, as the stream will show it again.
class GotifyOwnPosts {
 public:
  void record(std::uint64_t id, std::optional<std::uint64_t> app_id);
  bool is_own(const GotifyStreamMessage& m) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> ids_;
  std::optional<std::uint64_t> app_id_;
};

class GotifyAdapter : public ChannelAdapter {
 public:
  GotifyAdapter(std::string server_url, std::string app_token, std::string client_token);

  std::string name() const override { return "gotify"; }
  ChannelType channel_type() const override { return ChannelType::custom("gotify"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  std::string stream_url() const;

 private:
  std::string server_url_;
  base::SecretText app_token_;
  base::SecretText client_token_;
  base::HttpClient client_;
  gateway::Lifecycle life_;
  std::shared_ptr<GotifyOwnPosts> own_;
};

}  // namespace kestovan::channels
