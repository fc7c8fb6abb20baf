// Where a cron job's output goes: nowhere, a named chat channel, the agent's last channel, or
// one webhook POST. One attempt; a failure fails the job.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/kernel/cron_runner.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "webhook_target.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
namespace web = runtime::web;
using Delivery = types::CronDeliveryAlternatives;
using Delivered = std::expected<void, std::string>;

namespace {

constexpr auto kWebhookLimit = std::chrono::seconds(30);

asio::awaitable<std::expected<std::string, std::string>> send_to_channel(DuskwellKernel& k, std::string channel,
                                                                         std::string to, std::string text) {
  auto handle = k.kernel_handle();
  if (!handle) co_return std::unexpected(std::string("kernel handle unavailable"));
  co_return co_await handle->send_channel_message(std::move(channel), std::move(to), std::move(text), std::nullopt);
}

std::string string_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<Delivered> deliver_webhook(DuskwellKernel& k, const types::AgentId& agent, std::string response,
                                           const std::string& url) {
  auto log = kernel_log();
  log->debug("Cron: delivering via webhook url={}", webhook_url_for_log(url));
  base::HttpClientOptions options;
  options.request_timeout = kWebhookLimit;
  options.connect_timeout = kWebhookLimit;
  options.follow_redirects = false;
  auto client = base::HttpClient::create(std::move(options));
  if (!client) co_return std::unexpected(fmt::format("webhook client init failed: {}", client.error().message));
  base::HttpRequest request =
      base::HttpRequest::post_json(url, cron_webhook_body(agent, response, base::Timestamp::now()));
  // Checked against the allow-list and pinned to the vetted address; a redirect comes back as
  // the answer it is, since following it would lead past that check.
  web::GuardOptions guard{.allowed_hosts = k.config().web.fetch.ssrf_allowed_hosts, .max_redirects = 0};
  auto sent = co_await web::guarded_send(*client, std::move(request), guard);
  if (!sent) {
    log->warn("Cron webhook delivery failed error={}", sent.error().message);
    co_return std::unexpected(fmt::format("webhook delivery failed: {}", sent.error().message));
  }
  log->debug("Cron webhook delivered status={}", sent->status);
  // A refusing endpoint did not take the output: the job failed, not delivered.
  if (!sent->is_success()) co_return std::unexpected(fmt::format("webhook delivery failed: HTTP {}", sent->status));
  co_return Delivered();
}

}  // namespace

std::string cron_webhook_body(const types::AgentId& agent, std::string_view response, base::Timestamp now) {
  std::string stamp = now.to_rfc3339();
  if (!stamp.empty() && stamp.back() == 'Z') stamp.replace(stamp.size() - 1, 1, "+00:00");
  nlohmann::ordered_json body;
  body["agent_id"] = agent.to_string();
  body["response"] = std::string(response);
  body["timestamp"] = stamp;
  return base::compact_json(body);
}

asio::awaitable<Delivered> cron_deliver_response(DuskwellKernel& k, types::AgentId agent, std::string response,
                                                 types::CronDelivery delivery) {
  if (response.empty()) co_return Delivered();
  auto log = kernel_log();
  const auto& d = delivery.value;
  if (const auto* c = std::get_if<Delivery::Channel>(&d)) {
    log->debug("Cron: delivering to channel channel={} to={}", c->channel, c->to);
    (void)k.memory()->structured().set(agent, std::string(kLastChannelKey),
                                       nlohmann::json{{"channel", c->channel}, {"recipient", c->to}});
    std::string channel = c->channel;
    std::string to = c->to;
    auto sent = co_await send_to_channel(k, std::move(channel), std::move(to), std::move(response));
    if (!sent) {
      log->warn("Cron channel delivery failed channel={} to={} error={}", c->channel, c->to, sent.error());
      co_return std::unexpected(fmt::format("channel delivery failed: {}", sent.error()));
    }
    log->info("Cron: delivered to channel channel={} to={}", c->channel, c->to);
    co_return Delivered();
  }
  if (std::holds_alternative<Delivery::LastChannel>(d)) {
    auto stored = k.memory()->structured().get(agent, std::string(kLastChannelKey));
    if (!stored || !*stored) {
      log->debug("Cron: no last channel found for agent {}", agent);
      co_return Delivered();
    }
    const std::string channel = string_member(**stored, "channel");
    const std::string recipient = string_member(**stored, "recipient");
    if (channel.empty() || recipient.empty()) co_return Delivered();
    std::string channel_name = channel;
    std::string to = recipient;
    auto sent = co_await send_to_channel(k, std::move(channel_name), std::move(to), std::move(response));
    if (!sent) {
      log->warn("Cron last-channel delivery failed channel={} recipient={} error={}", channel, recipient, sent.error());
      co_return std::unexpected(fmt::format("last-channel delivery failed: {}", sent.error()));
    }
    log->info("Cron: delivered to last channel channel={} recipient={}", channel, recipient);
    co_return Delivered();
  }
  if (const auto* w = std::get_if<Delivery::Webhook>(&d)) {
    const std::string url = w->url;
    co_return co_await deliver_webhook(k, agent, std::move(response), url);
  }
  co_return Delivered();
}

}  // namespace kestovan::kernel
