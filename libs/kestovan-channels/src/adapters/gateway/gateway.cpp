#include "adapters/gateway/gateway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestovan/base/json_depth.hpp"
#include "kestovan/channels/bridge/commands.hpp"

namespace kestovan::channels::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long a closing connection may wait for the peer's close frame before it is dropped.
constexpr std::chrono::seconds kCloseGrace{2};

// Reads the connection for the session, one frame ahead: a loop that is busy (a full inbound
// queue) holds the reader back instead of piling frames up.
asio::awaitable<void> pump_frames(base::WebSocketClient ws, base::ChannelSender<WsEvent> tx) {
  for (;;) {
    auto got = co_await ws.receive();
    WsEvent ev;
    if (!got) {
      ev = {WsEvent::Kind::Error, got.error().message};
    } else if (!*got) {
      ev = {WsEvent::Kind::Closed, {}, ws.peer_close()};
    } else {
      ev = {(*got)->binary ? WsEvent::Kind::Binary : WsEvent::Kind::Text, std::move((*got)->data)};
    }
    const bool last = ev.kind == WsEvent::Kind::Error || ev.kind == WsEvent::Kind::Closed;
    const bool taken = co_await tx.send(std::move(ev));
    if (!taken) {
      ws.abort();
      co_return;
    }
    if (last) co_return;
  }
}

// Receives into `slot`. A frame that arrives just as the stop or the timer wins the race is
// kept there for the next call instead of being dropped with the losing branch's result.
asio::awaitable<void> receive_frame_into(base::ChannelReceiver<WsEvent>& frames, std::optional<WsEvent>& slot) {
  auto got = co_await frames.receive();
  if (got) slot = std::move(*got);
}

asio::awaitable<void> close_then_drop(base::WebSocketClient ws) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kCloseGrace);
  auto closing = ws.close();
  auto waited = timer.async_wait(asio::use_awaitable);
  co_await (std::move(closing) || std::move(waited));
  ws.abort();
}

}  // namespace

struct WsSession::State {
  State(base::WebSocketClient c, asio::any_io_executor e) : ws(std::move(c)), ex(std::move(e)) {}
  base::WebSocketClient ws;
  asio::any_io_executor ex;
  base::ChannelReceiver<WsEvent> frames;
  std::optional<WsEvent> pending;  // received while another branch of `next` won
  bool done = false;
};

asio::awaitable<std::expected<WsSession, std::string>> WsSession::open(std::string url,
                                                                       base::WebSocketOptions options) {
  if (options.max_message_bytes > kMaxFrameBytes) options.max_message_bytes = kMaxFrameBytes;
  auto connected = co_await base::WebSocketClient::connect(std::move(url), std::move(options));
  if (!connected) co_return std::unexpected(connected.error().message);
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_unique<State>(*connected, ex);
  auto [tx, rx] = base::make_channel<WsEvent>(1);
  state->frames = std::move(rx);
  asio::co_spawn(ex, pump_frames(state->ws, std::move(tx)), asio::detached);
  co_return WsSession(std::move(state));
}

WsSession::WsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
WsSession::WsSession(WsSession&&) noexcept = default;
WsSession& WsSession::operator=(WsSession&&) noexcept = default;

WsSession::~WsSession() {
  if (state_ && !state_->done) state_->ws.abort();
}

asio::awaitable<WsEvent> WsSession::next(base::WatchReceiver<bool>& stop,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto take_pending = [this] {
    WsEvent ev = std::move(*state_->pending);
    state_->pending.reset();
    return ev;
  };
  if (state_->pending) co_return take_pending();
  auto stopped = [](bool s) { return s; };
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  auto frame = receive_frame_into(state_->frames, state_->pending);
  auto told = stop.wait_for(stopped);
  auto ran_out = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(frame) || std::move(told) || std::move(ran_out));
  // Every branch has finished here, so a frame the receive got is in `pending` whoever won.
  if (state_->pending) co_return take_pending();
  if (first.index() == 1) co_return WsEvent{WsEvent::Kind::Stop, {}};
  if (first.index() == 2) co_return WsEvent{WsEvent::Kind::Timer, {}};
  co_return WsEvent{WsEvent::Kind::Closed, {}};
}

asio::awaitable<std::expected<void, std::string>> WsSession::send_text(std::string text) const {
  auto sent = co_await state_->ws.send_text(std::move(text));
  if (!sent) co_return std::unexpected(sent.error().message);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> WsSession::send_binary(std::string data) const {
  auto sent = co_await state_->ws.send_binary(std::move(data));
  if (!sent) co_return std::unexpected(sent.error().message);
  co_return std::expected<void, std::string>{};
}

void WsSession::close() {
  if (!state_ || state_->done) return;
  state_->done = true;
  asio::co_spawn(state_->ex, close_then_drop(state_->ws), asio::detached);
}

Lifecycle::Lifecycle() : tx_(base::watch_channel(false).first) {}

ChannelResult<> Lifecycle::begin(std::string_view platform) const {
  if (tx_.borrow()) {
    return std::unexpected(std::string(platform) + " adapter has been stopped; a new adapter is needed to start again");
  }
  return {};
}

std::string close_frame_text(const std::optional<base::WebSocketClose>& close) {
  if (!close) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: {:?} }})", close->code, close->reason);
}

base::HttpClient make_http_client() {
  base::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(30);
  auto client = base::HttpClient::create(std::move(options));
  return client ? std::move(*client) : base::HttpClient();
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string status_text(const base::HttpResponse& r) {
  std::string out = std::to_string(r.status);
  const auto reason = r.reason.empty() ? base::http_reason_phrase(r.status) : std::string_view(r.reason);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text_at(const nlohmann::json& j, std::string_view key, std::string_view fallback) {
  const auto* m = member(j, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::string(fallback);
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || base::json_too_deep(j)) return std::nullopt;
  return j;
}

ChannelContent text_or_command(std::string text, bool strip_every_slash) {
  if (auto cmd = split_slash_command(text, strip_every_slash)) {
    return content::Command{std::move(cmd->name), std::move(cmd->args)};
  }
  return content::Text{std::move(text)};
}

std::string text_or(const ChannelContent& content, std::string_view placeholder) {
  if (const auto* t = std::get_if<content::Text>(&content)) return t->text;
  return std::string(placeholder);
}

bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

asio::awaitable<void> spawn(asio::awaitable<void> task) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(task), asio::detached);
}

}  // namespace kestovan::channels::gateway
