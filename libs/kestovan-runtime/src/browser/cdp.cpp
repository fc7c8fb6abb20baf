#include "browser/cdp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>

#include "kestovan/base/channel.hpp"
#include "kestovan/base/websocket_client.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::browser {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct CdpReply {
  enum class Kind { Value, Error, Closed, Timeout } kind = Kind::Value;
  json value;
  std::string error;
};

// A reply id counts only as a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> reply_id(const json& msg) {
  auto it = msg.find("id");
  if (it == msg.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

struct CdpConnection::State {
  base::WebSocketClient ws;
  CdpOptions options;
  EventHandler on_event;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex mu;
  bool closed = false;
  std::map<std::uint64_t, base::ChannelSender<CdpReply>> pending;

  explicit State(base::WebSocketClient w) : ws(std::move(w)) {}

  void fail_all() {
    std::map<std::uint64_t, base::ChannelSender<CdpReply>> waiting;
    {
      std::lock_guard lock(mu);
      closed = true;
      waiting.swap(pending);
    }
    for (auto& [id, tx] : waiting) tx.try_send(CdpReply{CdpReply::Kind::Closed, {}, {}});
  }

  void deliver(const json& msg, std::uint64_t id) {
    std::optional<base::ChannelSender<CdpReply>> tx;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // nobody waits (any more)
      tx = std::move(it->second);
      pending.erase(it);
    }
    if (auto e = msg.find("error"); e != msg.end()) {
      std::string text = "CDP error";
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) text = m->get<std::string>();
      }
      tx->try_send(CdpReply{CdpReply::Kind::Error, {}, std::move(text)});
      return;
    }
    auto r = msg.find("result");
    tx->try_send(CdpReply{CdpReply::Kind::Value, r == msg.end() ? json(nullptr) : *r, {}});
  }
};

namespace {

asio::awaitable<void> cdp_reader_loop(std::shared_ptr<CdpConnection::State> st) {
  for (;;) {
    auto m = co_await st->ws.receive();
    if (!m) {
      log()->debug("CDP WebSocket read error: {}", m.error().message);
      break;
    }
    if (!*m) break;  // closed by the browser
    if ((*m)->binary) continue;
    json msg = json::parse((*m)->data, nullptr, false);
    if (!msg.is_object()) continue;
    if (auto id = reply_id(msg)) {
      st->deliver(msg, *id);
      continue;
    }
    if (st->on_event && !msg.contains("id") && msg.contains("method")) {
      auto task = st->on_event(std::move(msg), CdpSender(st));
      asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    }
  }
  st->fail_all();
}

}  // namespace

asio::awaitable<std::expected<CdpConnection, std::string>> CdpConnection::connect(std::string ws_url,
                                                                                  CdpOptions options,
                                                                                  EventHandler on_event) {
  base::WebSocketOptions wo;
  wo.max_message_bytes = options.max_message_bytes;
  wo.connect_timeout = options.connect_timeout;
  wo.handshake_timeout = options.connect_timeout;
  const auto started = std::chrono::steady_clock::now();
  auto ws = co_await base::WebSocketClient::connect(ws_url, wo);
  if (!ws) {
    // Whether the peer failed or went silent decides the text.
    if (std::chrono::steady_clock::now() - started >= options.connect_timeout ||
        ws.error().message.find("timed out") != std::string::npos)
      co_return std::unexpected("CDP WebSocket connect timed out: " + ws_url);
    co_return std::unexpected("CDP WebSocket connect failed: " + ws.error().message);
  }
  auto st = std::make_shared<State>(std::move(*ws));
  st->options = options;
  st->on_event = std::move(on_event);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, cdp_reader_loop(st), asio::detached);
  co_return CdpConnection(std::move(st));
}

CdpConnection::~CdpConnection() {
  if (!state_) return;
  state_->ws.abort();
}

namespace {

asio::awaitable<CdpResult> cdp_send_on(std::shared_ptr<CdpConnection::State> st, std::string method, json params) {
  auto [tx, rx] = base::make_channel<CdpReply>(2);
  const std::uint64_t id = st->next_id.fetch_add(1, std::memory_order_relaxed);
  bool closed = false;
  {
    std::lock_guard lock(st->mu);
    closed = st->closed;
    if (!closed) st->pending.emplace(id, tx);
  }
  if (closed) co_return std::unexpected(std::string("CDP response channel closed"));
  json envelope = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  auto sent = co_await st->ws.send_text(std::move(text));
  auto forget = [&] {
    std::lock_guard lock(st->mu);
    st->pending.erase(id);
  };
  if (!sent) {
    forget();
    co_return std::unexpected("CDP send failed: " + sent.error().message);
  }
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, st->options.command_timeout);
  timer->async_wait([timer, tx](const boost::system::error_code& ec) {
    if (!ec) tx.try_send(CdpReply{CdpReply::Kind::Timeout, {}, {}});
  });
  std::optional<CdpReply> reply = co_await rx.receive();
  timer->cancel();
  if (!reply) co_return std::unexpected(std::string("CDP response channel closed"));
  switch (reply->kind) {
    case CdpReply::Kind::Value:
      co_return std::move(reply->value);
    case CdpReply::Kind::Error:
      co_return std::unexpected(std::move(reply->error));
    case CdpReply::Kind::Closed:
      co_return std::unexpected(std::string("CDP response channel closed"));
    case CdpReply::Kind::Timeout:
      break;
  }
  forget();
  co_return std::unexpected(std::string("CDP command timed out"));
}

}  // namespace

asio::awaitable<CdpResult> CdpConnection::send(std::string method, json params) const {
  auto r = co_await cdp_send_on(state_, std::move(method), std::move(params));
  co_return r;
}

asio::awaitable<CdpResult> CdpSender::send(std::string method, json params) const {
  auto st = std::static_pointer_cast<CdpConnection::State>(state_.lock());
  if (!st) co_return std::unexpected(std::string("CDP response channel closed"));
  auto r = co_await cdp_send_on(std::move(st), std::move(method), std::move(params));
  co_return r;
}

asio::awaitable<CdpResult> CdpConnection::run_js(std::string expression) const {
  json params = {{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  std::string method = "Runtime.evaluate";
  auto r = co_await send(std::move(method), std::move(params));
  if (!r) co_return r;
  if (r->is_object()) {
    if (auto ex = r->find("exceptionDetails"); ex != r->end() && ex->is_object()) {
      auto t = ex->find("text");
      if (t != ex->end() && t->is_string()) {
        std::string text = t->get<std::string>();
        // The browser puts the thrown value's description under "exception".
        if (auto e = ex->find("exception"); e != ex->end() && e->is_object()) {
          if (auto d = e->find("description"); d != e->end() && d->is_string()) {
            auto desc = d->get<std::string>();
            if (auto nl = desc.find('\n'); nl != std::string::npos) desc.resize(nl);
            if (!desc.empty() && text.find(desc) == std::string::npos) text += " " + desc;
          }
        }
        co_return std::unexpected("JS error: " + text);
      }
    }
    if (auto res = r->find("result"); res != r->end() && res->is_object()) {
      if (auto v = res->find("value"); v != res->end()) co_return *v;
    }
  }
  co_return json(nullptr);
}

std::string js_literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestovan::runtime::browser
