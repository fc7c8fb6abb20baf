#include "adapters/teams/teams_adapter.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_depth.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::optional<std::string> tm_string(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct TeamsShared {
  TeamsShared(std::string id, std::vector<std::string> tenants, std::chrono::milliseconds wait, base::HttpClient client,
              std::string openid_url)
      : app_id(id),
        allowed_tenants(std::move(tenants)),
        queue_wait(wait),
        check(std::move(client), std::move(openid_url), id) {}
  std::string app_id;
  std::vector<std::string> allowed_tenants;
  std::chrono::milliseconds queue_wait;
  BotTokenCheck check;
};

asio::awaitable<WebhookResponse> teams_activity(std::shared_ptr<TeamsShared> shared, hooks::InboundQueue queue,
                                                WebhookRequest request) {
  const std::string authorization(request.header("authorization").value_or(""));
  if (auto refused = co_await shared->check.check(authorization)) {
    log()->debug("Teams: activity refused: {}", *refused);
    co_return WebhookResponse{.status = 401, .body = {}};
  }
  json activity = json::parse(request.body, nullptr, false);
  if (activity.is_discarded() || base::json_too_deep(activity))
    co_return WebhookResponse{.status = 400, .body = "Failed to parse the request body as JSON"};
  if (auto msg = teams_message(activity, shared->app_id, shared->allowed_tenants)) {
    if (co_await hooks::enqueue(queue, std::move(*msg), shared->queue_wait) == hooks::Queued::Full)
      co_return hooks::busy_response();
  }
  co_return WebhookResponse{.status = 200, .body = {}};
}

}  // namespace

std::optional<ChannelMessage> teams_message(const json& activity, const std::string& app_id,
                                            const std::vector<std::string>& allowed_tenants) {
  if (tm_string(activity, "type") != "message") return std::nullopt;
  auto from = activity.find("from");
  if (from == activity.end()) return std::nullopt;
  const std::string from_id = tm_string(*from, "id").value_or("");
  if (from_id == app_id) return std::nullopt;
  if (!allowed_tenants.empty()) {
    std::string tenant;
    if (auto cd = activity.find("channelData"); cd != activity.end() && cd->is_object()) {
      if (auto t = cd->find("tenant"); t != cd->end()) tenant = tm_string(*t, "id").value_or("");
    }
    if (std::find(allowed_tenants.begin(), allowed_tenants.end(), tenant) == allowed_tenants.end()) return std::nullopt;
  }
  const std::string text = tm_string(activity, "text").value_or("");
  if (text.empty()) return std::nullopt;

  ChannelMessage msg;
  msg.channel = ChannelType::Kind::Teams;
  msg.platform_message_id = tm_string(activity, "id").value_or("");
  json conversation = activity.contains("conversation") ? activity["conversation"] : json();
  msg.sender = ChannelUser{.platform_id = tm_string(conversation, "id").value_or(""),
                           .display_name = tm_string(*from, "name").value_or("Unknown"),
                           .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(text);
  msg.timestamp = base::Timestamp::now();
  if (conversation.is_object() && conversation.contains("isGroup") && conversation["isGroup"].is_boolean())
    msg.is_group = conversation["isGroup"].get<bool>();
  if (auto url = tm_string(activity, "serviceUrl"); url && !url->empty()) msg.metadata["serviceUrl"] = *url;
  // The reply goes to the conversation; the author is named apart.
  msg.metadata[std::string(kMetaSenderUserId)] = from_id;
  return msg;
}

TeamsAdapter::TeamsAdapter(std::string app_id, std::string app_password, std::uint16_t webhook_port,
                           std::vector<std::string> allowed_tenants, hooks::HookOptions options,
                           hooks::TokenCache::Clock clock)
    : app_id_(std::move(app_id)),
      app_password_(std::move(app_password)),
      port_(webhook_port),
      allowed_tenants_(std::move(allowed_tenants)),
      token_url_(
          hooks::endpoint(options, "teams", "https://login.microsoftonline.com/botframework.com/oauth2/v2.0/token")),
      scope_("https://api.botframework.com/.default"),
      service_url_(hooks::endpoint(options, "teams", "https://smba.trafficmanager.net/teams/")),
      openid_url_(
          hooks::endpoint(options, "teams", "https://login.botframework.com/v1/.well-known/openidconfiguration")),
      frame_("Teams", std::move(options)),
      client_(hooks::make_client(frame_.options())),
      tokens_(std::move(clock)) {}

asio::awaitable<ChannelResult<hooks::FetchedToken>> TeamsAdapter::fetch_token() {
  base::HttpRequest request;
  request.method = "POST";
  request.url = token_url_;
  request.header("Content-Type", "application/x-www-form-urlencoded");
  base::SecretText form(fmt::format("grant_type=client_credentials&client_id={}&client_secret={}&scope={}",
                                    hooks::url_encode(app_id_), hooks::url_encode(app_password_.value()),
                                    hooks::url_encode(scope_)));
  request.body = form.value();
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(hooks::api_error("Teams OAuth2 token error", *response));
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) co_return std::unexpected(std::string("Teams OAuth2 token: the answer is not JSON"));
  if (!answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string())
    co_return std::unexpected(std::string("Missing access_token in OAuth2 response"));
  std::int64_t lifetime = 3600;
  if (answer.contains("expires_in") && answer["expires_in"].is_number_integer() &&
      (answer["expires_in"].is_number_unsigned() || answer["expires_in"].get<std::int64_t>() >= 0))
    lifetime = std::min<std::int64_t>(answer["expires_in"].get<std::int64_t>(), 10LL * 365 * 24 * 3600);
  co_return hooks::FetchedToken{answer["access_token"].get<std::string>(), std::chrono::seconds(lifetime)};
}

