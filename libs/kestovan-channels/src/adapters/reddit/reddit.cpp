#include "adapters/reddit/reddit.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kRedditPieceBytes = 10000;
constexpr std::string_view kRedditPieceJoin = "\n\n---\n\n";
constexpr auto kRedditInterval = 5s;
constexpr auto kRedditBackoffCeiling = 60s;
constexpr auto kRedditTokenMargin = 300s;
constexpr auto kRedditDefaultLifetime = 3600s;
constexpr std::size_t kRedditSeenLimit = 10000;
constexpr std::size_t kRedditSeenCut = 5000;
constexpr std::string_view kRedditUserAgent = "duskwell:v1.0.0 (by /u/duskwell-bot)";

struct RedditCredentials {
  std::string client_id;
  base::SecretText client_secret;
  std::string username;
  base::SecretText password;
};

base::HttpRequest reddit_token_request(const std::string& auth_base, const RedditCredentials& c) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = auth_base + "/api/v1/access_token";
  req.body = social::form_body(
      {{"grant_type", "password"}, {"username", c.username}, {"password", c.password.value()}});
  req.header("Content-Type", "application/x-www-form-urlencoded");
  req.header("Authorization", "Basic " + base::base64_encode(c.client_id + ":" + c.client_secret.value()), true);
  return req;
}

// Stores the answer's token in the cache; used until 300 s before its lifetime ends.
void reddit_store_token(RedditTokenCache& cache, const json& answer, std::string token,
                        std::chrono::steady_clock::time_point now) {
  std::chrono::seconds lifetime = kRedditDefaultLifetime;
  if (auto it = answer.find("expires_in"); it != answer.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    lifetime = std::chrono::seconds(it->get<std::int64_t>());
  const auto expiry = lifetime > kRedditTokenMargin ? now + lifetime - kRedditTokenMargin : now;
  std::lock_guard lock(cache.mu);
  cache.token.emplace(base::SecretText(std::move(token)), expiry);
}

std::optional<base::SecretText> reddit_cached(RedditTokenCache& cache, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mu);
  if (cache.token && now < cache.token->second) return cache.token->first;
  return std::nullopt;
}

struct RedditTask {
  RedditCredentials credentials;
  std::vector<std::string> subreddits;
  std::string own_name;
  std::string auth_base;
  std::string api_base;
  base::HttpClient http;
  social::SocialOptions options;
  std::shared_ptr<RedditTokenCache> tokens;
  std::shared_ptr<RedditSeen> seen;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
  // Comments written before the adapter started (seconds since the epoch) are not answered.
  double started_at = 0;
};

// The task's token: the cached one, or a refresh that ignores the status; nothing (after
// its warning) when the refresh gave none.
asio::awaitable<std::optional<base::SecretText>> reddit_task_token(RedditTask& t) {
  if (auto cached = reddit_cached(*t.tokens, t.options.now())) co_return cached;
  auto login = reddit_token_request(t.auth_base, t.credentials);
  auto res = co_await t.http.send(std::move(login));
  if (!res) {
    log()->warn("Reddit: token refresh error: {}", res.error().message);
    co_return std::nullopt;
  }
  auto answer = json::parse(res->body, nullptr, false);
  auto token = polling::str_or(answer, "access_token", "");
  if (token.empty()) {
    log()->warn("Reddit: failed to refresh token");
    co_return std::nullopt;
  }
  base::SecretText out(token);
  reddit_store_token(*t.tokens, answer, std::move(token), t.options.now());
  co_return out;
}

bool reddit_older_than_start(const json& element, double started_at) {
  const json* data = polling::get_obj(element, "data");
  if (!data) return false;
  auto it = data->find("created_utc");
  return it != data->end() && it->is_number() && it->get<double>() < started_at;
}

