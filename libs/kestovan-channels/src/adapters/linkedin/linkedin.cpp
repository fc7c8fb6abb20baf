#include "adapters/linkedin/linkedin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "adapters/webhook_frame/frame.hpp"
#include "channels_log.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kLinkedInPieceBytes = 3000;
constexpr auto kLinkedInInterval = 10s;
constexpr auto kLinkedInBackoffCeiling = 300s;
constexpr auto kLinkedInPieceGap = 500ms;
constexpr std::string_view kLinkedInOrgPrefix = "urn:li:organization:";

void add_linkedin_headers(base::HttpRequest& req, const base::SecretText& token) {
  social::add_bearer(req, token);
  req.header("X-Restli-Protocol-Version", "2.0.0");
  req.header("LinkedIn-Version", "202401");
}

struct LinkedInTask {
  std::string api_root;
  base::SecretText token;
  std::string organization_urn;
  base::HttpClient http;
  polling::Sleep sleep;
  std::shared_ptr<std::atomic<std::int64_t>> last_seen;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
};

asio::awaitable<ChannelResult<json>> fetch_linkedin_messages(LinkedInTask& t, std::int64_t since) {
  auto req = base::HttpRequest::get(t.api_root + "/organizationMessages?q=organization&organization=" +
                                    social::form_value(t.organization_urn) + "&count=50");
  add_linkedin_headers(req, t.token);
  auto res = co_await t.http.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected("LinkedIn: HTTP " + polling::status_text(*res));
  std::string parse_error;
  auto answer = polling::parse_json(res->body, &parse_error);
  if (!answer) co_return std::unexpected(parse_error);
  json kept = json::array();
  if (const json* elements = polling::get_array(*answer, "elements")) {
    for (const auto& e : *elements) {
      if (polling::get_i64(e, "createdAt").value_or(0) > since) kept.push_back(e);
    }
  }
  co_return kept;
}

ChannelMessage linkedin_message(LinkedInElement e, const std::string& organization_urn) {
  ChannelMessage m;
  m.channel = ChannelType::custom("linkedin");
  m.platform_message_id = std::move(e.id);
  m.sender = ChannelUser{.platform_id = e.sender_urn, .display_name = std::move(e.sender_name), .internal_user_id = {}};
  m.content = slash_content(std::move(e.text), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = false;
  m.thread_id = std::move(e.thread);
  m.metadata["sender_urn"] = std::move(e.sender_urn);
  m.metadata["organization_id"] = organization_urn;
  return m;
}

asio::awaitable<void> run_linkedin(LinkedInTask t) {
  std::chrono::milliseconds backoff = 1s;
  for (;;) {
    const auto waited = co_await social::wait_round(t.sleep, t.stop, kLinkedInInterval);
    if (waited == social::Waited::Signalled) log()->info("LinkedIn adapter shutting down");
    if (waited != social::Waited::Passed) break;
    const std::int64_t since = t.last_seen->load();
    auto elements = co_await fetch_linkedin_messages(t, since);
    if (!elements) {
      log()->warn("LinkedIn: poll error: {}, backing off {}", elements.error(), seconds_text(backoff));
      // The back-off may last minutes: a stop ends it at once.
      if (!co_await polling::pause_unless_stopped(t.sleep, t.stop, backoff)) {
        log()->info("LinkedIn adapter shutting down");
        break;
      }
      backoff = doubled(backoff, kLinkedInBackoffCeiling);
      continue;
    }
    backoff = 1s;
    std::int64_t newest = since;
    for (const auto& e : *elements) {
      auto parsed = LinkedInAdapter::parse_message_element(e);
      if (!parsed || parsed->sender_urn.find(t.organization_urn) != std::string::npos) continue;
      newest = std::max(newest, parsed->created_at);
      auto message = linkedin_message(std::move(*parsed), t.organization_urn);
      const bool accepted = co_await t.out.send(std::move(message));
      if (!accepted) co_return;
    }
    if (newest > since) t.last_seen->store(newest);
  }
  log()->info("LinkedIn polling loop stopped");
}

}  // namespace

