#include "adapters/messenger/messenger_adapter.hpp"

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

std::string fb_string(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<ChannelMessage> messenger_message(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto m = event.find("message");
  if (m == event.end() || !m->is_object()) return std::nullopt;
  if (auto echo = m->find("is_echo"); echo != m->end() && echo->is_boolean() && echo->get<bool>()) return std::nullopt;
  const std::string text = fb_string(*m, "text");
  if (text.empty()) return std::nullopt;
  const std::string sender = event.contains("sender") ? fb_string(event["sender"], "id") : std::string();
  const std::string recipient = event.contains("recipient") ? fb_string(event["recipient"], "id") : std::string();

  ChannelMessage msg;
  msg.channel = ChannelType::custom("messenger");
  msg.platform_message_id = fb_string(*m, "mid");
  msg.sender = ChannelUser{.platform_id = sender, .display_name = "", .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.metadata["sender_id"] = sender;
  msg.metadata["recipient_id"] = recipient;
  std::uint64_t stamp = 0;
  if (auto t = event.find("timestamp"); t != event.end() && t->is_number_integer()) {
    if (t->is_number_unsigned() || t->get<std::int64_t>() >= 0) stamp = t->get<std::uint64_t>();
  }
  msg.metadata["timestamp"] = stamp;
  if (auto q = m->find("quick_reply"); q != m->end() && q->is_object()) {
    if (auto p = q->find("payload"); p != q->end() && p->is_string()) msg.metadata["quick_reply_payload"] = *p;
  }
  if (auto nlp = m->find("nlp"); nlp != m->end() && nlp->is_object()) {
    if (auto e = nlp->find("entities"); e != nlp->end()) msg.metadata["nlp_entities"] = *e;
  }
  return msg;
}

WebhookResponse verify_subscription(const base::SecretText& verify_token, const WebhookRequest& request) {
  auto pairs = hooks::query_pairs(request.target);
  if (!pairs) return WebhookResponse{.status = 400, .body = "Invalid query string"};
  const std::string mode = hooks::query_value(*pairs, "hub.mode").value_or("");
  const std::string token = hooks::query_value(*pairs, "hub.verify_token").value_or("");
  // Without a configured token nobody can prove they are the platform.
  if (mode == "subscribe" && !verify_token.empty() && hooks::same_bytes(token, verify_token.value())) {
    log()->info("Messenger webhook verified");
    return WebhookResponse{.status = 200, .body = hooks::query_value(*pairs, "hub.challenge").value_or("")};
  }
  log()->warn("Messenger webhook verification failed");
  return WebhookResponse{.status = 403, .body = {}};
}

asio::awaitable<WebhookResponse> messenger_events(hooks::InboundQueue queue, std::chrono::milliseconds wait,
                                                  WebhookRequest request) {
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || base::json_too_deep(body))
    co_return WebhookResponse{.status = 400, .body = "Failed to parse the request body as JSON"};
  for (auto& msg : messenger_messages(body)) {
    if (co_await hooks::enqueue(queue, std::move(msg), wait) == hooks::Queued::Full) co_return hooks::busy_response();
  }
  co_return WebhookResponse{.status = 200, .body = {}};
}

}  // namespace

std::vector<ChannelMessage> messenger_messages(const json& body) {
  std::vector<ChannelMessage> out;
  if (fb_string(body, "object") != "page") return out;
  auto entries = body.find("entry");
  if (entries == body.end() || !entries->is_array()) return out;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto events = entry.find("messaging");
    if (events == entry.end() || !events->is_array()) continue;
    for (const auto& event : *events) {
      if (auto msg = messenger_message(event)) out.push_back(std::move(*msg));
    }
  }
  return out;
}

MessengerAdapter::MessengerAdapter(std::string page_token, std::string verify_token, std::uint16_t webhook_port,
                                   hooks::HookOptions options)
    : page_token_(std::move(page_token)),
      verify_token_(std::move(verify_token)),
      port_(webhook_port),
      api_base_(options.api_base.value_or(platform_endpoint("messenger", "https://graph.facebook.com"))),
      frame_("Messenger", std::move(options), "127.0.0.1"),
      client_(hooks::make_client(frame_.options())) {}

