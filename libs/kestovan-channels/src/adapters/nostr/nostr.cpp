#include "adapters/nostr/nostr.hpp"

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

constexpr std::string_view kNostrSubscription = "duskwell-sub";
constexpr std::size_t kNostrSeenBound = 10000;
constexpr std::size_t kNostrPieceBytes = 4096;

struct NostrTask {
  std::string relay;
  std::shared_ptr<const nostr::Keys> keys;
  std::shared_ptr<NostrSeen> seen;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> queue;
};

asio::awaitable<void> nostr_relay_task(NostrTask t) {
  Backoff backoff;
  const auto req =
      json::array({"REQ", kNostrSubscription, {{"#p", {t.keys->public_hex()}}, {"kinds", {4}}, {"limit", 0}}}).dump();
  for (;;) {
    if (t.stop.borrow()) break;
    auto ws = co_await gateway::WsSession::open(t.relay);
    if (!ws) {
      log()->warn("Nostr: relay {} connection failed: {}, retrying in {}", t.relay, ws.error(),
                  gateway::seconds_text(backoff.peek()));
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    log()->info("Nostr: connected to relay {}", t.relay);
    backoff.reset();
    auto subscribed = co_await ws->send_text(req);
    if (!subscribed) {
      log()->warn("Nostr: failed to send REQ to {}", t.relay);
      if (!co_await backoff.wait(t.stop)) break;
      continue;
    }
    bool leave = false;
    while (!leave) {
      auto ev = co_await ws->next(t.stop);
      switch (ev.kind) {
        case WsEvent::Kind::Stop: {
          log()->info("Nostr: relay {} shutting down", t.relay);
          auto bye = json::array({"CLOSE", kNostrSubscription}).dump();
          (void)co_await ws->send_text(std::move(bye));
          ws->close();
          co_return;
        }
        case WsEvent::Kind::Closed:
          leave = true;
          break;
        case WsEvent::Kind::Error:
          log()->warn("Nostr: relay {} read error: {}", t.relay, ev.data);
          leave = true;
          break;
        case WsEvent::Kind::Text: {
          auto msg = parse_nostr_frame(ev.data, *t.keys, *t.seen, t.relay);
          if (!msg) break;
          const bool taken = co_await t.queue.send(std::move(*msg));
          if (!taken) co_return;
          break;
        }
        case WsEvent::Kind::Binary:
        case WsEvent::Kind::Timer:
          break;
      }
    }
    if (t.stop.borrow()) break;
    log()->warn("Nostr: reconnecting to {} in {}", t.relay, gateway::seconds_text(backoff.peek()));
    if (!co_await backoff.wait(t.stop)) break;
  }
  log()->info("Nostr: relay {} loop stopped", t.relay);
}

// Publishes one event to one relay; true once the relay said OK to it in time.
asio::awaitable<bool> nostr_publish(const std::string& relay, const std::string& frame, const std::string& id,
                                    std::chrono::milliseconds limit) {
  auto ws = co_await gateway::WsSession::open(relay);
  if (!ws) {
    log()->warn("Nostr: failed to connect to relay {}: {}", relay, ws.error());
    co_return false;
  }
  auto sent = co_await ws->send_text(frame);
  if (!sent) co_return false;
  auto [never, quiet] = base::watch_channel(false);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ev = co_await ws->next(quiet, deadline);
    if (ev.kind != WsEvent::Kind::Text) break;
    auto answer = gateway::parse_json(ev.data);
    if (!answer || !answer->is_array() || answer->size() < 3 || (*answer)[0] != "OK" || (*answer)[1] != id) continue;
    const bool accepted = (*answer)[2].is_boolean() && (*answer)[2].get<bool>();
    if (!accepted)
      log()->warn("Nostr: relay {} refused the event: {}", relay, answer->size() > 3 ? (*answer)[3].dump() : "");
    ws->close();
    co_return accepted;
  }
  log()->warn("Nostr: relay {} did not accept the event in time", relay);
  co_return false;
}

}  // namespace

bool NostrSeen::first_time(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!ids_.insert(id).second) return false;
  if (ids_.size() > kNostrSeenBound) ids_.clear();
  return true;
}

