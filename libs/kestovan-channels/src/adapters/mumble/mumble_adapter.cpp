#include "adapters/mumble/mumble_adapter.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/builders.hpp"
#include "adapters/common/stream_socket.hpp"
#include "channels_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kMumblePingPeriod = 20s;
constexpr auto kMumbleMaxDelay = 60s;
constexpr std::size_t kMumbleOutboundQueue = 64;

void mumble_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void mumble_bytes(std::string& out, char key, std::string_view bytes) {
  out.push_back(key);
  mumble_varint(out, bytes.size());
  out.append(bytes);
}

std::int64_t mumble_now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the reader hands the connection loop: one whole packet, or the end of the stream.
struct MumblePacket {
  bool ok = true;
  std::uint16_t type = 0;
  std::string payload;  // the error text when not ok
};

asio::awaitable<void> read_mumble_packets(std::shared_ptr<StreamSocket> socket,
                                          base::ChannelSender<MumblePacket> out) {
  for (;;) {
    unsigned char head[6];
    boost::system::error_code ec;
    co_await socket->read_exact(asio::buffer(head), ec);
    if (ec) {
      MumblePacket end{false, 0, stream_ended(ec) ? std::string("end of stream") : ec.message()};
      co_await out.send(std::move(end));
      co_return;
    }
    const auto type = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
    const std::uint32_t length = (std::uint32_t{head[2]} << 24) | (std::uint32_t{head[3]} << 16) |
                                 (std::uint32_t{head[4]} << 8) | std::uint32_t{head[5]};
    if (length > kMumbleMaxPayload) {
      log()->warn("Mumble: oversized packet ({} bytes), skipping", length);
      std::vector<char> sink(64 * 1024);
      for (std::size_t left = length; left > 0;) {
        const auto n = std::min(left, sink.size());
        co_await socket->read_exact(asio::buffer(sink.data(), n), ec);
        if (ec) break;
        left -= n;
      }
      if (!ec) continue;
    }
    std::string payload(ec ? 0 : length, '\0');
    if (!ec && length > 0) co_await socket->read_exact(asio::buffer(payload), ec);
    if (ec) {
      MumblePacket end{false, 0, "payload read error: " + ec.message()};
      co_await out.send(std::move(end));
      co_return;
    }
    MumblePacket packet{true, type, std::move(payload)};
    if (!co_await out.send(std::move(packet))) co_return;
  }
}

struct MumbleTask {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  base::SecretText password;
  std::string channel;
  std::chrono::milliseconds initial_delay{1000};
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
  base::ChannelReceiver<std::string> writes;
  base::ChannelSender<std::optional<std::string>> first_result;
};

enum class MumbleEnd { Reconnect, Stopped, Gone };

asio::awaitable<std::shared_ptr<StreamSocket>> mumble_connect(MumbleTask& t, std::optional<std::string>& error) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<StreamSocket>(ex);
  error = co_await socket->open(t.host, t.port, true);
  if (!error) {
    std::string hello = mumble_packet(kMumbleVersionType, mumble_version_payload()) +
                        mumble_packet(kMumbleAuthenticateType,
                                      mumble_authenticate_payload(t.username, t.password.value()));
    error = co_await socket->write(std::move(hello));
  }
  if (error) socket->close();
  co_return socket;
}

asio::awaitable<MumbleEnd> run_mumble_connection(MumbleTask& t, std::shared_ptr<StreamSocket> socket) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [packet_tx, packet_rx] = base::make_channel<MumblePacket>(1);
  asio::co_spawn(ex, read_mumble_packets(socket, std::move(packet_tx)), asio::detached);
  // The first ping goes out at once.
  auto next_ping = std::chrono::steady_clock::now();
  for (;;) {
    asio::steady_timer timer(ex, next_ping);
    auto stop_wait = wait_stopped(t.stop);
    auto out_wait = t.writes.receive();
    auto in_wait = packet_rx.receive();
    auto tick = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(stop_wait) || std::move(out_wait) || std::move(in_wait) || std::move(tick));
    if (first.index() == 0) {
      log()->info("Mumble adapter shutting down");
      co_return MumbleEnd::Stopped;
    }
    if (first.index() == 3) {
      const auto seconds = static_cast<std::uint64_t>(mumble_now_millis() / 1000);
      if (auto err = co_await socket->write(build_ping_packet(seconds))) log()->warn("Mumble: ping write error: {}", *err);
      next_ping = std::chrono::steady_clock::now() + kMumblePingPeriod;
      continue;
    }
    if (first.index() == 1) {
      auto packet = std::get<1>(std::move(first));
      if (!packet) continue;
      if (auto err = co_await socket->write(std::move(*packet))) {
        log()->warn("Mumble: write error: {}", *err);
        co_return MumbleEnd::Reconnect;
      }
      continue;
    }
    auto got = std::get<2>(std::move(first));
    if (!got || !got->ok) {
      log()->warn("Mumble: read error: {}", got ? got->payload : std::string("end of stream"));
      co_return MumbleEnd::Reconnect;
    }
    if (got->type != kMumbleTextMessageType) continue;
    auto msg = mumble_message(parse_text_message(got->payload), t.channel);
    if (!msg) continue;
    if (!co_await t.out.send(std::move(*msg))) co_return MumbleEnd::Gone;
  }
}