LinkedInAdapter::LinkedInAdapter(std::string access_token, std::string organization_id, social::SocialOptions options)
    : token_(std::move(access_token)),
      organization_urn_(organization_id.starts_with("urn:") ? std::move(organization_id)
                                                             : std::string(kLinkedInOrgPrefix) + organization_id),
      options_(std::move(options)),
      api_root_(social::trim_trailing_slashes(options_.api_base.value_or(platform_endpoint("linkedin", kLinkedInApiRoot)))),
      http_(social::request_client()) {}

std::optional<LinkedInElement> LinkedInAdapter::parse_message_element(const json& element) {
  auto id = polling::get_str(element, "id");
  const json* body = polling::get_obj(element, "body");
  auto text = body ? polling::get_str(*body, "text") : std::nullopt;
  if (!id || !text || text->empty()) return std::nullopt;
  LinkedInElement e;
  e.id = std::move(*id);
  e.text = std::move(*text);
  e.sender_urn = polling::str_or(element, "from", "unknown");
  e.sender_name = polling::get_str(element, "fromName").value_or(polling::str_or(element, "senderName", "LinkedIn User"));
  e.created_at = polling::get_i64(element, "createdAt").value_or(0);
  e.thread = polling::get_str(element, "conversationId");
  if (!e.thread) e.thread = polling::get_str(element, "threadId");
  return e;
}

asio::awaitable<ChannelResult<ChannelStream>> LinkedInAdapter::start() {
  std::string_view org = organization_urn_;
  if (org.starts_with(kLinkedInOrgPrefix)) org.remove_prefix(kLinkedInOrgPrefix.size());
  auto req = base::HttpRequest::get(api_root_ + "/organizations/" + hooks::url_encode(org));
  add_linkedin_headers(req, token_);
  auto res = co_await http_.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected("LinkedIn auth failed (HTTP " + polling::status_text(*res) + ")");
  std::string parse_error;
  auto answer = polling::parse_json(res->body, &parse_error);
  if (!answer) co_return std::unexpected(parse_error);
  log()->info("LinkedIn adapter authenticated for org: {}", polling::str_or(*answer, "localizedName", "LinkedIn Org"));

  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  last_seen_->store(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  LinkedInTask task{.api_root = api_root_,
                    .token = token_,
                    .organization_urn = organization_urn_,
                    .http = http_,
                    .sleep = options_.sleep,
                    .last_seen = last_seen_,
                    .stop = shutdown_.subscribe(),
                    .out = std::move(tx)};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_linkedin(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> LinkedInAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto text = reply_text(content);
  const auto pieces = split_message(text, kLinkedInPieceBytes);
  for (auto piece : pieces) {
    json body = {{"recipients", json::array({user.platform_id})},
                 {"organization", organization_urn_},
                 {"body", {{"text", piece}}},
                 {"messageType", "MEMBER_TO_MEMBER"}};
    auto req = base::HttpRequest::post_json(api_root_ + "/organizationMessages", body.dump());
    add_linkedin_headers(req, token_);
    auto res = co_await http_.send(std::move(req));
    if (!res) co_return std::unexpected(res.error().message);
    if (!res->is_success()) co_return std::unexpected(social::refused("LinkedIn API error", *res));
    // Several pieces are paced so the platform keeps their order.
    if (pieces.size() > 1) co_await options_.sleep(kLinkedInPieceGap);
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> LinkedInAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_linkedin_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.linkedin;
  auto token = read(cfg.access_token_env, "LinkedIn");
  if (!token || token->empty()) return std::nullopt;
  return BuiltAdapter{std::make_shared<adapters::LinkedInAdapter>(std::move(*token), cfg.organization_id),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