asio::awaitable<ChannelResult<std::string>> TeamsAdapter::get_token() {
  auto token = co_await tokens_.get([this] { return fetch_token(); });
  co_return token;
}

asio::awaitable<ChannelResult<ChannelStream>> TeamsAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  log()->info("Teams adapter authenticated (app_id: {})", app_id_);
  auto shared =
      std::make_shared<TeamsShared>(app_id_, allowed_tenants_, frame_.options().queue_wait, client_, openid_url_);
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [shared](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", "/api/messages",
                 [shared, q](WebhookRequest r) { return teams_activity(shared, q, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> TeamsAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<base::HttpResult> TeamsAdapter::post_activity(std::string_view service_url,
                                                              const std::string& conversation, const std::string& token,
                                                              std::string body) {
  while (service_url.ends_with('/')) service_url.remove_suffix(1);
  auto request = base::HttpRequest::post_json(
      fmt::format("{}/v3/conversations/{}/activities", service_url, conversation), std::move(body));
  request.header("Authorization", "Bearer " + token, true);
  auto response = co_await client_.send(std::move(request));
  co_return response;
}

asio::awaitable<ChannelResult<>> TeamsAdapter::api_send_message(std::string_view service_url,
                                                                const std::string& conversation,
                                                                std::string_view text) {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  for (auto piece : split_message(text, kTeamsSplitLimit)) {
    const json body = {{"type", "message"}, {"text", piece}};
    auto response = co_await post_activity(service_url, conversation, *token, body.dump());
    if (!response) co_return std::unexpected(response.error().message);
    // A refused piece fails the send: the caller must not believe the reply arrived.
    if (!response->is_success()) {
      auto error = hooks::api_error("Teams API error", *response);
      log()->warn("{}", error);
      co_return std::unexpected(std::move(error));
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> TeamsAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : "(Unsupported content type)";
  auto done = co_await api_send_message(service_url_, user.platform_id, text);
  co_return done;
}

asio::awaitable<ChannelResult<>> TeamsAdapter::send_typing(const ChannelUser& user) {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  (void)co_await post_activity(service_url_, user.platform_id, *token, R"({"type":"typing"})");
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_teams_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.teams;
  auto password = read(cfg.app_password_env, "Teams");
  if (!password) return std::nullopt;
  return BuiltAdapter{
      std::make_shared<TeamsAdapter>(cfg.app_id, std::move(*password), cfg.webhook_port, cfg.allowed_tenants),
      cfg.default_agent};
}

}  // namespace kestovan::channels
