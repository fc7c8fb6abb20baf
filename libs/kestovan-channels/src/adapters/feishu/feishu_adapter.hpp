#pragma once
// Feishu and its international edition Lark: one open-platform API, two hosts. The app
// trades its id and secret for a tenant token and sends replies as text messages; events
// arrive either as callbacks on the adapter's own listener (webhook mode) or over a long
// connection that the adapter opens itself (websocket mode).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/feishu/feishu_events.hpp"
#include "adapters/feishu/feishu_frame.hpp"
#include "adapters/webhook_frame/frame.hpp"
#include "adapters/webhook_frame/token_cache.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kFeishuSplitLimit = 4000;

enum class FeishuRegion { Feishu, Lark };
FeishuRegion parse_feishu_region(std::string_view name);

enum class FeishuMode { Webhook, Websocket };

struct FeishuWebhookSettings {
  std::optional<std::string> path;  // "/feishu/webhook" when unset
  std::optional<std::string> verification_token;
  std::optional<std::string> encrypt_key;
};

class FeishuAdapter : public ChannelAdapter, public std::enable_shared_from_this<FeishuAdapter> {
 public:
  FeishuAdapter(std::string app_id, std::string app_secret, std::uint16_t webhook_port,
                hooks::HookOptions options = {}, hooks::TokenCache::Clock clock = {},
                FeishuRegion region = FeishuRegion::Feishu);
  static std::shared_ptr<FeishuAdapter> with_config(std::string app_id, std::string app_secret,
                                                    std::uint16_t webhook_port, FeishuRegion region,
                                                    FeishuWebhookSettings webhook, std::vector<std::string> bot_names,
                                                    hooks::HookOptions options = {},
                                                    hooks::TokenCache::Clock clock = {});
  static std::shared_ptr<FeishuAdapter> new_websocket(std::string app_id, std::string app_secret,
                                                      FeishuRegion region = FeishuRegion::Feishu,
                                                      std::vector<std::string> bot_names = {},
                                                      hooks::HookOptions options = {});

  std::string name() const override { return region_ == FeishuRegion::Lark ? "lark" : "feishu"; }
  ChannelType channel_type() const override { return ChannelType::custom(name()); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  std::string label() const { return region_ == FeishuRegion::Lark ? "Lark" : "Feishu"; }
  FeishuMode mode() const { return mode_; }
  const std::string& api_base() const { return api_base_; }
  boost::asio::awaitable<ChannelResult<std::string>> get_token();
  boost::asio::awaitable<ChannelResult<std::string>> validate();
  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& receive_id,
                                                           const std::string& receive_id_type, std::string_view text);
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

  // Back-off waits of the long connection; tests shorten them.
  std::chrono::milliseconds reconnect_initial{1000};

 private:
  boost::asio::awaitable<ChannelResult<hooks::FetchedToken>> fetch_token();
  boost::asio::awaitable<void> websocket_loop(hooks::InboundQueue queue);
  boost::asio::awaitable<ChannelResult<>> run_websocket_inner(hooks::InboundQueue& queue);
  boost::asio::awaitable<ChannelResult<feishu::WsEndpoint>> get_websocket_endpoint();

  std::string app_id_;
  base::SecretText app_secret_;
  std::uint16_t port_;
  FeishuRegion region_ = FeishuRegion::Feishu;
  std::string path_ = "/feishu/webhook";
  std::optional<base::SecretText> verification_token_;
  std::optional<base::SecretText> encrypt_key_;
  std::vector<std::string> bot_names_;
  FeishuMode mode_ = FeishuMode::Webhook;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
  hooks::TokenCache tokens_;
  std::shared_ptr<feishu::DedupCache> message_dedup_ = std::make_shared<feishu::DedupCache>(1000);
  std::shared_ptr<feishu::DedupCache> event_dedup_ = std::make_shared<feishu::DedupCache>(1000);
};

}  // namespace kestovan::channels