// One listing of one subreddit; false when the bridge is gone.
asio::awaitable<bool> poll_subreddit(RedditTask& t, const std::string& entry, const base::SecretText& token) {
  std::string_view name = entry;
  while (name.starts_with("r/")) name.remove_prefix(2);
  auto req = base::HttpRequest::get(t.api_base + "/r/" + std::string(name) + "/comments?limit=25&sort=new");
  social::add_bearer(req, token);
  auto res = co_await t.http.send(std::move(req));
  if (!res) {
    log()->warn("Reddit: comment fetch error for r/{}: {}", name, res.error().message);
    co_return true;
  }
  if (!res->is_success()) {
    log()->warn("Reddit: comment fetch returned {} for r/{}", polling::status_text(*res), name);
    co_return true;
  }
  std::string parse_error;
  auto listing = polling::parse_json(res->body, &parse_error);
  if (!listing) {
    log()->warn("Reddit: failed to parse comments for r/{}: {}", name, parse_error);
    co_return true;
  }
  const json* data_of_listing = polling::get_obj(*listing, "data");
  const json* children = data_of_listing ? polling::get_array(*data_of_listing, "children") : nullptr;
  if (!children) co_return true;
  // Newest first on the wire; handed on oldest first.
  for (auto it = children->rbegin(); it != children->rend(); ++it) {
    const json* data = polling::get_obj(*it, "data");
    const std::string id = data ? polling::str_or(*data, "id", "") : "";
    if (t.seen->contains(id) || reddit_older_than_start(*it, t.started_at)) continue;
    auto message = RedditAdapter::parse_comment(*it, t.own_name);
    if (!message) continue;
    t.seen->add(id);
    ChannelMessage delivered = std::move(*message);
    const bool accepted = co_await t.out.send(std::move(delivered));
    if (!accepted) co_return false;
  }
  co_return true;
}

asio::awaitable<void> run_reddit(RedditTask t) {
  std::chrono::milliseconds backoff = 1s;
  for (;;) {
    const auto waited = co_await social::wait_round(t.options.sleep, t.stop, kRedditInterval);
    if (waited == social::Waited::Signalled) log()->info("Reddit adapter shutting down");
    if (waited != social::Waited::Passed) break;
    auto token = co_await reddit_task_token(t);
    if (!token) {
      backoff = doubled(backoff, kRedditBackoffCeiling);
      // The back-off may last a minute: a stop ends it at once.
      if (co_await polling::pause_unless_stopped(t.options.sleep, t.stop, backoff)) continue;
      log()->info("Reddit adapter shutting down");
      break;
    }
    for (const auto& entry : t.subreddits) {
      const bool accepted = co_await poll_subreddit(t, entry, *token);
      if (!accepted) co_return;
    }
    backoff = 1s;
  }
  log()->info("Reddit polling loop stopped");
}

}  // namespace

bool RedditSeen::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

