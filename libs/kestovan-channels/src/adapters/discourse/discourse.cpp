#include "adapters/discourse/discourse.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "adapters/builders.hpp"
#include "channels_log.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kDiscoursePieceBytes = 32000;
constexpr auto kDiscourseInterval = 10s;
constexpr auto kDiscourseBackoffCeiling = 120s;

std::uint64_t discourse_u64(const json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> discourse_topic_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

void add_discourse_headers(base::HttpRequest& req, const base::SecretText& key, const std::string& username) {
  req.header("Api-Key", key.value(), true);
  req.header("Api-Username", username);
}

struct DiscourseClient {
  std::string base_url;
  base::SecretText api_key;
  std::string api_username;
  base::HttpClient http;

  asio::awaitable<ChannelResult<json>> latest_posts() const {
    auto req = base::HttpRequest::get(base_url + "/posts.json");
    add_discourse_headers(req, api_key, api_username);
    auto res = co_await http.send(std::move(req));
    if (!res) co_return std::unexpected(res.error().message);
    if (!res->is_success()) co_return std::unexpected("Discourse: HTTP " + polling::status_text(*res));
    std::string parse_error;
    auto answer = polling::parse_json(res->body, &parse_error);
    if (!answer) co_return std::unexpected(parse_error);
    const json* posts = polling::get_array(*answer, "latest_posts");
    co_return posts ? *posts : json::array();
  }
};

struct DiscourseTask {
  DiscourseClient client;
  std::vector<std::string> categories;
  std::string own_name;
  polling::Sleep sleep;
  std::shared_ptr<std::atomic<std::uint64_t>> last_post_id;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
};

asio::awaitable<void> run_discourse(DiscourseTask t) {
  std::chrono::milliseconds backoff = 1s;
  for (;;) {
    const auto waited = co_await social::wait_round(t.sleep, t.stop, kDiscourseInterval);
    if (waited == social::Waited::Signalled) log()->info("Discourse adapter shutting down");
    if (waited != social::Waited::Passed) break;
    const std::uint64_t previous = t.last_post_id->load();
    auto posts = co_await t.client.latest_posts();
    if (!posts) {
      log()->warn("Discourse: poll error: {}, backing off {}", posts.error(), seconds_text(backoff));
      // The back-off may last two minutes: a stop ends it at once.
      if (!co_await polling::pause_unless_stopped(t.sleep, t.stop, backoff)) {
        log()->info("Discourse adapter shutting down");
        break;
      }
      backoff = doubled(backoff, kDiscourseBackoffCeiling);
      continue;
    }
    backoff = 1s;
    std::uint64_t newest = previous;
    for (auto it = posts->rbegin(); it != posts->rend(); ++it) {
      const auto id = discourse_u64(*it, "id");
      if (id <= previous) continue;
      auto message = DiscourseAdapter::parse_post(*it, t.own_name, t.client.api_username, t.categories);
      if (!message) continue;
      newest = std::max(newest, id);
      ChannelMessage delivered = std::move(*message);
      const bool accepted = co_await t.out.send(std::move(delivered));
      if (!accepted) co_return;
    }
    if (newest > previous) t.last_post_id->store(newest);
  }
  log()->info("Discourse polling loop stopped");
}

}  // namespace

DiscourseAdapter::DiscourseAdapter(std::string base_url, std::string api_key, std::string api_username,
                                   std::vector<std::string> categories, social::SocialOptions options)
    : base_url_(social::trim_trailing_slashes(std::move(base_url))),
      api_key_(std::move(api_key)),
      api_username_(std::move(api_username)),
      categories_(std::move(categories)),
      options_(std::move(options)),
      http_(social::request_client()) {}

