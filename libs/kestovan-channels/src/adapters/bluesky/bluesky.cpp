#include "adapters/bluesky/bluesky.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kBlueskyPieceBytes = 300;
constexpr auto kBlueskyInterval = 5s;
constexpr auto kBlueskyBackoffCeiling = 60s;

base::HttpRequest bluesky_login_request(const std::string& service_url, const std::string& identifier,
                                        const base::SecretText& password) {
  return base::HttpRequest::post_json(service_url + "/xrpc/com.atproto.server.createSession",
                                      json{{"identifier", identifier}, {"password", password.value()}}.dump());
}

// The session of a login or refresh answer; the first missing member's error otherwise.
ChannelResult<BlueskySession> bluesky_session_from(const json& answer, std::chrono::steady_clock::time_point now) {
  auto access = polling::get_str(answer, "accessJwt");
  if (!access) return std::unexpected(std::string("Missing accessJwt"));
  auto refresh = polling::get_str(answer, "refreshJwt");
  if (!refresh) return std::unexpected(std::string("Missing refreshJwt"));
  auto did = polling::get_str(answer, "did");
  if (!did) return std::unexpected(std::string("Missing did"));
  return BlueskySession{base::SecretText(std::move(*access)), base::SecretText(std::move(*refresh)), std::move(*did),
                        now};
}

struct BlueskyTask {
  std::string service_url;
  std::string identifier;
  base::SecretText app_password;
  std::string own_did;
  base::HttpClient http;
  social::SocialOptions options;
  std::shared_ptr<BlueskySessionSlot> slot;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
  // Notifications indexed before the adapter started are not answered.
  std::string started_at;
};

// The task's own login when no session is stored: nothing (after its warning) when it failed.
asio::awaitable<std::optional<base::SecretText>> bluesky_task_login(BlueskyTask& t) {
  auto login = bluesky_login_request(t.service_url, t.identifier, t.app_password);
  auto res = co_await t.http.send(std::move(login));
  if (!res) {
    log()->warn("Bluesky: session create error: {}", res.error().message);
    co_return std::nullopt;
  }
  auto answer = json::parse(res->body, nullptr, false);
  auto access = polling::str_or(answer, "accessJwt", "");
  if (access.empty()) {
    log()->warn("Bluesky: failed to create session");
    co_return std::nullopt;
  }
  base::SecretText token(access);
  t.slot->put(BlueskySession{base::SecretText(std::move(access)),
                             base::SecretText(polling::str_or(answer, "refreshJwt", "")),
                             polling::str_or(answer, "did", ""), t.options.now()});
  co_return token;
}

asio::awaitable<void> run_bluesky(BlueskyTask t) {
  std::chrono::milliseconds backoff = 1s;
  std::optional<std::string> watermark;
  for (;;) {
    const auto waited = co_await social::wait_round(t.options.sleep, t.stop, kBlueskyInterval);
    if (waited == social::Waited::Signalled) log()->info("Bluesky adapter shutting down");
    if (waited != social::Waited::Passed) break;

    base::SecretText token;
    if (auto s = t.slot->get()) {
      token = s->access_jwt;
    } else if (auto fresh = co_await bluesky_task_login(t)) {
      token = std::move(*fresh);
    } else {
      backoff = doubled(backoff, kBlueskyBackoffCeiling);
      // The back-off may last a minute: a stop ends it at once.
      if (co_await polling::pause_unless_stopped(t.options.sleep, t.stop, backoff)) continue;
      log()->info("Bluesky adapter shutting down");
      break;
    }

    std::string url = t.service_url + "/xrpc/app.bsky.notification.listNotifications?limit=25";
    if (watermark) url += "&seenAt=" + social::form_value(*watermark);
    auto req = base::HttpRequest::get(std::move(url));
    social::add_bearer(req, token);
    auto res = co_await t.http.send(std::move(req));
    if (!res) {
      log()->warn("Bluesky: notification fetch error: {}", res.error().message);
      backoff = doubled(backoff, kBlueskyBackoffCeiling);
      continue;
    }
    if (!res->is_success()) {
      log()->warn("Bluesky: notification fetch returned {}", polling::status_text(*res));
      if (res->status == 401) t.slot->put(std::nullopt);
      continue;
    }
    std::string parse_error;
    auto page = polling::parse_json(res->body, &parse_error);
    if (!page) {
      log()->warn("Bluesky: failed to parse notifications: {}", parse_error);
      continue;
    }
    const json* list = polling::get_array(*page, "notifications");
    if (!list) continue;
    // Every notification is listed again on later pages: only those indexed after what an
    // earlier page held, and not before the start, are handed on.
    const auto before = watermark;
    for (const auto& n : *list) {
      auto indexed = polling::get_str(n, "indexedAt");
      if (!indexed) continue;
      if (!watermark || *indexed > *watermark) watermark = *indexed;
      if (*indexed < t.started_at || (before && *indexed <= *before)) continue;
      auto message = BlueskyAdapter::parse_notification(n, t.own_did);
      if (!message) continue;
      ChannelMessage delivered = std::move(*message);
      const bool accepted = co_await t.out.send(std::move(delivered));
      if (!accepted) co_return;
    }
    if (watermark) {
      auto seen = base::HttpRequest::post_json(t.service_url + "/xrpc/app.bsky.notification.updateSeen",
                                               json{{"seenAt", social::utc_stamp()}}.dump());
      social::add_bearer(seen, token);
      (void)co_await t.http.send(std::move(seen));
    }
    backoff = 1s;
  }
  log()->info("Bluesky polling loop stopped");
}

}  // namespace