std::optional<ChannelMessage> parse_nostr_frame(std::string_view frame, const nostr::Keys& keys, NostrSeen& seen,
                                                const std::string& relay) {
  auto j = gateway::parse_json(frame);
  if (!j || !j->is_array() || j->empty() || (*j)[0] != "EVENT" || j->size() < 3) return std::nullopt;
  const auto& event = (*j)[2];
  // Nothing of an event is believed before its id and signature check out.
  if (!nostr::verify_event(event)) return std::nullopt;
  const auto id = event["id"].get<std::string>();
  if (!seen.first_time(id)) return std::nullopt;
  const auto pubkey = event["pubkey"].get<std::string>();
  if (pubkey == keys.public_hex()) return std::nullopt;
  auto text = event["content"].get<std::string>();
  if (text.empty()) return std::nullopt;
  const auto kind = event["kind"].get<std::int64_t>();
  if (kind == 4) {
    auto shared = keys.shared_secret(pubkey);
    auto plain = shared ? nostr::nip04_decrypt(*shared, text) : std::nullopt;
    if (!plain) {
      log()->debug("Nostr: dropped a direct message that does not decrypt ({})", id);
      return std::nullopt;
    }
    text = std::move(*plain);
  }
  ChannelMessage msg;
  msg.channel = ChannelType::custom("nostr");
  msg.platform_message_id = id;
  msg.sender.platform_id = pubkey;
  msg.sender.display_name = pubkey.size() <= 8 ? pubkey : pubkey.substr(0, 8) + "...";
  msg.timestamp = base::Timestamp::now();
  msg.is_group = kind != 4;
  msg.metadata["pubkey"] = pubkey;
  msg.metadata["kind"] = kind;
  msg.metadata["relay"] = relay;
  msg.content = gateway::text_or_command(std::move(text), true);
  return msg;
}

NostrAdapter::NostrAdapter(std::string private_key, std::vector<std::string> relays, NostrOptions options)
    : private_key_(std::move(private_key)),
      relays_(std::move(relays)),
      options_(options),
      seen_(std::make_shared<NostrSeen>()) {}

std::expected<nostr::Keys, std::string> NostrAdapter::keys() const {
  auto secret = nostr::parse_secret_key(private_key_.value());
  if (!secret) return std::unexpected("Nostr: " + secret.error());
  auto keys = nostr::Keys::from_secret(*secret);
  if (!keys) return std::unexpected("Nostr: " + keys.error());
  return keys;
}

std::expected<std::string, std::string> NostrAdapter::derive_pubkey() const {
  auto k = keys();
  if (!k) return std::unexpected(k.error());
  return k->public_hex();
}

std::expected<std::string, std::string> NostrAdapter::build_event(const std::string& recipient_hex,
                                                                  std::string_view piece) const {
  auto k = keys();
  if (!k) return std::unexpected(k.error());
  auto shared = k->shared_secret(recipient_hex);
  if (!shared) return std::unexpected("Nostr: not a public key: " + recipient_hex);
  json event = {{"content", nostr::nip04_encrypt(*shared, piece)},
                {"created_at", base::Timestamp::now().unix_seconds()},
                {"kind", 4},
                {"pubkey", k->public_hex()},
                {"tags", json::array({json::array({"p", recipient_hex})})}};
  const auto id = nostr::event_id(event);
  auto raw = nostr::from_hex(id);
  nostr::Bytes32 digest;
  std::copy(raw->begin(), raw->end(), digest.begin());
  event["id"] = id;
  event["sig"] = k->sign(digest);
  return json::array({"EVENT", std::move(event)}).dump();
}

asio::awaitable<ChannelResult<ChannelStream>> NostrAdapter::start() {
  if (auto ok = life_.begin("Nostr"); !ok) co_return std::unexpected(ok.error());
  auto k = keys();
  if (!k) co_return std::unexpected(k.error());
  log()->info("Nostr adapter starting (pubkey: {}...)", k->public_hex().substr(0, 16));
  if (relays_.empty()) co_return std::unexpected(std::string("Nostr: no relay URLs configured"));
  auto shared_keys = std::make_shared<const nostr::Keys>(*k);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  for (const auto& relay : relays_) {
    NostrTask task{relay, shared_keys, seen_, life_.watch(), tx};  // apart: g++ 12 and braces beside a co_await
    co_await gateway::spawn(nostr_relay_task(std::move(task)));
  }
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> NostrAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto text = gateway::text_or(content, gateway::kUnsupported);
  for (auto piece : split_message(text, kNostrPieceBytes)) {
    auto frame = build_event(user.platform_id, piece);
    if (!frame) co_return std::unexpected(frame.error());
    const auto id = json::parse(*frame)[1]["id"].get<std::string>();
    std::size_t accepted = 0;
    for (const auto& relay : relays_) {
      if (co_await nostr_publish(relay, *frame, id, options_.publish_timeout)) ++accepted;
    }
    if (accepted == 0) co_return std::unexpected(std::string("Nostr: no relay accepted the event"));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> NostrAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_nostr_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.nostr;
  auto key = read(cfg.private_key_env, "Nostr");
  if (!key) return std::nullopt;
  return BuiltAdapter{std::make_shared<NostrAdapter>(std::move(*key), cfg.relays), cfg.default_agent};
}

}  // namespace kestovan::channels
