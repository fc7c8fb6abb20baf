#include "adapters/flock/flock_adapter.hpp"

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

std::optional<std::string> fl_string(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<WebhookResponse> flock_event(std::shared_ptr<const std::string> bot, hooks::InboundQueue queue,
                                             std::chrono::milliseconds wait, WebhookRequest request) {
  json event = json::parse(request.body, nullptr, false);
  if (event.is_discarded() || base::json_too_deep(event))
    co_return WebhookResponse{.status = 400, .body = "Failed to parse the request body as JSON"};
  if (auto msg = flock_message(event, *bot)) {
    if (co_await hooks::enqueue(queue, std::move(*msg), wait) == hooks::Queued::Full) co_return hooks::busy_response();
  }
  co_return WebhookResponse{.status = 200, .body = {}};
}

}  // namespace

std::optional<ChannelMessage> flock_message(const json& event, const std::string& bot_user_id) {
  const auto name = fl_string(event, "name");
  if (name != "chat.receiveMessage" && name != "client.messageAction") return std::nullopt;
  auto m = event.find("message");
  if (m == event.end() || !m->is_object()) return std::nullopt;
  const std::string text = fl_string(*m, "text").value_or("");
  if (text.empty()) return std::nullopt;
  const std::string from = fl_string(*m, "from").value_or("");
  const std::string to = fl_string(*m, "to").value_or("");
  if (from == bot_user_id) return std::nullopt;

  ChannelMessage msg;
  msg.channel = ChannelType::custom("flock");
  msg.platform_message_id = fl_string(*m, "uid").value_or(fl_string(*m, "id").value_or(""));
  msg.is_group = to.starts_with("g:");
  // In a group the reply goes to the group; in a direct chat `to` is the bot itself, so the
  // reply goes back to the person who wrote.
  msg.sender = ChannelUser{.platform_id = msg.is_group ? to : from,
                           .display_name = fl_string(*m, "fromName").value_or(from),
                           .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.metadata["from"] = from;
  msg.metadata["to"] = to;
  if (msg.is_group) msg.metadata[std::string(kMetaSenderUserId)] = from;
  return msg;
}

FlockAdapter::FlockAdapter(std::string bot_token, std::uint16_t webhook_port, hooks::HookOptions options)
    : token_(std::move(bot_token)),
      port_(webhook_port),
      api_base_(options.api_base.value_or(platform_endpoint("flock", "https://api.flock.com"))),
      frame_("Flock", std::move(options), "127.0.0.1"),
      client_(hooks::make_client(frame_.options())) {}

asio::awaitable<ChannelResult<ChannelStream>> FlockAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto request = base::HttpRequest::get(api_base_ + "/v2/users.getInfo?token=" + hooks::url_encode(token_.value()));
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(std::string("Flock authentication failed"));
  json info = json::parse(response->body, nullptr, false);
  if (info.is_discarded()) co_return std::unexpected(std::string("Flock users.getInfo: the answer is not JSON"));
  auto bot = std::make_shared<const std::string>(
      fl_string(info, "userId").value_or(fl_string(info, "id").value_or("unknown")));
  log()->info("Flock adapter authenticated (user_id: {})", *bot);
  log()->info(
      "Flock: events carry nothing this adapter can check, so its listener binds {}; point the app at a "
      "local HTTPS proxy in front of it",
      frame_.bind_address());
  const auto wait = frame_.options().queue_wait;
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [bot, wait](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", "/flock/events",
                 [bot, wait, q](WebhookRequest r) { return flock_event(bot, q, wait, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> FlockAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> FlockAdapter::api_send_message(const std::string& to, std::string_view text) {
  for (auto piece : split_message(text, kFlockSplitLimit)) {
    const json body = {{"token", token_.value()}, {"to", to}, {"text", piece}};
    auto request = base::HttpRequest::post_json(api_base_ + "/v2/chat.sendMessage", body.dump());
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error("Flock API error", *response));
    json answer = json::parse(response->body, nullptr, false);
    if (answer.is_object() && answer.contains("error"))
      co_return std::unexpected("Flock API error: " + answer["error"].dump());
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> FlockAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : "(Unsupported content type)";  // apart from the co_await (g++ 12)
  auto done = co_await api_send_message(user.platform_id, text);
  co_return done;
}

std::optional<BuiltAdapter> build_flock_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.flock;
  auto token = read(cfg.bot_token_env, "Flock");
  if (!token) return std::nullopt;
  return BuiltAdapter{std::make_shared<FlockAdapter>(std::move(*token), cfg.webhook_port), cfg.default_agent};
}

}  // namespace kestovan::channels