BlueskyAdapter::BlueskyAdapter(std::string identifier, std::string app_password, std::string service_url,
                               social::SocialOptions options)
    : identifier_(std::move(identifier)),
      app_password_(std::move(app_password)),
      service_url_(social::trim_trailing_slashes(service_url.empty() ? std::string(kBlueskyPublicService)
                                                                     : std::move(service_url))),
      options_(std::move(options)),
      http_(social::request_client()) {}

std::optional<ChannelMessage> BlueskyAdapter::parse_notification(const json& n, const std::string& own_did) {
  if (!n.is_object()) return std::nullopt;
  const auto reason = polling::str_or(n, "reason", "");
  if (reason != "mention" && reason != "reply") return std::nullopt;
  if (!n.contains("author")) return std::nullopt;
  const json& author = n["author"];
  const auto did = polling::str_or(author, "did", "");
  if (did == own_did) return std::nullopt;
  if (!n.contains("record")) return std::nullopt;
  const json& record = n["record"];
  auto text = polling::str_or(record, "text", "");
  if (text.empty()) return std::nullopt;
  const auto handle = polling::str_or(author, "handle", "");

  ChannelMessage m;
  m.channel = ChannelType::custom("bluesky");
  m.platform_message_id = polling::str_or(n, "uri", "");
  m.sender = ChannelUser{
      .platform_id = did, .display_name = polling::str_or(author, "displayName", handle), .internal_user_id = {}};
  m.content = slash_content(std::move(text), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = false;
  m.metadata["uri"] = m.platform_message_id;
  m.metadata["cid"] = polling::str_or(n, "cid", "");
  m.metadata["handle"] = handle;
  m.metadata["reason"] = reason;
  m.metadata["indexed_at"] = polling::str_or(n, "indexedAt", "");
  if (record.is_object() && record.contains("reply")) m.metadata["reply_ref"] = record["reply"];
  return m;
}

asio::awaitable<ChannelResult<BlueskySession>> BlueskyAdapter::create_session() const {
  auto login = bluesky_login_request(service_url_, identifier_, app_password_);
  auto res = co_await http_.send(std::move(login));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected(social::refused("Bluesky createSession failed", *res));
  std::string parse_error;
  auto answer = polling::parse_json(res->body, &parse_error);
  if (!answer) co_return std::unexpected(parse_error);
  co_return bluesky_session_from(*answer, options_.now());
}

asio::awaitable<ChannelResult<BlueskySession>> BlueskyAdapter::refresh_session(
    const base::SecretText& refresh_jwt) const {
  base::HttpRequest req;
  req.method = "POST";
  req.url = service_url_ + "/xrpc/com.atproto.server.refreshSession";
  social::add_bearer(req, refresh_jwt);
  auto res = co_await http_.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return co_await create_session();
  std::string parse_error;
  auto answer = polling::parse_json(res->body, &parse_error);
  if (!answer) co_return std::unexpected(parse_error);
  co_return bluesky_session_from(*answer, options_.now());
}

asio::awaitable<ChannelResult<BlueskySession>> BlueskyAdapter::posting_session() {
  auto stored = slot_->get();
  if (stored && options_.now() - stored->created_at < kSessionAge) co_return std::move(*stored);
  ChannelResult<BlueskySession> fresh = std::unexpected(std::string());
  if (stored) {
    fresh = co_await refresh_session(stored->refresh_jwt);
  } else {
    fresh = co_await create_session();
  }
  if (fresh) slot_->put(*fresh);
  co_return fresh;
}

asio::awaitable<ChannelResult<ChannelStream>> BlueskyAdapter::start() {
  auto session = co_await create_session();
  if (!session) co_return std::unexpected(session.error());
  std::string did = session->did;
  slot_->put(std::move(*session));
  log()->info("Bluesky adapter authenticated as {}", did);

  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  BlueskyTask task{.service_url = service_url_,
                   .identifier = identifier_,
                   .app_password = app_password_,
                   .own_did = std::move(did),
                   .http = http_,
                   .options = options_,
                   .slot = slot_,
                   .stop = shutdown_.subscribe(),
                   .out = std::move(tx),
                   .started_at = social::utc_stamp()};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_bluesky(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> BlueskyAdapter::send(const ChannelUser&, ChannelContent content) {
  auto session = co_await posting_session();
  if (!session) co_return std::unexpected(session.error());
  const auto text = reply_text(content);
  for (auto piece : split_message(text, kBlueskyPieceBytes)) {
    json record = {{"$type", "app.bsky.feed.post"}, {"text", piece}, {"createdAt", social::utc_stamp()}};
    auto req = base::HttpRequest::post_json(
        service_url_ + "/xrpc/com.atproto.repo.createRecord",
        json{{"repo", session->did}, {"collection", "app.bsky.feed.post"}, {"record", std::move(record)}}.dump());
    social::add_bearer(req, session->access_jwt);
    auto res = co_await http_.send(std::move(req));
    if (!res) co_return std::unexpected(res.error().message);
    if (!res->is_success()) co_return std::unexpected(social::refused("Bluesky createRecord error", *res));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> BlueskyAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_bluesky_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.bluesky;
  auto password = read(cfg.app_password_env, "Bluesky");
  if (!password || password->empty()) return std::nullopt;
  return BuiltAdapter{
      std::make_shared<adapters::BlueskyAdapter>(cfg.identifier, std::move(*password), cfg.service_url),
      cfg.default_agent};
}

}  // namespace kestovan::channels