asio::awaitable<void> run_mumble_task(MumbleTask t) {
  std::optional<std::string> error;
  auto socket = co_await mumble_connect(t, error);
  {
    auto reported = error;
    co_await t.first_result.send(std::move(reported));
  }
  if (error) co_return;
  log()->info("Mumble adapter authenticated as {}", t.username);
  auto delay = t.initial_delay;
  for (;;) {
    const auto end = co_await run_mumble_connection(t, socket);
    socket->close();
    if (end != MumbleEnd::Reconnect) break;
    // The server ended the connection: open a new one after a doubling delay.
    for (;;) {
      log()->warn("Mumble: reconnecting in {}", seconds_text(delay));
      if (!co_await sleep_unless_stopped(t.stop, delay)) {
        log()->info("Mumble polling loop stopped");
        co_return;
      }
      delay = doubled(delay, kMumbleMaxDelay);
      socket = co_await mumble_connect(t, error);
      if (!error) break;
      log()->warn("Mumble: connection failed: {}", *error);
    }
    delay = t.initial_delay;
  }
  log()->info("Mumble polling loop stopped");
}

}  // namespace

std::pair<std::uint64_t, std::size_t> decode_varint(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (i == 9) {
      v |= static_cast<std::uint64_t>(b & 1) << 63;
      return {v, (b & 0x80) ? bytes.size() : 10};
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return {v, i + 1};
  }
  return {v, std::min<std::size_t>(bytes.size(), 10)};
}

std::string mumble_packet(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xFF));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(payload);
  return out;
}

std::string mumble_version_payload() {
  std::string out;
  out.push_back(0x08);
  mumble_varint(out, (1u << 16) | (5u << 8));
  mumble_bytes(out, 0x12, "Kestovan");
  mumble_bytes(out, 0x1A, "macos");
  return out;
}

std::string mumble_authenticate_payload(std::string_view username, std::string_view password) {
  std::string out;
  mumble_bytes(out, 0x0A, username);
  if (!password.empty()) mumble_bytes(out, 0x12, password);
  return out;
}

std::string build_ping_packet(std::uint64_t unix_seconds) {
  std::string payload;
  payload.push_back(0x08);
  mumble_varint(payload, unix_seconds);
  return mumble_packet(kMumblePingType, payload);
}

std::string mumble_text_payload(std::string_view text) {
  std::string out("\x18\x00", 2);  // channel_id 0: the root channel
  mumble_bytes(out, 0x2A, text);
  return out;
}

MumbleTextMessage parse_text_message(std::string_view p) {
  MumbleTextMessage m;
  std::size_t pos = 0;
  while (pos < p.size()) {
    const auto key = static_cast<std::uint8_t>(p[pos++]);
    const unsigned field = key >> 3;
    const unsigned wire = key & 7;
    auto varint = [&]() {
      auto [v, n] = decode_varint(p.substr(pos));
      pos += n;
      return v;
    };
    if (field >= 1 && field <= 4 && wire == 0) {
      if (pos >= p.size()) break;
      const auto v = static_cast<std::uint32_t>(varint());
      if (field == 1) m.actor = v;
      if (field == 2) m.session.push_back(v);
      if (field == 3) m.channel_id.push_back(v);
      if (field == 4) m.tree_id.push_back(v);
    } else if (wire == 0) {
      varint();
    } else if (wire == 1 || wire == 5) {
      const std::size_t n = wire == 1 ? 8 : 4;
      if (n > p.size() - pos) break;
      pos += n;
    } else if (wire == 2) {
      const auto len = varint();
      if (len > p.size() - pos) break;
      if (field == 5) m.message = base::utf8::sanitize(p.substr(pos, static_cast<std::size_t>(len)));
      pos += static_cast<std::size_t>(len);
    } else {
      break;
    }
  }
  return m;
}

