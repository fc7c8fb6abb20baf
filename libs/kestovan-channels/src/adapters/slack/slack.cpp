#include "adapters/slack/slack.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/channels/adapters/backoff.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using gateway::WsEvent;
using nlohmann::json;

namespace {

constexpr std::size_t kSlackPieceBytes = 3000;

bool slack_ok(const json& j) {
  const auto* ok = gateway::member(j, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

base::HttpRequest slack_request(std::string url, const base::SecretText& token) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.header("Authorization", "Bearer " + token.value(), true);
  return req;
}

struct SlackTask {
  std::string api_base;
  base::SecretText app_token;
  std::vector<std::string> allowed_channels;
  bool auto_thread_reply = true;
  base::HttpClient client;
  std::shared_ptr<SlackState> state;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

asio::awaitable<std::expected<std::string, std::string>> slack_socket_url(const SlackTask& t) {
  auto req = slack_request(t.api_base + "/apps.connections.open", t.app_token);
  req.header("Content-Type", "application/x-www-form-urlencoded");
  auto got = co_await t.client.send(std::move(req));
  if (!got) co_return std::unexpected(got.error().message);
  auto body = gateway::parse_json(got->body);
  if (!body) co_return std::unexpected(std::string("response is not JSON"));
  if (!slack_ok(*body)) {
    co_return std::unexpected("Slack apps.connections.open failed: " +
                              gateway::text_at(*body, "error", "unknown error"));
  }
  const auto* url = gateway::member(*body, "url");
  if (!url || !url->is_string()) co_return std::unexpected(std::string("Missing 'url' in connections.open response"));
  co_return url->get<std::string>();
}

enum class SlackNext { Leave, End };

asio::awaitable<SlackNext> slack_connection(SlackTask& t, gateway::WsSession& ws) {
  for (;;) {
    auto ev = co_await ws.next(t.stop);
    switch (ev.kind) {
      case WsEvent::Kind::Stop:
        ws.close();
        co_return SlackNext::End;
      case WsEvent::Kind::Closed:
        log()->info("Slack Socket Mode closed by server");
        co_return SlackNext::Leave;
      case WsEvent::Kind::Error:
        log()->warn("Slack WebSocket error: {}", ev.data);
        co_return SlackNext::Leave;
      case WsEvent::Kind::Binary:
      case WsEvent::Kind::Timer:
        continue;
      case WsEvent::Kind::Text:
        break;
    }
    auto frame = gateway::parse_json(ev.data);
    if (!frame) {
      log()->warn("Slack: failed to parse message: {}", "not JSON");
      continue;
    }
    const auto type = gateway::text_at(*frame, "type");
    if (type == "hello") {
      log()->debug("Slack Socket Mode hello received");
    } else if (type == "events_api") {
      // Acknowledged first: Slack redelivers an envelope it has not heard back about.
      const auto envelope = gateway::text_at(*frame, "envelope_id");
      if (!envelope.empty()) {
        auto ack = json{{"envelope_id", envelope}}.dump();  // apart: g++ 12 and braces beside a co_await
        auto acked = co_await ws.send_text(std::move(ack));
        if (!acked) {
          log()->error("Slack: failed to send ack: {}", acked.error());
          co_return SlackNext::Leave;
        }
      }
      const auto* payload = gateway::member(*frame, "payload");
      const auto* event = payload ? gateway::member(*payload, "event") : nullptr;
      if (!event) continue;
      auto msg = parse_slack_event(*event, *t.state, t.allowed_channels, t.auto_thread_reply);
      if (!msg) continue;
      log()->debug("Slack message from {}: {}", msg->sender.display_name, debug_text(msg->content));
      const bool taken = co_await t.queue.send(std::move(*msg));
      if (!taken) co_return SlackNext::End;
    } else if (type == "disconnect") {
      log()->info("Slack disconnect request: {}", gateway::text_at(*frame, "reason", "unknown"));
      co_return SlackNext::Leave;
    } else {
      log()->debug("Slack envelope type: {}", type);
    }
  }
}

asio::awaitable<void> slack_socket_task(SlackTask t) {
  Backoff backoff;
  for (;;) {
    if (t.stop.borrow()) break;
    auto url = co_await slack_socket_url(t);
    if (!url) {
      log()->warn("Slack: failed to get WebSocket URL: {}, retrying in {}", url.error(),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    log()->info("Connecting to Slack Socket Mode...");
    auto ws = co_await gateway::WsSession::open(*url);
    if (!ws) {
      log()->warn("Slack WebSocket connection failed: {}, retrying in {}", ws.error(),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    backoff.reset();
    log()->info("Slack Socket Mode connected");
    if (co_await slack_connection(t, *ws) == SlackNext::End) co_return;
    if (t.stop.borrow()) break;
    log()->warn("Slack: reconnecting in {}", gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Slack Socket Mode loop stopped");
}

asio::awaitable<void> slack_sweeper_task(std::shared_ptr<SlackState> state, std::chrono::seconds ttl,
                                         std::chrono::seconds period, base::WatchReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto stopped = [](bool s) { return s; };
  for (;;) {
    state->threads.sweep(ttl);
    asio::steady_timer timer(ex, period);
    auto tick = timer.async_wait(asio::use_awaitable);
    auto told = stop.wait_for(stopped);
    auto first = co_await (std::move(tick) || std::move(told));
    if (first.index() == 1) co_return;
  }
}

}  // namespace

void SlackThreads::touch(const std::string& root) {
  std::lock_guard lock(mutex_);
  last_[root] = now_();
}

bool SlackThreads::follow_up(const std::string& root) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(root);
  if (it == last_.end()) return false;
  it->second = now_();
  return true;
}

void SlackThreads::sweep(std::chrono::seconds ttl) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  std::erase_if(last_, [&](const auto& e) { return now - e.second >= ttl; });
}

bool SlackThreads::contains(const std::string& root) const {
  std::lock_guard lock(mutex_);
  return last_.contains(root);
}

std::optional<ChannelMessage> parse_slack_event(const json& event, SlackState& state,
                                                const std::vector<std::string>& allowed_channels,
                                                bool auto_thread_reply) {
  const auto type = gateway::text_at(event, "type");
  if (type != "app_mention" && type != "message") return std::nullopt;
  // Subtypes are joins, edits, deletions and the like; an edited message is not a new one.
  if (const auto* sub = gateway::member(event, "subtype"); sub && sub->is_string()) return std::nullopt;
  if (gateway::member(event, "bot_id")) return std::nullopt;
  const auto* user = gateway::member(event, "user");
  if (!user || !user->is_string()) return std::nullopt;
  const auto sender = user->get<std::string>();
  const auto bot = state.bot();
  if (bot && *bot == sender) return std::nullopt;
  const auto* channel = gateway::member(event, "channel");
  if (!channel || !channel->is_string()) return std::nullopt;
  const auto channel_id = channel->get<std::string>();
  if (!allowed_channels.empty() &&
      std::find(allowed_channels.begin(), allowed_channels.end(), channel_id) == allowed_channels.end()) {
    return std::nullopt;
  }
  auto text = gateway::text_at(event, "text");
  if (text.empty()) return std::nullopt;
  const auto ts = gateway::text_at(event, "ts", "0");

  ChannelMessage msg;
  msg.channel = ChannelType::Kind::Slack;
  msg.platform_message_id = ts;
  msg.sender.platform_id = channel_id;
  msg.sender.display_name = sender;
  msg.is_group = true;
  msg.timestamp = base::Timestamp::now();
  {
    const auto whole = std::string_view(ts).substr(0, ts.find('.'));
    std::int64_t seconds = 0;
    auto digits = whole.starts_with('+') ? whole.substr(1) : whole;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      msg.timestamp = base::Timestamp::from_unix_seconds(seconds);
    }
  }
  const auto* thread = gateway::member(event, "thread_ts");
  const std::optional<std::string> root =
      thread && thread->is_string() ? std::optional(thread->get<std::string>()) : std::nullopt;
  msg.metadata[std::string(kMetaSenderUserId)] = sender;
  if (type == "app_mention") msg.metadata[std::string(kMetaWasMentioned)] = true;
  bool mentioned = false;
  if (bot && text.find("<@" + *bot + ">") != std::string::npos) {
    mentioned = true;
    msg.metadata[std::string(kMetaWasMentioned)] = true;
    if (root) state.threads.touch(*root);
  }
  if (!mentioned && auto_thread_reply && root && state.threads.follow_up(*root)) {
    msg.metadata[std::string(kMetaWasMentioned)] = true;
  }
  msg.thread_id = root ? *root : ts;
  msg.content = gateway::text_or_command(std::move(text), false);
  return msg;
}

SlackAdapter::SlackAdapter(std::string app_token, std::string bot_token, SlackOptions options)
    : app_token_(std::move(app_token)),
      bot_token_(std::move(bot_token)),
      options_(std::move(options)),
      client_(gateway::make_http_client()),
      state_(std::make_shared<SlackState>(options_.clock)) {}

asio::awaitable<ChannelResult<ChannelStream>> SlackAdapter::start() {
  if (auto ok = life_.begin("Slack"); !ok) co_return std::unexpected(ok.error());
  auto got = co_await client_.send(slack_request(options_.api_base + "/auth.test", bot_token_));
  if (!got) co_return std::unexpected(got.error().message);
  auto body = gateway::parse_json(got->body);
  if (!body) co_return std::unexpected(std::string("Slack auth.test answer is not JSON"));
  if (!slack_ok(*body)) {
    co_return std::unexpected("Slack auth.test failed: " + gateway::text_at(*body, "error", "unknown error"));
  }
  const auto user_id = gateway::text_at(*body, "user_id", "unknown");
  {
    std::lock_guard lock(state_->mutex);
    state_->bot_user_id = user_id;
  }
  log()->info("Slack bot authenticated (user_id: {})", user_id);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  const std::chrono::seconds ttl(options_.thread_ttl_hours * 3600);
  co_await gateway::spawn(slack_sweeper_task(state_, ttl, options_.sweep_period, life_.watch()));
  SlackTask task{
      options_.api_base, app_token_,   options_.allowed_channels, options_.auto_thread_reply, client_, state_,
      life_.watch(),     std::move(tx)};
  co_await gateway::spawn(slack_socket_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> SlackAdapter::post(const std::string& channel, const std::string& text,
                                                    const std::string* thread) {
  for (auto piece : split_message(text, kSlackPieceBytes)) {
    json body = {{"channel", channel},
                 {"text", piece},
                 {"unfurl_links", options_.unfurl_links},
                 {"unfurl_media", options_.unfurl_links}};
    if (thread) body["thread_ts"] = *thread;
    auto req = slack_request(options_.api_base + "/chat.postMessage", bot_token_);
    req.header("Content-Type", "application/json; charset=utf-8");
    req.body = body.dump();
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(got.error().message);
    auto answer = gateway::parse_json(got->body);
    if (!answer) co_return std::unexpected(std::string("Slack chat.postMessage answer is not JSON"));
    if (!slack_ok(*answer)) {
      // A refused piece is a failed delivery: the bridge records it.
      const auto error = gateway::text_at(*answer, "error", "unknown");
      log()->warn("Slack chat.postMessage failed: {}", error);
      co_return std::unexpected("Slack chat.postMessage failed: " + error);
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> SlackAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  co_return co_await post(user.platform_id, text, nullptr);
}

asio::awaitable<ChannelResult<>> SlackAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                                              const std::string& thread_id) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  co_return co_await post(user.platform_id, text, &thread_id);
}

asio::awaitable<ChannelResult<>> SlackAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_slack_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.slack;
  auto app = read(cfg.app_token_env, "Slack");
  if (!app) return std::nullopt;
  auto bot = read(cfg.bot_token_env, "Slack");
  if (!bot) return std::nullopt;
  SlackOptions options;
  options.allowed_channels = cfg.allowed_channels;
  options.auto_thread_reply = cfg.auto_thread_reply;
  options.thread_ttl_hours = cfg.thread_ttl_hours;
  options.unfurl_links = cfg.unfurl_links;
  options.api_base = platform_endpoint("slack", kSlackApiBase);
  return BuiltAdapter{std::make_shared<SlackAdapter>(std::move(*app), std::move(*bot), std::move(options)),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
