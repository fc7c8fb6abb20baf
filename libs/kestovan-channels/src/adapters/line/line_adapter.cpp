#include "adapters/line/line_adapter.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string line_string(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<ChannelMessage> line_message(const json& event) {
  if (!event.is_object() || line_string(event, "type") != "message") return std::nullopt;
  auto m = event.find("message");
  if (m == event.end() || !m->is_object() || line_string(*m, "type") != "text") return std::nullopt;
  const std::string text = line_string(*m, "text");
  if (text.empty()) return std::nullopt;
  auto src = event.find("source");
  if (src == event.end()) return std::nullopt;

  std::string source_type = "user";
  if (src->is_object()) {
    if (auto t = src->find("type"); t != src->end() && t->is_string()) source_type = t->get<std::string>();
  }
  const std::string user_id = line_string(*src, "userId");
  std::string target;
  bool group = false;
  if (source_type == "group") {
    target = line_string(*src, "groupId");
    group = true;
  } else if (source_type == "room") {
    target = line_string(*src, "roomId");
    group = true;
  } else {
    target = user_id;
  }

  ChannelMessage msg;
  msg.channel = ChannelType::custom("line");
  msg.platform_message_id = line_string(*m, "id");
  msg.sender = ChannelUser{.platform_id = target, .display_name = user_id, .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.is_group = group;
  msg.metadata["user_id"] = user_id;
  msg.metadata["reply_to"] = target;
  if (const std::string token = line_string(event, "replyToken"); !token.empty()) msg.metadata["reply_token"] = token;
  msg.metadata["source_type"] = source_type;
  // In a group or room the reply target is the conversation; the author is named apart.
  if (group) msg.metadata[std::string(kMetaSenderUserId)] = user_id;
  return msg;
}

asio::awaitable<WebhookResponse> line_callback(std::shared_ptr<const base::SecretText> secret,
                                               hooks::InboundQueue queue, std::chrono::milliseconds queue_wait,
                                               WebhookRequest request) {
  const std::string_view signature = request.header("x-line-signature").value_or("");
  // Nothing of the body is looked at before the signature over its raw bytes holds.
  if (signature.empty() || !hooks::printable_header(signature) ||
      !LineAdapter::verify_signature(secret->value(), request.body, signature)) {
    log()->warn("LINE: invalid webhook signature");
    co_return WebhookResponse{.status = 401, .body = {}};
  }
  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception& e) {
    log()->warn("LINE: failed to parse webhook body as JSON: {}", e.what());
    co_return WebhookResponse{.status = 400, .body = {}};
  }
  if (base::json_too_deep(body)) {
    log()->warn("LINE: failed to parse webhook body as JSON: {}", "nested too deeply");
    co_return WebhookResponse{.status = 400, .body = {}};
  }
  for (auto& msg : line_messages(body)) {
    if (co_await hooks::enqueue(queue, std::move(msg), queue_wait) == hooks::Queued::Full)
      co_return hooks::busy_response();
  }
  co_return WebhookResponse{.status = 200, .body = {}};
}

}  // namespace

std::vector<ChannelMessage> line_messages(const json& body) {
  std::vector<ChannelMessage> out;
  if (!body.is_object()) return out;
  auto events = body.find("events");
  if (events == body.end() || !events->is_array()) return out;
  for (const auto& event : *events) {
    if (auto msg = line_message(event)) out.push_back(std::move(*msg));
  }
  return out;
}

LineAdapter::LineAdapter(std::string channel_secret, std::string access_token, std::uint16_t webhook_port,
                         hooks::HookOptions options)
    : secret_(hooks::trimmed_secret(std::move(channel_secret))),
      token_(hooks::trimmed_secret(std::move(access_token))),
      port_(webhook_port),
      api_base_(options.api_base.value_or(platform_endpoint("line", "https://api.line.me"))),
      frame_("LINE", std::move(options)),
      client_(hooks::make_client(frame_.options())) {}

