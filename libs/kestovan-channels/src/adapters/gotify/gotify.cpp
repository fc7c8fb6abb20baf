#include "adapters/gotify/gotify.hpp"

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

constexpr std::size_t kGotifyPieceBytes = 65535;
constexpr std::size_t kGotifyOwnIdsKept = 10000;

// The tokens travel in URLs: whatever a client error says about one is cut out.
std::string gotify_scrub(std::string text, const base::SecretText& a, const base::SecretText& b) {
  for (const auto* s : {&a, &b}) {
    if (s->empty()) continue;
    for (auto at = text.find(s->value()); at != std::string::npos; at = text.find(s->value())) {
      text.replace(at, s->value().size(), base::kRedactedText);
    }
  }
  return text;
}

std::optional<std::uint64_t> gotify_unsigned(const json& j, std::string_view key) {
  const auto* m = gateway::member(j, key);
  if (m && m->is_number_unsigned()) return m->get<std::uint64_t>();
  return std::nullopt;
}

struct GotifyTask {
  std::string url;
  base::SecretText token;
  std::shared_ptr<GotifyOwnPosts> own;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

ChannelMessage gotify_inbound(GotifyStreamMessage m) {
  ChannelMessage msg;
  msg.channel = ChannelType::custom("gotify");
  msg.platform_message_id = "gotify-" + std::to_string(m.id);
  msg.sender.platform_id = "app-" + std::to_string(m.app_id);
  msg.sender.display_name = m.title.empty() ? msg.sender.platform_id : m.title;
  msg.timestamp = base::Timestamp::now();
  msg.metadata["title"] = m.title;
  msg.metadata["priority"] = m.priority;
  msg.metadata["app_id"] = m.app_id;
  msg.content = gateway::text_or_command(std::move(m.message), true);
  return msg;
}

asio::awaitable<void> gotify_task(GotifyTask t) {
  // Failed attempts back off to two minutes; a lost connection starts again from 1 s.
  Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(120));
  for (;;) {
    if (t.stop.borrow()) break;
    log()->info("Gotify: connecting WebSocket...");
    auto ws = co_await gateway::WsSession::open(t.url);
    if (!ws) {
      log()->warn("Gotify: WebSocket connection failed: {}, backing off {}", gotify_scrub(ws.error(), t.token, t.token),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    backoff.reset();
    log()->info("Gotify: WebSocket connected");
    bool leave = false;
    while (!leave) {
      auto ev = co_await ws->next(t.stop);
      switch (ev.kind) {
        case WsEvent::Kind::Stop:
          log()->info("Gotify adapter shutting down");
          co_return;
        case WsEvent::Kind::Closed:
          log()->info("Gotify: WebSocket closed by server");
          leave = true;
          break;
        case WsEvent::Kind::Error:
          log()->warn("Gotify: WebSocket read error: {}", gotify_scrub(ev.data, t.token, t.token));
          leave = true;
          break;
        case WsEvent::Kind::Text: {
          auto m = parse_gotify_message(ev.data);
          if (!m) break;
          if (t.own->is_own(*m)) {
            log()->debug("Gotify: dropped our own message {}", m->id);
            break;
          }
          const bool taken = co_await t.queue.send(gotify_inbound(std::move(*m)));
          if (!taken) co_return;
          break;
        }
        case WsEvent::Kind::Binary:
        case WsEvent::Kind::Timer:
          break;
      }
    }
    if (t.stop.borrow()) break;
    log()->warn("Gotify: reconnecting in {}...", gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Gotify WebSocket loop stopped");
}

}  // namespace

std::optional<GotifyStreamMessage> parse_gotify_message(std::string_view frame) {
  auto j = gateway::parse_json(frame);
  if (!j) return std::nullopt;
  auto id = gotify_unsigned(*j, "id");
  if (!id) return std::nullopt;
  auto message = gateway::text_at(*j, "message");
  if (message.empty()) return std::nullopt;
  GotifyStreamMessage m;
  m.id = *id;
  m.message = std::move(message);
  m.title = gateway::text_at(*j, "title");
  m.priority = static_cast<std::uint8_t>(gotify_unsigned(*j, "priority").value_or(0) & 0xff);
  m.app_id = gotify_unsigned(*j, "appid").value_or(0);
  return m;
}

void GotifyOwnPosts::record(std::uint64_t id, std::optional<std::uint64_t> app_id) {
  std::lock_guard lock(mutex_);
  if (ids_.size() >= kGotifyOwnIdsKept) ids_.erase(ids_.begin());
  ids_.insert(id);
  if (app_id) app_id_ = app_id;
}

bool GotifyOwnPosts::is_own(const GotifyStreamMessage& m) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(m.id) || (app_id_ && *app_id_ == m.app_id);
}

GotifyAdapter::GotifyAdapter(std::string server_url, std::string app_token, std::string client_token)
    : server_url_(std::move(server_url)),
      app_token_(std::move(app_token)),
      client_token_(std::move(client_token)),
      client_(gateway::make_http_client()),
      own_(std::make_shared<GotifyOwnPosts>()) {
  while (server_url_.ends_with('/')) server_url_.pop_back();
}

std::string GotifyAdapter::stream_url() const {
  std::string base = server_url_;
  for (auto [from, to] : {std::pair{"https://", "wss://"}, std::pair{"http://", "ws://"}}) {
    for (auto at = base.find(from); at != std::string::npos; at = base.find(from, at)) {
      base.replace(at, std::string_view(from).size(), to);
    }
  }
  return base + "/stream?token=" + client_token_.value();
}

asio::awaitable<ChannelResult<ChannelStream>> GotifyAdapter::start() {
  if (auto ok = life_.begin("Gotify"); !ok) co_return std::unexpected(ok.error());
  auto got =
      co_await client_.send(base::HttpRequest::get(server_url_ + "/current/user?token=" + client_token_.value()));
  if (!got) co_return std::unexpected(gotify_scrub(got.error().message, app_token_, client_token_));
  if (!got->is_success()) co_return std::unexpected("Gotify auth failed (HTTP " + gateway::status_text(*got) + ")");
  auto user = gateway::parse_json(got->body);
  if (!user) co_return std::unexpected(std::string("Gotify: current/user answer is not JSON"));
  log()->info("Gotify adapter authenticated as {}", gateway::text_at(*user, "name", "gotify-user"));
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  GotifyTask task{stream_url(), client_token_, own_, life_.watch(), std::move(tx)};
  co_await gateway::spawn(gotify_task(std::move(task)));
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> GotifyAdapter::send(const ChannelUser&, ChannelContent content) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  const auto pieces = split_message(text, kGotifyPieceBytes);
  const std::string title = "Kestovan";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto piece_title =
        pieces.size() == 1 ? title : title + " (" + std::to_string(i + 1) + "/" + std::to_string(pieces.size()) + ")";
    auto req =
        base::HttpRequest::post_json(server_url_ + "/message?token=" + app_token_.value(),
                                     json{{"message", pieces[i]}, {"priority", 5}, {"title", piece_title}}.dump());
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return std::unexpected(gotify_scrub(got.error().message, app_token_, client_token_));
    if (!got->is_success()) {
      co_return std::unexpected("Gotify API error " + gateway::status_text(*got) + ": " + got->body);
    }
    if (auto answer = gateway::parse_json(got->body)) {
      if (auto id = gotify_unsigned(*answer, "id")) own_->record(*id, gotify_unsigned(*answer, "appid"));
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> GotifyAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_gotify_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.gotify;
  if (cfg.server_url.empty()) {
    log()->warn("Gotify channel: server_url is not set");
    return std::nullopt;
  }
  auto app = read(cfg.app_token_env, "Gotify");
  if (!app) return std::nullopt;
  auto client = read(cfg.client_token_env, "Gotify");
  if (!client) return std::nullopt;
  return BuiltAdapter{std::make_shared<GotifyAdapter>(cfg.server_url, std::move(*app), std::move(*client)),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
