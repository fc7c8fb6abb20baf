#pragma once
// The chat adapter for any outside system that speaks HTTP and JSON: it posts signed JSON
// messages to POST /webhook on this adapter's port and receives the replies as signed JSON
// posts at its callback URL. Both directions carry "sha256=" and the lower-case hex
// HMAC-SHA256 of the exact body under the shared secret, in X-Webhook-Signature.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/base/watch.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kWebhookChunkLimit = 65535;

struct WebhookAdapterOptions {
  std::string bind_address = "0.0.0.0";  // requests are checked before anything is read from them
  std::size_t body_limit = 2 * 1024 * 1024;
  std::chrono::milliseconds callback_timeout{30'000};
  std::chrono::milliseconds chunk_pause{100};
};

class WebhookAdapter : public ChannelAdapter {
 public:
  // Refuses an empty secret: an unsigned webhook would let anybody drive agents.
  static std::expected<std::shared_ptr<WebhookAdapter>, std::string> create(std::string secret,
                                                                            std::uint16_t listen_port,
                                                                            std::optional<std::string> callback_url,
                                                                            WebhookAdapterOptions options = {});

  static std::string compute_signature(std::string_view secret, std::string_view body);

  std::string name() const override { return "webhook"; }
  ChannelType channel_type() const override { return ChannelType::custom("webhook"); }
  // Returns the stream at once; the listener binds in the background (a bind failure is
  // logged and ends the stream).
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // The port the listener bound once it has (useful with port 0); nothing when it failed.
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const;

  struct Shared;  // what the listener's handler shares with the adapter

 private:
  WebhookAdapter(std::string secret, std::uint16_t listen_port, std::optional<std::string> callback_url,
                 WebhookAdapterOptions options, base::HttpClient client);

  std::shared_ptr<Shared> shared_;
  std::uint16_t listen_port_;
  std::optional<std::string> callback_url_;
  WebhookAdapterOptions options_;
  base::HttpClient client_;
  base::WatchSender<bool> shutdown_tx_;
  base::WatchReceiver<bool> shutdown_rx_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

// The content a webhook message text becomes: a command for a text starting with "/"
// (every leading slash dropped, split at the first space), else the text.
ChannelContent webhook_content(const std::string& message);

}  // namespace kestovan::channels