void RedditSeen::add(std::string id) {
  std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return;
  order_.push_back(std::move(id));
  if (order_.size() <= kRedditSeenLimit) return;
  // The oldest go: a comment still among the newest of its subreddit is kept.
  for (std::size_t i = 0; i < kRedditSeenCut; ++i) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

RedditAdapter::RedditAdapter(std::string client_id, std::string client_secret, std::string username,
                             std::string password, std::vector<std::string> subreddits,
                             social::SocialOptions options)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      username_(std::move(username)),
      password_(std::move(password)),
      subreddits_(std::move(subreddits)),
      options_(std::move(options)),
      auth_base_(social::trim_trailing_slashes(options_.auth_base.value_or(platform_endpoint("reddit", kRedditAuthHost)))),
      api_base_(social::trim_trailing_slashes(options_.api_base.value_or(platform_endpoint("reddit", kRedditApiHost)))),
      http_(social::request_client(30s, std::string(kRedditUserAgent))) {}

std::optional<ChannelMessage> RedditAdapter::parse_comment(const json& element, const std::string& own_name) {
  const json* data = polling::get_obj(element, "data");
  if (!data) return std::nullopt;
  if (polling::get_str(element, "kind") != "t1") return std::nullopt;
  const auto author = polling::str_or(*data, "author", "");
  if (base::ascii_iequals(author, own_name)) return std::nullopt;
  if (author == "[deleted]" || author == "[removed]") return std::nullopt;
  auto body = polling::str_or(*data, "body", "");
  if (body.empty()) return std::nullopt;
  const bool mentioned = social::names_account(body, "u/" + own_name);

  ChannelMessage m;
  m.channel = ChannelType::custom("reddit");
  m.platform_message_id = polling::str_or(*data, "id", "");
  // A reply goes to the comment itself: its fullname is what Reddit's comment call takes.
  m.sender = ChannelUser{
      .platform_id = polling::str_or(*data, "name", ""), .display_name = author, .internal_user_id = std::nullopt};
  m.content = slash_content(std::move(body), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = true;
  m.thread_id = polling::str_or(*data, "subreddit", "");
  m.metadata[std::string(kMetaSenderUserId)] = author;
  m.metadata[std::string(kMetaWasMentioned)] = mentioned;
  m.metadata["fullname"] = m.sender.platform_id;
  m.metadata["subreddit"] = *m.thread_id;
  m.metadata["link_id"] = polling::str_or(*data, "link_id", "");
  m.metadata["parent_id"] = polling::str_or(*data, "parent_id", "");
  if (auto link = polling::str_or(*data, "permalink", ""); !link.empty()) m.metadata["permalink"] = link;
  return m;
}

asio::awaitable<ChannelResult<base::SecretText>> RedditAdapter::get_token() {
  if (auto cached = reddit_cached(*tokens_, options_.now())) co_return std::move(*cached);
  RedditCredentials creds{client_id_, client_secret_, username_, password_};
  auto login = reddit_token_request(auth_base_, creds);
  auto res = co_await http_.send(std::move(login));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected(social::refused("Reddit OAuth2 token error", *res));
  std::string parse_error;
  auto answer = polling::parse_json(res->body, &parse_error);
  if (!answer) co_return std::unexpected(parse_error);
  auto token = polling::get_str(*answer, "access_token");
  if (!token) co_return std::unexpected(std::string("Missing access_token in Reddit OAuth2 response"));
  base::SecretText out(*token);
  reddit_store_token(*tokens_, *answer, std::move(*token), options_.now());
  co_return out;
}

asio::awaitable<ChannelResult<ChannelStream>> RedditAdapter::start() {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  auto req = base::HttpRequest::get(api_base_ + "/api/v1/me");
  social::add_bearer(req, *token);
  auto res = co_await http_.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected(social::refused("Reddit authentication failed", *res));
  std::string parse_error;
  auto me = polling::parse_json(res->body, &parse_error);
  if (!me) co_return std::unexpected(parse_error);
  std::string own_name = polling::str_or(*me, "name", "unknown");
  log()->info("Reddit adapter authenticated as u/{}", own_name);
  if (subreddits_.empty()) co_return std::unexpected(std::string("Reddit adapter: no subreddits configured to monitor"));
  log()->info("Reddit adapter monitoring {} subreddit(s): {}", subreddits_.size(), fmt::join(subreddits_, ", "));

  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  RedditTask task{.credentials = {client_id_, client_secret_, username_, password_},
                  .subreddits = subreddits_,
                  .own_name = std::move(own_name),
                  .auth_base = auth_base_,
                  .api_base = api_base_,
                  .http = http_,
                  .options = options_,
                  .tokens = tokens_,
                  .seen = seen_,
                  .stop = shutdown_.subscribe(),
                  .out = std::move(tx),
                  .started_at = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count())};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_reddit(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> RedditAdapter::send(const ChannelUser& user, ChannelContent content) {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  const auto text = reply_text(content, kRedditUnsupported);
  std::string body;
  for (auto piece : split_message(text, kRedditPieceBytes)) {
    if (!body.empty()) body += kRedditPieceJoin;
    body += piece;
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = api_base_ + "/api/comment";
  req.body = social::form_body({{"api_type", "json"}, {"thing_id", user.platform_id}, {"text", body}});
  req.header("Content-Type", "application/x-www-form-urlencoded");
  social::add_bearer(req, *token);
  auto res = co_await http_.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected(social::refused("Reddit comment API error", *res));
  std::string parse_error;
  auto answer = polling::parse_json(res->body, &parse_error);
  if (!answer) co_return std::unexpected(parse_error);
  // Reddit reports a refused comment (rate limit, locked thread) inside a 200 answer.
  if (const json* inner = polling::get_obj(*answer, "json")) {
    if (const json* errors = polling::get_array(*inner, "errors"); errors && !errors->empty()) {
      log()->warn("Reddit comment errors: {}", errors->dump());
      co_return std::unexpected("Reddit comment errors: " + errors->dump());
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> RedditAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_reddit_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.reddit;
  auto secret = read(cfg.client_secret_env, "Reddit (secret)");
  if (!secret || secret->empty()) return std::nullopt;
  auto password = read(cfg.password_env, "Reddit (password)");
  if (!password || password->empty()) return std::nullopt;
  return BuiltAdapter{std::make_shared<adapters::RedditAdapter>(cfg.client_id, std::move(*secret), cfg.username,
                                                                std::move(*password), cfg.subreddits),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
