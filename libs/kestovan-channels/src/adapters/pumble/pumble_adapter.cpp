#include "adapters/pumble/pumble_adapter.hpp"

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

std::optional<std::string> pb_string(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

WebhookResponse json_answer(const json& body) {
  return WebhookResponse{.status = 200, .body = body.dump(), .content_type = "application/json"};
}

asio::awaitable<WebhookResponse> pumble_event(std::shared_ptr<const std::string> bot, hooks::InboundQueue queue,
                                              std::chrono::milliseconds wait, WebhookRequest request) {
  json event = json::parse(request.body, nullptr, false);
  if (event.is_discarded() || base::json_too_deep(event))
    co_return WebhookResponse{.status = 400, .body = "Failed to parse the request body as JSON"};
  if (pb_string(event, "type") == "url_verification")
    co_return json_answer(json{{"challenge", pb_string(event, "challenge").value_or("")}});
  if (auto msg = pumble_message(event, *bot)) {
    if (co_await hooks::enqueue(queue, std::move(*msg), wait) == hooks::Queued::Full) co_return hooks::busy_response();
  }
  co_return json_answer(json::object());
}

}  // namespace

std::optional<ChannelMessage> pumble_message(const json& event, const std::string& bot_user_id) {
  const auto type = pb_string(event, "type");
  if (type != "message.new" && type != "message") return std::nullopt;
  std::string text;
  if (auto t = pb_string(event, "text")) {
    text = *t;
  } else if (auto inner = event.find("message"); inner != event.end()) {
    text = pb_string(*inner, "text").value_or("");
  }
  if (text.empty()) return std::nullopt;
  const std::string user = pb_string(event, "user").value_or(pb_string(event, "user_id").value_or(""));
  if (user == bot_user_id) return std::nullopt;

  ChannelMessage msg;
  msg.channel = ChannelType::custom("pumble");
  msg.platform_message_id = pb_string(event, "ts").value_or(pb_string(event, "timestamp").value_or(""));
  msg.sender =
      ChannelUser{.platform_id = pb_string(event, "channel").value_or(pb_string(event, "channel_id").value_or("")),
                  .display_name = pb_string(event, "user_name").value_or("unknown"),
                  .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.is_group = pb_string(event, "channel_type") != "im";
  msg.thread_id = pb_string(event, "thread_ts");
  msg.metadata["user_id"] = user;
  if (!msg.platform_message_id.empty()) msg.metadata["ts"] = msg.platform_message_id;
  // The reply target is the channel; the author is named apart.
  msg.metadata[std::string(kMetaSenderUserId)] = user;
  return msg;
}

PumbleAdapter::PumbleAdapter(std::string bot_token, std::uint16_t webhook_port, hooks::HookOptions options)
    : token_(std::move(bot_token)),
      port_(webhook_port),
      api_base_(options.api_base.value_or(platform_endpoint("pumble", "https://api.pumble.com"))),
      frame_("Pumble", std::move(options), "127.0.0.1"),
      client_(hooks::make_client(frame_.options())) {}

asio::awaitable<ChannelResult<ChannelStream>> PumbleAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto request = base::HttpRequest::get(api_base_ + "/v1/auth.test");
  request.header("Authorization", "Bearer " + token_.value(), true);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(std::string("Pumble authentication failed"));
  json info = json::parse(response->body, nullptr, false);
  if (info.is_discarded()) co_return std::unexpected(std::string("Pumble auth.test: the answer is not JSON"));
  auto bot = std::make_shared<const std::string>(
      pb_string(info, "user_id").value_or(pb_string(info, "bot_id").value_or("unknown")));
  log()->info("Pumble adapter authenticated (bot_id: {})", *bot);
  log()->info(
      "Pumble: events carry nothing this adapter can check, so its listener binds {}; point the app at a "
      "local HTTPS proxy in front of it",
      frame_.bind_address());
  const auto wait = frame_.options().queue_wait;
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [bot, wait](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", "/pumble/events",
                 [bot, wait, q](WebhookRequest r) { return pumble_event(bot, q, wait, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> PumbleAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> PumbleAdapter::post_pieces(const std::string& channel, std::string_view text,
                                                            const std::string* thread, std::string_view error_prefix) {
  for (auto piece : split_message(text, kPumbleSplitLimit)) {
    json body = {{"channel", channel}, {"text", piece}};
    if (thread) body["thread_ts"] = *thread;
    auto request = base::HttpRequest::post_json(api_base_ + "/v1/messages", body.dump());
    request.header("Authorization", "Bearer " + token_.value(), true);
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error(error_prefix, *response));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> PumbleAdapter::api_send_message(const std::string& channel, std::string_view text) {
  auto done = co_await post_pieces(channel, text, nullptr, "Pumble API error");
  co_return done;
}

asio::awaitable<ChannelResult<>> PumbleAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : "(Unsupported content type)";  // apart from the co_await (g++ 12)
  auto done = co_await api_send_message(user.platform_id, text);
  co_return done;
}

asio::awaitable<ChannelResult<>> PumbleAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                                               const std::string& thread_id) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : "(Unsupported content type)";
  auto done = co_await post_pieces(user.platform_id, text, &thread_id, "Pumble thread reply error");
  co_return done;
}

std::optional<BuiltAdapter> build_pumble_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.pumble;
  auto token = read(cfg.bot_token_env, "Pumble");
  if (!token) return std::nullopt;
  return BuiltAdapter{std::make_shared<PumbleAdapter>(std::move(*token), cfg.webhook_port), cfg.default_agent};
}

}  // namespace kestovan::channels