std::optional<ChannelMessage> DiscourseAdapter::parse_post(const json& post, const std::string& own_name,
                                                           const std::string& api_username,
                                                           const std::vector<std::string>& categories) {
  const auto username = polling::str_or(post, "username", "unknown");
  if (username == own_name || username == api_username) return std::nullopt;
  auto raw = polling::str_or(post, "raw", "");
  if (raw.empty()) return std::nullopt;
  const auto category = polling::str_or(post, "category_slug", "");
  if (!categories.empty() && std::find(categories.begin(), categories.end(), category) == categories.end())
    return std::nullopt;
  const auto topic_id = discourse_u64(post, "topic_id");
  const bool mentioned = social::names_account(raw, "@" + own_name);

  ChannelMessage m;
  m.channel = ChannelType::custom("discourse");
  m.platform_message_id = "discourse-post-" + std::to_string(discourse_u64(post, "id"));
  m.sender = ChannelUser{.platform_id = username,
                         .display_name = polling::str_or(post, "display_username", username),
                         .internal_user_id = std::nullopt};
  m.content = slash_content(std::move(raw), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = true;
  m.thread_id = "topic-" + std::to_string(topic_id);
  m.metadata["topic_id"] = topic_id;
  m.metadata["topic_slug"] = polling::str_or(post, "topic_slug", "");
  m.metadata["post_number"] = discourse_u64(post, "post_number");
  m.metadata["category"] = category;
  m.metadata[std::string(kMetaWasMentioned)] = mentioned;
  return m;
}

asio::awaitable<ChannelResult<ChannelStream>> DiscourseAdapter::start() {
  auto req = base::HttpRequest::get(base_url_ + "/session/current.json");
  add_discourse_headers(req, api_key_, api_username_);
  auto res = co_await http_.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected("Discourse auth failed (HTTP " + polling::status_text(*res) + ")");
  std::string parse_error;
  auto me = polling::parse_json(res->body, &parse_error);
  if (!me) co_return std::unexpected(parse_error);
  const json* user = polling::get_obj(*me, "current_user");
  std::string own_name = user ? polling::str_or(*user, "username", api_username_) : api_username_;
  log()->info("Discourse adapter authenticated as {}", own_name);

  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  DiscourseClient client{base_url_, api_key_, api_username_, http_};
  // What is there at start is not answered: the newest post so far is the watermark.
  if (auto posts = co_await client.latest_posts(); posts && !posts->empty()) {
    last_post_id_->store(discourse_u64(posts->front(), "id"));
  }
  DiscourseTask task{.client = std::move(client),
                     .categories = categories_,
                     .own_name = std::move(own_name),
                     .sleep = options_.sleep,
                     .last_post_id = last_post_id_,
                     .stop = shutdown_.subscribe(),
                     .out = std::move(tx)};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_discourse(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> DiscourseAdapter::create_post(std::uint64_t topic_id, std::string text) {
  for (auto piece : split_message(text, kDiscoursePieceBytes)) {
    json body = json::object();
    body["raw"] = piece;
    body["topic_id"] = topic_id;
    auto req = base::HttpRequest::post_json(base_url_ + "/posts.json", body.dump());
    add_discourse_headers(req, api_key_, api_username_);
    auto res = co_await http_.send(std::move(req));
    if (!res) co_return std::unexpected(res.error().message);
    if (!res->is_success()) co_return std::unexpected(social::refused("Discourse API error", *res));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> DiscourseAdapter::send(const ChannelUser& user, ChannelContent content) {
  auto topic = discourse_topic_number(user.platform_id);
  if (!topic || *topic == 0)
    co_return std::unexpected(std::string("Discourse: cannot send without topic_id in platform_id"));
  auto text = reply_text(content);
  co_return co_await create_post(*topic, std::move(text));
}

asio::awaitable<ChannelResult<>> DiscourseAdapter::send_in_thread(const ChannelUser&, ChannelContent content,
                                                                  const std::string& thread_id) {
  std::string_view id = thread_id;
  if (id.starts_with("topic-")) id.remove_prefix(6);
  auto topic = discourse_topic_number(id);
  if (!topic) co_return std::unexpected(std::string("Discourse: invalid thread_id format"));
  auto text = reply_text(content);
  co_return co_await create_post(*topic, std::move(text));
}

asio::awaitable<ChannelResult<>> DiscourseAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_discourse_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.discourse;
  auto key = read(cfg.api_key_env, "Discourse");
  if (!key || key->empty()) return std::nullopt;
  return BuiltAdapter{
      std::make_shared<adapters::DiscourseAdapter>(cfg.base_url, std::move(*key), cfg.api_username, cfg.categories),
      cfg.default_agent};
}

}  // namespace kestovan::channels
