#include "adapters/whatsapp/whatsapp_adapter.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

json coordinate(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::string web_text(const ChannelContent& content) {
  if (const auto* t = std::get_if<content::Text>(&content)) return t->text;
  if (const auto* i = std::get_if<content::Image>(&content))
    return i->caption.value_or("(Image \u2014 not supported in Web mode)");
  if (const auto* f = std::get_if<content::File>(&content))
    return fmt::format("(File: {} \u2014 not supported in Web mode)", f->filename);
  return "(Unsupported content type in Web mode)";
}

asio::awaitable<void> wait_for_stop(base::WatchReceiver<bool> shutdown) {
  (void)co_await shutdown.changed();
  log()->info("WhatsApp adapter stopped");
}

}  // namespace

WhatsAppAdapter::WhatsAppAdapter(std::string phone_number_id, std::string access_token, std::string verify_token,
                                 std::uint16_t webhook_port, std::vector<std::string> allowed_users,
                                 hooks::HookOptions options)
    : phone_number_id_(std::move(phone_number_id)),
      access_token_(std::move(access_token)),
      verify_token_(std::move(verify_token)),
      webhook_port_(webhook_port),
      allowed_users_(std::move(allowed_users)),
      api_base_(options.api_base.value_or(platform_endpoint("whatsapp", "https://graph.facebook.com"))),
      frame_("WhatsApp", std::move(options)),
      client_(hooks::make_client(frame_.options())) {}

WhatsAppAdapter& WhatsAppAdapter::with_gateway(std::optional<std::string> gateway_url,
                                               std::optional<std::string> gateway_token) {
  if (gateway_url && !gateway_url->empty()) gateway_url_ = std::move(gateway_url);
  if (gateway_token) gateway_token_.emplace(std::move(*gateway_token));
  return *this;
}

std::optional<std::string> WhatsAppAdapter::gateway() const {
  if (gateway_url_) return gateway_url_;
  if (!access_token_.empty()) return std::nullopt;
  auto published = types::process_env(gateway_env_);
  if (published && !published->empty()) return published;
  return std::nullopt;
}

asio::awaitable<ChannelResult<ChannelStream>> WhatsAppAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  // Nothing inbound passes through this adapter: the stream has no sender and ends at once.
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  tx.reset();
  if (auto gw = gateway()) {
    log()->info("WhatsApp adapter sending through the Web gateway at {}; inbound chats reach agents through it", *gw);
  } else if (access_token_.empty()) {
    log()->info("WhatsApp adapter waiting for the Web gateway; inbound chats reach agents through it");
  } else {
    log()->info("WhatsApp adapter in Cloud API mode sends only; it does not receive messages");
  }
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  asio::co_spawn(ex, wait_for_stop(frame_.shutdown()), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> WhatsAppAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<base::HttpResult> WhatsAppAdapter::cloud_post(std::string body) {
  auto request =
      base::HttpRequest::post_json(fmt::format("{}/v21.0/{}/messages", api_base_, phone_number_id_), std::move(body));
  request.header("Authorization", "Bearer " + access_token_.value(), true);
  auto response = co_await client_.send(std::move(request));
  co_return response;
}

asio::awaitable<ChannelResult<>> WhatsAppAdapter::api_send_message(const std::string& to, std::string_view text) {
  for (auto piece : split_message(text, kWhatsAppSplitLimit)) {
    const json body = {{"messaging_product", "whatsapp"}, {"to", to}, {"type", "text"}, {"text", {{"body", piece}}}};
    auto response = co_await cloud_post(body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) {
      auto error = hooks::api_error("WhatsApp API error", *response);
      log()->error("{}", error);
      co_return std::unexpected(std::move(error));
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> WhatsAppAdapter::gateway_send_message(std::string_view gateway, const std::string& to,
                                                                       std::string_view text) {
  while (gateway.ends_with('/')) gateway.remove_suffix(1);
  auto request =
      base::HttpRequest::post_json(fmt::format("{}/message/send", gateway), json{{"to", to}, {"text", text}}.dump());
  std::optional<std::string> token;
  if (gateway_token_) {
    token = gateway_token_->value();
  } else {
    token = types::process_env("WHATSAPP_GATEWAY_TOKEN");
  }
  if (token && !token->empty()) request.header("Authorization", "Bearer " + *token, true);
  base::SecretText wiped(token.value_or(""));
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) {
    auto error = hooks::api_error("WhatsApp gateway error", *response);
    log()->error("{}", error);
    co_return std::unexpected(std::move(error));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> WhatsAppAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto gw = gateway()) {
    const std::string text = web_text(content);
    for (auto piece : split_message(text, kWhatsAppSplitLimit)) {
      auto done = co_await gateway_send_message(*gw, user.platform_id, piece);
      if (!done) co_return done;
    }
    co_return ChannelResult<>{};
  }
  if (const auto* t = std::get_if<content::Text>(&content)) {
    auto done = co_await api_send_message(user.platform_id, t->text);
    co_return done;
  }
  json body = {{"messaging_product", "whatsapp"}, {"to", user.platform_id}};
  if (const auto* i = std::get_if<content::Image>(&content)) {
    body["type"] = "image";
    body["image"] = {{"link", i->url}, {"caption", i->caption.value_or("")}};
  } else if (const auto* f = std::get_if<content::File>(&content)) {
    body["type"] = "document";
    body["document"] = {{"link", f->url}, {"filename", f->filename}};
  } else if (const auto* l = std::get_if<content::Location>(&content)) {
    body["type"] = "location";
    body["location"] = {{"latitude", coordinate(l->lat)}, {"longitude", coordinate(l->lon)}};
  } else {
    auto done = co_await api_send_message(user.platform_id, "(Unsupported content type)");
    co_return done;
  }
  auto response = co_await cloud_post(body.dump());
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(hooks::api_error("WhatsApp API error", *response));
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_whatsapp_adapter(const types::ChannelsConfig& channels, const TokenReader&) {
  const auto& cfg = *channels.whatsapp;
  // Either credential is optional on its own: the gateway alone is Web mode.
  const std::string token = types::process_env(cfg.access_token_env).value_or("");
  const std::string verify = types::process_env(cfg.verify_token_env).value_or("");
  const std::string gateway = types::process_env(cfg.gateway_url_env).value_or("");
  auto adapter =
      std::make_shared<WhatsAppAdapter>(cfg.phone_number_id, token, verify, cfg.webhook_port, cfg.allowed_users);
  adapter->with_gateway(gateway);
  adapter->set_gateway_env(cfg.gateway_url_env);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
