#include "adapters/viber/viber_adapter.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string viber_string(const json& j, const char* key, std::string fallback = {}) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Viber's answers carry `status` 0 on success; anything else (absent, a string, 0.0) fails.
bool viber_ok(const json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("status");
  return it != answer.end() && it->is_number_integer() && it->get<std::int64_t>() == 0;
}

std::string viber_reason(const json& answer) { return viber_string(answer, "status_message", "unknown error"); }

asio::awaitable<WebhookResponse> viber_callback(std::shared_ptr<const base::SecretText> token,
                                                hooks::InboundQueue queue, std::chrono::milliseconds queue_wait,
                                                WebhookRequest request) {
  const std::string_view given = request.header("x-viber-content-signature").value_or("");
  const std::string expected = ViberAdapter::signature(token->value(), request.body);
  if (given.empty() || !hooks::printable_header(given) || !hooks::same_bytes(given, expected)) {
    log()->warn("Viber: invalid callback signature");
    co_return WebhookResponse{.status = 401, .body = {}};
  }
  json event = json::parse(request.body, nullptr, false);
  if (event.is_discarded() || base::json_too_deep(event))
    co_return WebhookResponse{.status = 400, .body = "Failed to parse the request body as JSON"};
  if (auto msg = parse_viber_event(event)) {
    if (co_await hooks::enqueue(queue, std::move(*msg), queue_wait) == hooks::Queued::Full)
      co_return hooks::busy_response();
  }
  co_return WebhookResponse{.status = 200, .body = {}};
}

}  // namespace

std::optional<ChannelMessage> parse_viber_event(const json& event) {
  if (viber_string(event, "event") != "message") return std::nullopt;
  auto m = event.find("message");
  if (m == event.end() || viber_string(*m, "type") != "text") return std::nullopt;
  const std::string text = viber_string(*m, "text");
  if (text.empty()) return std::nullopt;
  auto sender = event.find("sender");
  if (sender == event.end()) return std::nullopt;

  ChannelMessage msg;
  msg.channel = ChannelType::custom("viber");
  if (auto t = event.find("message_token");
      t != event.end() && t->is_number_integer() && (t->is_number_unsigned() || t->get<std::int64_t>() >= 0)) {
    msg.platform_message_id = t->dump();
  }
  const std::string id = viber_string(*sender, "id");
  msg.sender = ChannelUser{
      .platform_id = id, .display_name = viber_string(*sender, "name", "Unknown"), .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.metadata["sender_id"] = id;
  if (auto avatar = viber_string(*sender, "avatar"); !avatar.empty()) msg.metadata["sender_avatar"] = avatar;
  if (auto t = m->find("tracking_data"); t != m->end() && t->is_string()) msg.metadata["tracking_data"] = *t;
  return msg;
}

ViberAdapter::ViberAdapter(std::string auth_token, std::string webhook_url, std::uint16_t webhook_port,
                           hooks::HookOptions options)
    : token_(std::move(auth_token)),
      webhook_url_(std::move(webhook_url)),
      port_(webhook_port),
      api_base_(options.api_base.value_or(platform_endpoint("viber", "https://chatapi.viber.com"))),
      frame_("Viber", std::move(options)),
      client_(hooks::make_client(frame_.options())) {
  while (webhook_url_.ends_with('/')) webhook_url_.pop_back();
}

std::string ViberAdapter::signature(std::string_view auth_token, std::string_view body) {
  return hooks::hex_encode(hooks::hmac_sha256(auth_token, body));
}

asio::awaitable<base::HttpResult> ViberAdapter::call(const std::string& path, std::string body) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = api_base_ + path;
  if (!body.empty()) request.header("Content-Type", "application/json");
  request.body = std::move(body);
  request.header("X-Viber-Auth-Token", token_.value(), true);
  auto response = co_await client_.send(std::move(request));
  co_return response;
}

asio::awaitable<ChannelResult<>> ViberAdapter::register_webhook() {
  const json body = {
      {"url", webhook_url_},
      {"event_types", {"delivered", "seen", "failed", "subscribed", "unsubscribed", "conversation_started", "message"}},
      {"send_name", true},
      {"send_photo", true}};
  auto response = co_await call("/pa/set_webhook", body.dump());
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(hooks::api_error("Viber set_webhook failed", *response));
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) co_return std::unexpected(std::string("Viber set_webhook: the answer is not JSON"));
  if (!viber_ok(answer)) co_return std::unexpected("Viber set_webhook error: " + viber_reason(answer));
  log()->info("Viber webhook registered at {}", webhook_url_);
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<ChannelStream>> ViberAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto response = co_await call("/pa/get_account_info", "");
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(hooks::api_error("Viber authentication failed", *response));
  json info = json::parse(response->body, nullptr, false);
  if (info.is_discarded()) co_return std::unexpected(std::string("Viber account info: the answer is not JSON"));
  if (!viber_ok(info)) co_return std::unexpected("Viber API error: " + viber_reason(info));
  log()->info("Viber adapter authenticated as {}", viber_string(info, "name", "Viber Bot"));
  if (auto registered = co_await register_webhook(); !registered) co_return std::unexpected(registered.error());
  auto token = std::make_shared<const base::SecretText>(token_);
  const auto wait = frame_.options().queue_wait;
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [token, wait](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", "/viber/webhook",
                 [token, wait, q](WebhookRequest r) { return viber_callback(token, q, wait, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> ViberAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> ViberAdapter::api_send_message(const std::string& receiver, std::string_view text) {
  for (auto piece : split_message(text, kViberSplitLimit)) {
    const json body = {{"receiver", receiver},        {"min_api_version", 1}, {"sender", {{"name", sender_name_}}},
                       {"tracking_data", "kestovan"}, {"type", "text"},       {"text", piece}};
    auto response = co_await call("/pa/send_message", body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error("Viber send_message error", *response));
    json answer = json::parse(response->body, nullptr, false);
    if (answer.is_discarded()) co_return std::unexpected(std::string("Viber send_message: the answer is not JSON"));
    if (!viber_ok(answer)) log()->warn("Viber send_message API error: {}", viber_reason(answer));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> ViberAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* t = std::get_if<content::Text>(&content)) {
    auto done = co_await api_send_message(user.platform_id, t->text);
    co_return done;
  }
  if (const auto* image = std::get_if<content::Image>(&content)) {
    const json body = {{"receiver", user.platform_id},        {"min_api_version", 1},
                       {"sender", {{"name", sender_name_}}},  {"type", "picture"},
                       {"text", image->caption.value_or("")}, {"media", image->url}};
    auto response = co_await call("/pa/send_message", body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success())
      log()->warn("Viber image send error {} {}: {}", response->status, response->reason, response->body);
    co_return ChannelResult<>{};
  }
  auto done = co_await api_send_message(user.platform_id, "(Unsupported content type)");
  co_return done;
}

std::optional<BuiltAdapter> build_viber_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.viber;
  auto token = read(cfg.auth_token_env, "Viber");
  if (!token) return std::nullopt;
  return BuiltAdapter{std::make_shared<ViberAdapter>(std::move(*token), cfg.webhook_url, cfg.webhook_port),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
