#include "adapters/ntfy/ntfy_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "adapters/common/social.hpp"
#include "channels_log.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kNtfyPieceBytes = 4096;
constexpr auto kNtfyRefusedCeiling = 120s;
constexpr auto kNtfyEndedCeiling = 60s;
constexpr std::string_view kNtfyDefaultSender = "ntfy-user";
constexpr std::string_view kNtfyReplyTitle = "Kestovan";

std::string normalise_server(std::string url) {
  if (url.empty()) return std::string(kNtfyPublicServer);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

base::HttpClient ntfy_client(bool streaming) {
  base::HttpClientOptions o;
  o.connect_timeout = 10s;
  if (streaming) {
    // The subscription stays open for as long as the server keeps it; ntfy sends a
    // keep-alive well within this silence, so a dead link shows as a read error.
    o.header_timeout = 30s;
    o.body_idle_timeout = 180s;
  } else {
    o.request_timeout = 30s;
  }
  auto client = base::HttpClient::create(std::move(o));
  return client ? std::move(*client) : base::HttpClient();
}

void add_bearer(base::HttpRequest& req, const base::SecretText& token) {
  if (!token.empty()) req.header("Authorization", "Bearer " + token.value(), true);
}

struct NtfyTask {
  std::string server_url;
  std::string topic;
  base::SecretText token;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
  std::shared_ptr<RecentIds> own_ids;
};

ChannelMessage ntfy_message(NtfyEvent ev, const std::string& topic) {
  const std::string sender = ev.title ? *ev.title : std::string(kNtfyDefaultSender);
  ChannelMessage m;
  m.channel = ChannelType::custom("ntfy");
  m.platform_message_id = std::move(ev.id);
  m.sender = ChannelUser{.platform_id = sender, .display_name = sender, .internal_user_id = std::nullopt};
  m.content = slash_content(std::move(ev.message), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = true;
  m.metadata["topic"] = topic;
  // The topic is the agents' inbox: everything on it is addressed to them.
  m.metadata[std::string(kMetaWasMentioned)] = true;
  return m;
}

enum class ReadEnd { Reconnect, Stopped, Closed };

// Reads one connected subscription until it ends, the signal comes or the bridge goes.
asio::awaitable<ReadEnd> read_ntfy_stream(NtfyTask& t, base::HttpStream& stream) {
  std::string pending;
  social::LineHandler on_line = [&t, &pending](std::string line) -> asio::awaitable<bool> {
    if (line.starts_with("data: ")) {
      pending = line.substr(6);
      co_return true;
    }
    if (!line.empty() || pending.empty()) co_return true;
    auto ev = NtfyAdapter::parse_sse_data(pending);
    pending.clear();
    if (!ev) co_return true;
    if (t.own_ids->take(ev->id)) co_return true;           // our own reply coming back
    auto message = ntfy_message(std::move(*ev), t.topic);  // named: see the co_await note in runtime.hpp
    co_return co_await t.out.send(std::move(message));
  };
  const auto outcome = co_await social::read_stream_lines(stream, t.stop, on_line);
  switch (outcome.end) {
    case social::StreamEnd::Stopped:
      log()->info("ntfy adapter shutting down");
      co_return ReadEnd::Stopped;
    case social::StreamEnd::Closed:
      co_return ReadEnd::Closed;
    case social::StreamEnd::Failed:
      log()->warn("ntfy: SSE read error: {}", outcome.error);
      co_return ReadEnd::Reconnect;
    case social::StreamEnd::Ended:
      log()->info("ntfy: SSE stream ended, reconnecting...");
      co_return ReadEnd::Reconnect;
  }
  co_return ReadEnd::Reconnect;
}

asio::awaitable<void> run_ntfy_subscription(NtfyTask t) {
  auto http = ntfy_client(true);
  auto backoff = std::chrono::milliseconds(1s);
  // The back-off may last minutes: a stop ends it at once.
  auto pause = [&]() { return sleep_unless_stopped(t.stop, backoff); };
  for (;;) {
    if (stop_seen(t.stop)) {
      log()->info("ntfy SSE loop stopped");
      co_return;
    }
    auto req = base::HttpRequest::get(t.server_url + "/" + t.topic + "/sse");
    add_bearer(req, t.token);
    auto opened = co_await http.open(std::move(req));
    if (!opened) {
      log()->warn("ntfy: SSE connection error: {}, backing off {}", opened.error().message, seconds_text(backoff));
      if (!co_await pause()) break;
      backoff = doubled(backoff, kNtfyRefusedCeiling);
      continue;
    }
    if (opened->status() < 200 || opened->status() >= 300) {
      log()->warn("ntfy: SSE returned HTTP {}", status_text(opened->status()));
      opened->cancel();
      if (!co_await pause()) break;
      backoff = doubled(backoff, kNtfyRefusedCeiling);
      continue;
    }
    backoff = 1s;
    log()->info("ntfy: SSE stream connected for topic {}", t.topic);
    const auto end = co_await read_ntfy_stream(t, *opened);
    if (end != ReadEnd::Reconnect) co_return;
    if (stop_seen(t.stop)) continue;
    if (!co_await pause()) break;
    backoff = doubled(backoff, kNtfyEndedCeiling);
  }
  log()->info("ntfy adapter shutting down");
}

}  // namespace

void RecentIds::add(std::string id) {
  std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return;
  order_.push_back(std::move(id));
  while (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool RecentIds::take(const std::string& id) {
  std::lock_guard lock(mu_);
  if (ids_.erase(id) == 0) return false;
  std::erase(order_, id);
  return true;
}

NtfyAdapter::NtfyAdapter(std::string server_url, std::string topic, std::string token)
    : server_url_(normalise_server(std::move(server_url))),
      topic_(std::move(topic)),
      token_(std::move(token)),
      http_(ntfy_client(false)) {}

std::optional<NtfyEvent> NtfyAdapter::parse_sse_data(std::string_view data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto event = j.find("event");
  if (event == j.end() || !event->is_string() || event->get<std::string>() != "message") return std::nullopt;
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  auto message = j.find("message");
  if (message == j.end() || !message->is_string() || message->get<std::string>().empty()) return std::nullopt;
  NtfyEvent ev{.id = id->get<std::string>(), .message = message->get<std::string>(), .title = std::nullopt};
  if (auto title = j.find("title"); title != j.end() && title->is_string()) ev.title = title->get<std::string>();
  return ev;
}

asio::awaitable<ChannelResult<ChannelStream>> NtfyAdapter::start() {
  log()->info("ntfy adapter subscribing to {}/{}", server_url_, topic_);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  NtfyTask task{.server_url = server_url_,
                .topic = topic_,
                .token = token_,
                .stop = shutdown_.subscribe(),
                .out = std::move(tx),
                .own_ids = own_ids_};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_ntfy_subscription(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> NtfyAdapter::send(const ChannelUser&, ChannelContent content) {
  auto text = reply_text(content);
  std::optional<std::string> title(kNtfyReplyTitle);
  co_return co_await publish(std::move(text), std::move(title));
}

asio::awaitable<ChannelResult<>> NtfyAdapter::publish(std::string text, std::optional<std::string> title) {
  for (auto piece : split_message(text, kNtfyPieceBytes)) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = server_url_ + "/" + topic_;
    req.body = std::string(piece);
    add_bearer(req, token_);
    req.header("Content-Type", "text/plain");
    if (title) req.header("Title", *title);
    auto res = co_await http_.send(std::move(req));
    if (!res) co_return std::unexpected(res.error().message);
    if (!res->is_success()) {
      co_return std::unexpected("ntfy publish error " + status_text(res->status) + ": " + res->body);
    }
    // The answer names the published message; its echo on our subscription is dropped.
    auto answer = nlohmann::json::parse(res->body, nullptr, false);
    if (answer.is_object()) {
      if (auto id = answer.find("id"); id != answer.end() && id->is_string()) own_ids_->add(id->get<std::string>());
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> NtfyAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_ntfy_adapter(const types::ChannelsConfig& channels, const TokenReader&) {
  const auto& cfg = *channels.ntfy;
  // The token is optional: without one the server is used unauthenticated.
  std::string token;
  if (!cfg.token_env.empty()) token = types::process_env(cfg.token_env).value_or("");
  return BuiltAdapter{std::make_shared<adapters::NtfyAdapter>(cfg.server_url, cfg.topic, std::move(token)),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