asio::awaitable<ChannelResult<std::string>> MessengerAdapter::validate() {
  auto request = base::HttpRequest::get(api_base_ + "/v18.0/me?access_token=" + hooks::url_encode(page_token_.value()));
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success())
    co_return std::unexpected(hooks::api_error("Messenger authentication failed", *response));
  json info = json::parse(response->body, nullptr, false);
  if (info.is_discarded()) co_return std::unexpected(std::string("Messenger page info: the answer is not JSON"));
  std::string page = fb_string(info, "name");
  if (!info.is_object() || !info.contains("name") || !info["name"].is_string()) page = "Messenger Bot";
  co_return page;
}

asio::awaitable<ChannelResult<ChannelStream>> MessengerAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto page = co_await validate();
  if (!page) co_return std::unexpected(page.error());
  log()->info("Messenger adapter authenticated as {}", *page);
  if (verify_token_.empty())
    log()->warn("Messenger: no verify token configured; the platform's subscription check will be refused");
  log()->info(
      "Messenger: events are not signed with anything this adapter holds, so its listener binds {}; "
      "point the platform at a local HTTPS proxy in front of it",
      frame_.bind_address());
  auto verify = std::make_shared<const base::SecretText>(verify_token_);
  const auto wait = frame_.options().queue_wait;
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [verify, wait](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("GET", "/webhook", [verify](WebhookRequest r) -> asio::awaitable<WebhookResponse> {
      co_return verify_subscription(*verify, r);
    });
    server.route("POST", "/webhook", [wait, q](WebhookRequest r) { return messenger_events(q, wait, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> MessengerAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<base::HttpResult> MessengerAdapter::post_message(std::string body) {
  auto request = base::HttpRequest::post_json(
      api_base_ + "/v18.0/me/messages?access_token=" + hooks::url_encode(page_token_.value()), std::move(body));
  auto response = co_await client_.send(std::move(request));
  co_return response;
}

asio::awaitable<ChannelResult<>> MessengerAdapter::api_send_message(const std::string& to, std::string_view text) {
  for (auto piece : split_message(text, kMessengerSplitLimit)) {
    const json body = {{"recipient", {{"id", to}}}, {"message", {{"text", piece}}}, {"messaging_type", "RESPONSE"}};
    auto response = co_await post_message(body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error("Messenger Send API error", *response));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<void> MessengerAdapter::api_send_action(const std::string& to, const std::string& action) {
  const json body = {{"recipient", {{"id", to}}}, {"sender_action", action}};
  (void)co_await post_message(body.dump());
}

asio::awaitable<ChannelResult<>> MessengerAdapter::send_typing(const ChannelUser& user) {
  co_await api_send_action(user.platform_id, "typing_on");
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> MessengerAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* t = std::get_if<content::Text>(&content)) {
    auto done = co_await api_send_message(user.platform_id, t->text);
    co_return done;
  }
  if (const auto* image = std::get_if<content::Image>(&content)) {
    const json body = {
        {"recipient", {{"id", user.platform_id}}},
        {"message", {{"attachment", {{"type", "image"}, {"payload", {{"url", image->url}, {"is_reusable", true}}}}}}},
        {"messaging_type", "RESPONSE"}};
    auto response = co_await post_message(body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    std::optional<std::string> refused;
    if (!response->is_success()) {
      log()->warn("Messenger image send error {} {}: {}", response->status, response->reason, response->body);
      refused = hooks::api_error("Messenger image send error", *response);
    }
    // The caption still goes out, but a refused image fails the send.
    if (image->caption && !image->caption->empty()) {
      auto done = co_await api_send_message(user.platform_id, *image->caption);
      if (!done) co_return done;
    }
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return ChannelResult<>{};
  }
  auto done = co_await api_send_message(user.platform_id, "(Unsupported content type)");
  co_return done;
}

std::optional<BuiltAdapter> build_messenger_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.messenger;
  auto page = read(cfg.page_token_env, "Messenger");
  if (!page) return std::nullopt;
  auto verify = read(cfg.verify_token_env, "Messenger");
  if (!verify) return std::nullopt;
  return BuiltAdapter{std::make_shared<MessengerAdapter>(std::move(*page), std::move(*verify), cfg.webhook_port),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
