#include "adapters/dingtalk/dingtalk_adapter.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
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

bool DingTalkSeenIds::first(const std::string& id, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  while (!order_.empty() && now_ms - order_.front().first > kDingTalkWindowMs) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  if (!ids_.insert(id).second) return false;
  order_.emplace_back(now_ms, id);
  return true;
}

namespace {

std::string dt_string(const json& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

std::optional<std::int64_t> parse_millis(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

struct DingTalkShared {
  base::SecretText secret;
  std::chrono::milliseconds queue_wait;
  DingTalkSeenIds seen;
};

asio::awaitable<WebhookResponse> dingtalk_callback(std::shared_ptr<DingTalkShared> shared, hooks::InboundQueue queue,
                                                   WebhookRequest request) {
  // Headers first: nothing of the body is read before the signature and its age hold.
  std::string_view stamp_text = request.header("timestamp").value_or("0");
  if (!hooks::printable_header(stamp_text)) stamp_text = "0";
  std::string_view sign = request.header("sign").value_or("");
  if (!hooks::printable_header(sign)) sign = {};
  const auto stamp = parse_millis(stamp_text);
  if (!stamp || !hooks::same_bytes(sign, DingTalkAdapter::compute_signature(shared->secret.value(), *stamp))) {
    log()->warn("DingTalk: invalid signature");
    co_return WebhookResponse{.status = 403, .body = {}};
  }
  const std::int64_t now = hooks::now_millis();
  if (now - *stamp > kDingTalkWindowMs || *stamp - now > kDingTalkWindowMs) {
    log()->warn("DingTalk: stale timestamp");
    co_return WebhookResponse{.status = 403, .body = {}};
  }
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || base::json_too_deep(body))
    co_return WebhookResponse{.status = 400, .body = "Failed to parse the request body as JSON"};
  const WebhookResponse ok{.status = 200, .body = {}};
  if (!body.is_object() || dt_string(body, "msgtype", "") != "text") co_return ok;
  auto text = body.find("text");
  if (text == body.end() || !text->is_object()) co_return ok;
  const std::string raw = dt_string(*text, "content", "");
  const std::string content(base::utf8::trim(raw));
  if (content.empty()) co_return ok;
  // A callback signed within the window could be replayed; its message id is queued once.
  if (auto id = body.find("msgId"); id != body.end() && id->is_string()) {
    if (!shared->seen.first(id->get<std::string>(), now)) {
      log()->debug("DingTalk: message {} already seen", id->get<std::string>());
      co_return ok;
    }
  }

  ChannelMessage msg;
  msg.channel = ChannelType::custom("dingtalk");
  msg.platform_message_id = fmt::format("dt-{}", now);
  msg.sender = ChannelUser{.platform_id = dt_string(body, "senderId", "unknown"),
                           .display_name = dt_string(body, "senderNick", "Unknown"),
                           .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(content);
  msg.timestamp = base::Timestamp::now();
  auto type = body.find("conversationType");
  msg.is_group = type != body.end() && type->is_string() && type->get<std::string>() == "2";
  msg.metadata["conversation_id"] = dt_string(body, "conversationId", "");
  if (msg.is_group) msg.metadata[std::string(kMetaSenderUserId)] = msg.sender.platform_id;
  if (co_await hooks::enqueue(queue, std::move(msg), shared->queue_wait) == hooks::Queued::Full)
    co_return hooks::busy_response();
  co_return ok;
}

}  // namespace

DingTalkAdapter::DingTalkAdapter(std::string access_token, std::string secret, std::uint16_t webhook_port,
                                 hooks::HookOptions options)
    : token_(std::move(access_token)),
      secret_(std::move(secret)),
      port_(webhook_port),
      api_base_(options.api_base.value_or(platform_endpoint("dingtalk", "https://oapi.dingtalk.com"))),
      frame_("DingTalk", std::move(options)),
      client_(hooks::make_client(frame_.options())) {}

std::string DingTalkAdapter::compute_signature(std::string_view secret, std::int64_t timestamp_ms) {
  return base::base64_encode(hooks::hmac_sha256(secret, fmt::format("{}\n{}", timestamp_ms, secret)));
}

asio::awaitable<ChannelResult<ChannelStream>> DingTalkAdapter::start() {
  if (secret_.empty())
    co_return std::unexpected(std::string("DingTalk: a signing secret is required to check the robot's callbacks"));
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  log()->info("DingTalk adapter starting webhook server on port {}", port_);
  auto shared = std::make_shared<DingTalkShared>(secret_, frame_.options().queue_wait);
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [shared](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", "/", [shared, q](WebhookRequest r) { return dingtalk_callback(shared, q, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> DingTalkAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> DingTalkAdapter::send(const ChannelUser&, ChannelContent content) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : "(Unsupported content type)";
  const auto pieces = split_message(text, kDingTalkSplitLimit);
  for (auto piece : pieces) {
    const std::int64_t now = hooks::now_millis();
    const std::string url = fmt::format("{}/robot/send?access_token={}&timestamp={}&sign={}", api_base_, token_.value(),
                                        now, hooks::url_encode(compute_signature(secret_.value(), now)));
    const json body = {{"msgtype", "text"}, {"text", {{"content", piece}}}};
    auto request = base::HttpRequest::post_json(url, body.dump());
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error("DingTalk API error", *response));
    json answer = json::parse(response->body, nullptr, false);
    if (answer.is_discarded()) co_return std::unexpected(std::string("DingTalk send: the answer is not JSON"));
    auto code = answer.is_object() ? answer.find("errcode") : answer.end();
    if (!answer.is_object() || code == answer.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0)
      co_return std::unexpected("DingTalk error: " +
                                (answer.is_object() ? dt_string(answer, "errmsg", "unknown") : std::string("unknown")));
    if (pieces.size() > 1) {
      auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
      asio::steady_timer pause(ex, piece_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_dingtalk_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.dingtalk;
  auto token = read(cfg.access_token_env, "DingTalk");
  if (!token) return std::nullopt;
  auto secret = read(cfg.secret_env, "DingTalk");
  if (!secret || secret->empty()) {
    log()->warn("DingTalk channel: {} holds no signing secret; callbacks cannot be checked without it", cfg.secret_env);
    return std::nullopt;
  }
  return BuiltAdapter{std::make_shared<DingTalkAdapter>(std::move(*token), std::move(*secret), cfg.webhook_port),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