std::string mumble_plain_text(std::string_view html) {
  std::string text(html);
  for (std::string_view br : {"<br>", "<br/>", "<br />"}) {
    for (auto at = text.find(br); at != std::string::npos; at = text.find(br, at + 1)) text.replace(at, br.size(), "\n");
  }
  std::string out;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

std::optional<ChannelMessage> mumble_message(const MumbleTextMessage& text, const std::string& channel) {
  if (text.message.empty()) return std::nullopt;
  std::string plain = mumble_plain_text(text.message);
  if (plain.empty()) return std::nullopt;
  ChannelMessage msg;
  msg.channel = ChannelType::custom("mumble");
  msg.platform_message_id = fmt::format("mumble-{}-{}", text.actor, mumble_now_millis());
  msg.sender = ChannelUser{.platform_id = fmt::format("session-{}", text.actor),
                           .display_name = fmt::format("user-{}", text.actor),
                           .internal_user_id = std::nullopt};
  msg.content = slash_content(std::move(plain), true);
  msg.timestamp = base::Timestamp::now();
  msg.is_group = true;
  msg.metadata["channel"] = channel;
  msg.metadata["actor"] = text.actor;
  msg.metadata[std::string(kMetaSenderUserId)] = fmt::format("session-{}", text.actor);
  return msg;
}

MumbleAdapter::MumbleAdapter(std::string host, std::uint16_t port, std::string password, std::string username,
                             std::string channel)
    : host_(std::move(host)),
      port_(port == 0 ? 64738 : port),
      password_(std::move(password)),
      username_(std::move(username)),
      channel_(std::move(channel)) {}

asio::awaitable<ChannelResult<ChannelStream>> MumbleAdapter::start() {
  if (shutdown_.raised())
    co_return std::unexpected(std::string("Mumble adapter has been stopped; a new adapter is needed to start again"));
  log()->info("Mumble adapter connecting to {}:{}", host_, port_);
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  auto [write_tx, write_rx] = base::make_channel<std::string>(kMumbleOutboundQueue);
  auto [result_tx, result_rx] = base::make_channel<std::optional<std::string>>(1);
  MumbleTask task{.host = host_,
                  .port = port_,
                  .username = username_,
                  .password = password_,
                  .channel = channel_,
                  .initial_delay = reconnect_initial,
                  .stop = shutdown_.subscribe(),
                  .out = std::move(tx),
                  .writes = std::move(write_rx),
                  .first_result = std::move(result_tx)};
  auto ex = co_await asio::this_coro::executor;
  // One strand: the reader and the writer of a TLS stream must not run at once.
  asio::co_spawn(asio::make_strand(ex), run_mumble_task(std::move(task)), asio::detached);
  auto first = co_await result_rx.receive();
  if (!first) co_return std::unexpected(std::string("Mumble: the connection task ended"));
  if (*first) co_return std::unexpected(std::move(**first));
  {
    std::lock_guard lock(write_mu_);
    write_tx_ = std::move(write_tx);
  }
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> MumbleAdapter::send(const ChannelUser&, ChannelContent content) {
  std::optional<base::ChannelSender<std::string>> tx;
  {
    std::lock_guard lock(write_mu_);
    tx = write_tx_;
  }
  if (!tx) co_return std::unexpected(std::string("Mumble: not connected — call start() first"));
  const auto text = reply_text(content);
  // One write for the whole reply, so its pieces stay together and in order.
  std::string packets;
  for (auto piece : split_message(text, kMumbleSplitLimit))
    packets += mumble_packet(kMumbleTextMessageType, mumble_text_payload(piece));
  if (!co_await tx->send(std::move(packets)))
    co_return std::unexpected(std::string("Mumble: not connected — call start() first"));
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> MumbleAdapter::stop() {
  shutdown_.raise();
  std::lock_guard lock(write_mu_);
  write_tx_.reset();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_mumble_adapter(const types::ChannelsConfig& channels, const TokenReader&) {
  const auto& cfg = *channels.mumble;
  // The server password is optional: an unset variable means none.
  std::string password = types::process_env(cfg.password_env).value_or("");
  return BuiltAdapter{std::make_shared<adapters::MumbleAdapter>(cfg.host, cfg.port, std::move(password), cfg.username,
                                                                cfg.channel),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
