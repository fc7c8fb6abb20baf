#include "adapters/wecom/wecom_adapter.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "adapters/wecom/wecom_crypto.hpp"
#include "channels_log.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::optional<std::int64_t> int_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string str_member(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

WebhookResponse plain(unsigned status, std::string body) {
  return WebhookResponse{.status = status, .body = std::move(body)};
}

struct WeComShared {
  std::optional<std::string> token;
  std::optional<std::string> aes_key;
  std::chrono::milliseconds queue_wait;
};

WebhookResponse wecom_verification(const WeComShared& shared, const WebhookRequest& request) {
  auto query = hooks::query_pairs(request.target);
  if (!query) return plain(400, "invalid query string");
  auto echostr = hooks::query_value(*query, "echostr");
  auto signature = hooks::query_value(*query, "msg_signature");
  auto timestamp = hooks::query_value(*query, "timestamp");
  auto nonce = hooks::query_value(*query, "nonce");
  if (!echostr || !signature || !timestamp || !nonce) return plain(400, "missing WeCom verification parameters");
  if (!shared.token) return plain(400, "missing WeCom callback token");
  if (!is_valid_wecom_signature(*shared.token, *timestamp, *nonce, *echostr, *signature))
    return plain(403, "invalid WeCom callback signature");
  if (shared.aes_key && !shared.aes_key->empty()) {
    auto decoded = decode_wecom_payload(*shared.aes_key, *echostr);
    if (!decoded) {
      log()->warn("Failed to decrypt WeCom echostr error={}", decoded.error());
      return plain(400, "invalid WeCom echostr");
    }
    return plain(200, std::move(*decoded));
  }
  return plain(200, *echostr);
}

asio::awaitable<WebhookResponse> wecom_callback(std::shared_ptr<const WeComShared> shared, hooks::InboundQueue queue,
                                                WebhookRequest request) {
  auto query = hooks::query_pairs(request.target);
  if (!query) co_return plain(400, "invalid query string");
  auto fields = decode_wecom_post_body(shared->token, shared->aes_key, *query, request.body);
  if (!fields) {
    log()->warn("Failed to parse WeCom callback body error={}", fields.error());
    co_return plain(400, "invalid WeCom callback body");
  }
  auto field = [&](const char* name) {
    auto it = fields->find(name);
    return it == fields->end() ? std::string() : it->second;
  };
  const std::string type = field("MsgType");
  const std::string from = field("FromUserName");
  const std::string event = field("Event");
  log()->info("Received WeCom callback msg_type={} event={} from_user={}", type, event, from);
  std::optional<ChannelMessage> msg;
  if (type == "event" && (event == "subscribe" || event == "enter_agent") && !from.empty()) {
    msg.emplace();
    msg->content = content::Text{""};
  } else if (type == "text" && !from.empty() && !field("Content").empty()) {
    msg.emplace();
    msg->platform_message_id = field("MsgId");
    msg->content = content::Text{field("Content")};
  }
  if (msg) {
    msg->channel = ChannelType::custom("wecom");
    msg->sender = ChannelUser{.platform_id = from, .display_name = from, .internal_user_id = std::nullopt};
    msg->timestamp = base::Timestamp::now();
    if (co_await hooks::enqueue(queue, std::move(*msg), shared->queue_wait) == hooks::Queued::Full)
      co_return hooks::busy_response();
  }
  co_return plain(200, "success");
}

}  // namespace

WeComAdapter::WeComAdapter(std::string corp_id, std::string agent_id, std::string secret, std::uint16_t webhook_port,
                           hooks::HookOptions options, hooks::TokenCache::Clock clock)
    : corp_id_(std::move(corp_id)),
      agent_id_(std::move(agent_id)),
      secret_(std::move(secret)),
      port_(webhook_port),
      api_base_(options.api_base.value_or(platform_endpoint("wecom", "https://qyapi.weixin.qq.com"))),
      frame_("WeCom", std::move(options)),
      client_(hooks::make_client(frame_.options())),
      tokens_(std::move(clock)) {}

std::shared_ptr<WeComAdapter> WeComAdapter::with_verification(std::string corp_id, std::string agent_id,
                                                              std::string secret, std::uint16_t webhook_port,
                                                              std::optional<std::string> encoding_aes_key,
                                                              std::optional<std::string> callback_token,
                                                              hooks::HookOptions options,
                                                              hooks::TokenCache::Clock clock) {
  auto adapter = std::make_shared<WeComAdapter>(std::move(corp_id), std::move(agent_id), std::move(secret),
                                                webhook_port, std::move(options), std::move(clock));
  adapter->encoding_aes_key_ = std::move(encoding_aes_key);
  adapter->callback_token_ = std::move(callback_token);
  return adapter;
}

