// The generic signed webhook's row of the adapter table.

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/channels/webhook/webhook_adapter.hpp"

namespace kestovan::channels {

std::optional<BuiltAdapter> build_webhook_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.webhook;
  auto secret = read(cfg.secret_env, "Webhook");
  if (!secret) return std::nullopt;
  auto adapter = WebhookAdapter::create(std::move(*secret), cfg.listen_port, cfg.callback_url);
  if (!adapter) {
    log()->warn("Webhook channel: {}", adapter.error());
    return std::nullopt;
  }
  return BuiltAdapter{std::move(*adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