bool LineAdapter::verify_signature(std::string_view secret, std::string_view body, std::string_view signature) {
  const std::string tag = hooks::hmac_sha256(secret, body);
  if (tag.size() != 32) {
    log()->warn("LINE: failed to create HMAC instance");
    return false;
  }
  auto given = base::base64_decode(signature);
  if (!given) {
    log()->warn("LINE: invalid base64 in X-Line-Signature");
    return false;
  }
  if (given->size() != 32) {
    log()->debug("LINE: signature length mismatch: computed={} received={}", 32, given->size());
    return false;
  }
  base::SecretText received(std::move(*given));
  if (hooks::same_bytes(received.value(), tag)) return true;
  log()->debug("LINE: signature mismatch: computed={} received={} body_len={}",
               hooks::abbreviate(base::base64_encode(tag)), hooks::abbreviate(signature), body.size());
  return false;
}

asio::awaitable<ChannelResult<std::string>> LineAdapter::validate() {
  auto request = base::HttpRequest::get(api_base_ + "/v2/bot/info");
  request.header("Authorization", "Bearer " + token_.value(), true);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(hooks::api_error("LINE authentication failed", *response));
  json info = json::parse(response->body, nullptr, false);
  if (info.is_discarded()) co_return std::unexpected(std::string("LINE bot info: the answer is not JSON"));
  std::string bot = line_string(info, "displayName");
  if (!info.is_object() || !info.contains("displayName") || !info["displayName"].is_string()) bot = "LINE Bot";
  co_return bot;
}

asio::awaitable<ChannelResult<ChannelStream>> LineAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto bot = co_await validate();
  if (!bot) co_return std::unexpected(bot.error());
  log()->info("LINE adapter authenticated as {}", *bot);
  auto secret = std::make_shared<const base::SecretText>(secret_);
  const auto wait = frame_.options().queue_wait;
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [secret, wait](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", "/webhook",
                 [secret, wait, q](WebhookRequest r) { return line_callback(secret, q, wait, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> LineAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<base::HttpResult> LineAdapter::push(const std::string& body) {
  auto request = base::HttpRequest::post_json(api_base_ + "/v2/bot/message/push", body);
  request.header("Authorization", "Bearer " + token_.value(), true);
  auto response = co_await client_.send(std::move(request));
  co_return response;
}

asio::awaitable<ChannelResult<>> LineAdapter::api_push_message(const std::string& to, std::string_view text) {
  for (auto piece : split_message(text, kLineSplitLimit)) {
    const json body = {{"to", to}, {"messages", json::array({{{"type", "text"}, {"text", piece}}})}};
    auto response = co_await push(body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error("LINE push API error", *response));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> LineAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* t = std::get_if<content::Text>(&content)) {
    auto done = co_await api_push_message(user.platform_id, t->text);
    co_return done;
  }
  if (const auto* image = std::get_if<content::Image>(&content)) {
    const json body = {
        {"to", user.platform_id},
        {"messages",
         json::array({{{"type", "image"}, {"originalContentUrl", image->url}, {"previewImageUrl", image->url}}})}};
    auto response = co_await push(body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    std::optional<std::string> refused;
    if (!response->is_success()) {
      log()->warn("LINE image push error {} {}: {}", response->status, response->reason, response->body);
      refused = hooks::api_error("LINE image push error", *response);
    }
    // The caption still goes out, but a refused image fails the send: the caller must not
    // believe the picture arrived.
    if (image->caption && !image->caption->empty()) {
      auto done = co_await api_push_message(user.platform_id, *image->caption);
      if (!done) co_return done;
    }
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return ChannelResult<>{};
  }
  auto done = co_await api_push_message(user.platform_id, "(Unsupported content type)");
  co_return done;
}

}  // namespace kestovan::channels

namespace kestovan::channels {

std::optional<BuiltAdapter> build_line_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.line;
  auto secret = read(cfg.channel_secret_env, "LINE");
  if (!secret) return std::nullopt;
  auto token = read(cfg.access_token_env, "LINE");
  if (!token) return std::nullopt;
  return BuiltAdapter{std::make_shared<LineAdapter>(std::move(*secret), std::move(*token), cfg.webhook_port),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