asio::awaitable<ChannelResult<hooks::FetchedToken>> WeComAdapter::fetch_token() {
  auto request = base::HttpRequest::get(
      fmt::format("{}/cgi-bin/gettoken?corpid={}&corpsecret={}", api_base_, corp_id_, secret_.value()));
  auto response = co_await client_.send(std::move(request));
  // The client's error never carries the URL, whose query holds the secret.
  if (!response) co_return std::unexpected(response.error().message);
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) co_return std::unexpected(std::string("WeCom gettoken: the answer is not JSON"));
  if (auto code = int_member(answer, "errcode"); code && *code != 0)
    co_return std::unexpected(fmt::format("WeCom API error: {} - {}", *code, str_member(answer, "errmsg")));
  auto token = answer.is_object() ? answer.find("access_token") : answer.end();
  if (!answer.is_object() || token == answer.end() || !token->is_string())
    co_return std::unexpected(std::string("Missing access_token in response"));
  auto expires = int_member(answer, "expires_in").value_or(7200);
  if (expires <= 0 || expires > 10LL * 365 * 24 * 3600) expires = 7200;
  log()->info("WeCom access token refreshed, expires in {}s", expires);
  co_return hooks::FetchedToken{token->get<std::string>(), std::chrono::seconds(expires)};
}

asio::awaitable<ChannelResult<std::string>> WeComAdapter::get_token() {
  auto token = co_await tokens_.get([this] { return fetch_token(); });
  co_return token;
}

asio::awaitable<ChannelResult<ChannelStream>> WeComAdapter::start() {
  if (!callback_token_ || callback_token_->empty() || !encoding_aes_key_ || encoding_aes_key_->empty())
    co_return std::unexpected(std::string(
        "WeCom: `token` and `encoding_aes_key` are required to check and decrypt the platform's callbacks"));
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  log()->info("WeCom adapter initialized");
  auto shared = std::make_shared<const WeComShared>(callback_token_, encoding_aes_key_, frame_.options().queue_wait);
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [shared](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("GET", "/wecom/webhook", [shared](WebhookRequest r) -> asio::awaitable<WebhookResponse> {
      co_return wecom_verification(*shared, r);
    });
    server.route("POST", "/wecom/webhook",
                 [shared, q](WebhookRequest r) { return wecom_callback(shared, q, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> WeComAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> WeComAdapter::send_text(const std::string& user_id, std::string_view text) {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  const json body = {{"agentid", agent_id_}, {"msgtype", "text"}, {"text", {{"content", text}}}, {"touser", user_id}};
  auto request = base::HttpRequest::post_json(fmt::format("{}/cgi-bin/message/send?access_token={}", api_base_, *token),
                                              body.dump());
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) co_return std::unexpected(std::string("WeCom send: the answer is not JSON"));
  if (auto code = int_member(answer, "errcode"); code && *code != 0)
    co_return std::unexpected(fmt::format("WeCom send error: {} - {}", *code, str_member(answer, "errmsg")));
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> WeComAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* t = std::get_if<content::Text>(&content)) {
    for (auto piece : split_message(t->text, kWeComSplitLimit)) {
      auto done = co_await send_text(user.platform_id, piece);
      if (!done) co_return done;
    }
    co_return ChannelResult<>{};
  }
  if (std::holds_alternative<content::Command>(content)) {
    log()->warn("WeCom: commands not supported");
  } else {
    log()->warn("WeCom: unsupported content type");
  }
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_wecom_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.wecom;
  auto secret = read(cfg.secret_env, "WeCom");
  if (!secret) return std::nullopt;
  std::optional<std::string> aes;
  if (cfg.encoding_aes_key) aes = cfg.encoding_aes_key->value();
  std::optional<std::string> token;
  if (cfg.token) token = cfg.token->value();
  if (!aes || !token) {
    log()->warn("WeCom channel: `token` and `encoding_aes_key` are required to check the platform's callbacks");
    return std::nullopt;
  }
  return BuiltAdapter{WeComAdapter::with_verification(cfg.corp_id, cfg.agent_id, std::move(*secret), cfg.webhook_port,
                                                      std::move(aes), std::move(token)),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
