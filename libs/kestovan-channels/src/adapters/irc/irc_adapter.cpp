#include "adapters/irc/irc_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapters/builders.hpp"
#include "adapters/common/stream_socket.hpp"
#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kIrcPieceBytes = 400;
constexpr std::size_t kIrcLineLimit = 512;
constexpr std::size_t kIrcOutboundQueue = 64;
constexpr std::size_t kIrcReadBuffer = 8192;
constexpr auto kIrcConnectLimit = 30s;
constexpr auto kIrcMaxDelay = 60s;

// What the reader hands the connection loop.
struct ServerLine {
  enum class Kind { Line, Error, Closed } kind = Kind::Line;
  std::string text;
};

// Reads lines until the connection fails or ends; the last item says which.
asio::awaitable<void> read_irc_lines(std::shared_ptr<StreamSocket> socket, base::ChannelSender<ServerLine> out) {
  std::string buffer;
  std::vector<char> chunk(kIrcReadBuffer);
  for (;;) {
    boost::system::error_code ec;
    const auto n = co_await socket->read_some(asio::buffer(chunk), ec);
    if (ec) {
      const bool eof = stream_ended(ec);
      ServerLine last{eof ? ServerLine::Kind::Closed : ServerLine::Kind::Error, ec.message()};
      co_await out.send(std::move(last));
      co_return;
    }
    buffer.append(chunk.data(), n);
    std::size_t start = 0;
    for (auto lf = buffer.find('\n'); lf != std::string::npos; lf = buffer.find('\n', start)) {
      std::string line = buffer.substr(start, lf - start);
      start = lf + 1;
      if (line.ends_with('\r')) line.pop_back();
      if (!base::utf8::is_valid(line)) {
        ServerLine bad{ServerLine::Kind::Error, "stream did not contain valid UTF-8"};
        co_await out.send(std::move(bad));
        co_return;
      }
      ServerLine item{ServerLine::Kind::Line, std::move(line)};
      if (!co_await out.send(std::move(item))) co_return;
    }
    buffer.erase(0, start);
    if (buffer.size() > kIrcReadBuffer) {
      ServerLine too_long{ServerLine::Kind::Error, "line too long"};
      co_await out.send(std::move(too_long));
      co_return;
    }
  }
}

struct IrcTask {
  std::string host;
  std::uint16_t port = 0;
  std::string nick;
  std::optional<base::SecretText> password;
  std::vector<std::string> channels;
  bool use_tls = false;
  IrcDialect dialect;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
  base::ChannelReceiver<std::string> lines;
};

enum class ConnectionEnd { Reconnect, Stopped, Gone };

asio::awaitable<ConnectionEnd> run_irc_connection(IrcTask& t, std::shared_ptr<StreamSocket> socket) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [line_tx, line_rx] = base::make_channel<ServerLine>(1);
  asio::co_spawn(ex, read_irc_lines(socket, std::move(line_tx)), asio::detached);
  std::string nick = t.nick;
  bool registered = false;
  for (;;) {
    auto stop_wait = wait_stopped(t.stop);
    auto out_wait = t.lines.receive();
    auto in_wait = line_rx.receive();
    auto first = co_await (std::move(stop_wait) || std::move(out_wait) || std::move(in_wait));
    if (first.index() == 0) {
      log()->info("{} adapter shutting down", t.dialect.label);
      std::string quit = "QUIT :Kestovan shutting down\r\n";
      co_await socket->write(std::move(quit));
      co_return ConnectionEnd::Stopped;
    }
    if (first.index() == 1) {
      auto line = std::get<1>(std::move(first));
      if (!line) continue;  // no more replies can come; the adapter holds the sender
      if (auto err = co_await socket->write(std::move(*line))) {
        log()->warn("{} write failed: {}", t.dialect.label, *err);
        co_return ConnectionEnd::Reconnect;
      }
      continue;
    }
    auto got = std::get<2>(std::move(first));
    if (!got || got->kind == ServerLine::Kind::Closed) {
      log()->info("{} connection closed", t.dialect.label);
      co_return ConnectionEnd::Reconnect;
    }
    if (got->kind == ServerLine::Kind::Error) {
      log()->warn("{} read error: {}", t.dialect.label, got->text);
      co_return ConnectionEnd::Reconnect;
    }
    log()->debug("{} < {}", t.dialect.label, got->text);
    auto parsed = parse_irc_line(got->text);
    if (!parsed) continue;
    const auto& cmd = parsed->command;
    if (cmd == "001") {
      if (registered) continue;
      log()->info("{} registered as {}", t.dialect.label, nick);
      for (const auto& channel : t.channels) {
        std::string join = "JOIN " + channel + "\r\n";
        if (auto err = co_await socket->write(std::move(join))) {
          log()->warn("{} JOIN send failed: {}", t.dialect.label, *err);
          co_return ConnectionEnd::Reconnect;
        }
        log()->info("{} joining {}", t.dialect.label, channel);
      }
      registered = true;
    } else if (cmd == "433") {
      log()->warn("{}: nickname '{}' is already in use", t.dialect.label, nick);
      // The server now knows us by the new nick; our own lines and joins are compared to it.
      nick += "_";
      std::string renick = "NICK " + nick + "\r\n";
      co_await socket->write(std::move(renick));
    } else if (cmd == "PING") {
      std::string token = parsed->trailing ? *parsed->trailing : parsed->params.empty() ? "" : parsed->params[0];
      std::string pong = "PONG :" + token + "\r\n";
      if (auto err = co_await socket->write(std::move(pong))) {
        log()->warn("{} PONG send failed: {}", t.dialect.label, *err);
        co_return ConnectionEnd::Reconnect;
      }
    } else if (cmd == "JOIN" && parsed->prefix) {
      if (base::ascii_iequals(nick_from_prefix(*parsed->prefix), nick)) {
        log()->info("{} joined {}", t.dialect.label, parsed->trailing         ? *parsed->trailing
                                     : parsed->params.empty() ? ""
                                                              : parsed->params[0]);
      }
    } else if (cmd == "PRIVMSG") {
      auto msg = parse_privmsg(*parsed, nick, t.dialect);
      if (!msg) continue;
      log()->debug("{} message from {}: {}", t.dialect.label, msg->sender.display_name, debug_text(msg->content));
      if (!co_await t.out.send(std::move(*msg))) co_return ConnectionEnd::Gone;
    }
  }
}

asio::awaitable<void> run_irc_task(IrcTask t) {
  auto delay = std::chrono::milliseconds(1s);
  const std::string address = t.host + ":" + std::to_string(t.port);
  // False when a stop came first: the wait may last a minute, and a stop ends it at once.
  auto wait_and_double = [&delay, &t]() -> asio::awaitable<bool> {
    const bool waited = co_await sleep_unless_stopped(t.stop, delay);
    delay = doubled(delay, kIrcMaxDelay);
    co_return waited;
  };
  for (;;) {
    if (stop_seen(t.stop)) {
      log()->info("{} connection loop stopped", t.dialect.label);
      co_return;
    }
    log()->info("Connecting to {} server at {}...", t.dialect.label, address);
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<StreamSocket>(ex);
    if (auto err = co_await socket->open(t.host, t.port, t.use_tls, kIrcConnectLimit)) {
      log()->warn("{} connection failed: {}, retrying in {}", t.dialect.label, *err, seconds_text(delay));
      if (!co_await wait_and_double()) break;
      continue;
    }
    delay = 1s;
    log()->info("{} connected to {}", t.dialect.label, address);
    std::string hello;
    if (t.password) hello += irc_pass_line(t.password->value(), t.dialect);
    hello += "NICK " + t.nick + "\r\nUSER " + t.nick + " 0 * :Kestovan Bot\r\n";
    if (auto err = co_await socket->write(std::move(hello))) {
      log()->warn("{} registration send failed: {}", t.dialect.label, *err);
      socket->close();
      if (!co_await wait_and_double()) break;
      continue;
    }
    const auto end = co_await run_irc_connection(t, socket);
    socket->close();
    if (end != ConnectionEnd::Reconnect) co_return;
    if (stop_seen(t.stop)) {
      log()->info("{} connection loop stopped", t.dialect.label);
      co_return;
    }
    log()->warn("{}: reconnecting in {}", t.dialect.label, seconds_text(delay));
    if (!co_await wait_and_double()) break;
  }
  log()->info("{} connection loop stopped", t.dialect.label);
}

}  // namespace

std::optional<IrcLine> parse_irc_line(std::string_view raw) {
  auto line = base::utf8::trim(raw);
  if (line.empty()) return std::nullopt;
  IrcLine out;
  if (line.starts_with(':')) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    out.prefix = std::string(line.substr(1, space - 1));
    line.remove_prefix(space + 1);
  }
  if (auto colon = line.find(" :"); colon != std::string_view::npos) {
    out.trailing = std::string(line.substr(colon + 2));
    line = line.substr(0, colon);
  }
  auto words = base::utf8::split_whitespace(line);
  if (words.empty()) return std::nullopt;
  out.command = std::string(words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) out.params.emplace_back(words[i]);
  return out;
}

std::string nick_from_prefix(std::string_view prefix) { return std::string(prefix.substr(0, prefix.find('!'))); }

std::string irc_pass_line(std::string_view password, const IrcDialect& dialect) {
  const bool prefixed = !dialect.twitch || password.starts_with("oauth:");
  return std::string("PASS ") + (prefixed ? "" : "oauth:") + std::string(password) + "\r\n";
}

namespace {

// Twitch's commands: "!name" or "/name", every leading "/" and then every "!" dropped.
ChannelContent twitch_content(const std::string& text) {
  if (!text.starts_with('!') && !text.starts_with('/')) return content::Text{text};
  std::string_view rest = text;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.starts_with('!')) rest.remove_prefix(1);
  const auto space = rest.find(' ');
  std::vector<std::string> args;
  if (space != std::string_view::npos) {
    for (auto w : base::utf8::split_whitespace(rest.substr(space + 1))) args.emplace_back(w);
  }
  return content::Command{std::string(rest.substr(0, space)), std::move(args)};
}

}  // namespace

std::optional<ChannelMessage> parse_privmsg(const IrcLine& line, std::string_view own_nick,
                                           const IrcDialect& dialect) {
  if (line.command != "PRIVMSG" || !line.prefix) return std::nullopt;
  const auto sender = nick_from_prefix(*line.prefix);
  if (base::utf8::to_lower(sender) == base::utf8::to_lower(own_nick)) return std::nullopt;
  if (line.params.empty() || !line.trailing || line.trailing->empty()) return std::nullopt;
  const auto& target = line.params[0];
  const bool group = dialect.twitch || (!target.empty() && (target[0] == '#' || target[0] == '&'));
  ChannelMessage m;
  m.channel = ChannelType::custom(dialect.channel);
  m.sender =
      ChannelUser{.platform_id = group ? target : sender, .display_name = sender, .internal_user_id = std::nullopt};
  m.content = dialect.twitch ? twitch_content(*line.trailing) : slash_content(*line.trailing, false);
  if (dialect.twitch) m.platform_message_id = base::Uuid::v4().to_string();
  m.timestamp = base::Timestamp::now();
  m.is_group = group;
  // In a channel the reply goes to the channel; the person is the nick.
  m.metadata[std::string(kMetaSenderUserId)] = sender;
  // For the bridge's group policy: a channel line that names the bot addresses it. Twitch
  // chat passes every line on.
  if (group && !dialect.twitch) {
    m.metadata[std::string(kMetaWasMentioned)] =
        base::ascii_lower(*line.trailing).find(base::ascii_lower(own_nick)) != std::string::npos;
  }
  return m;
}

std::vector<std::string> irc_reply_lines(std::string_view target, std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : split_message(text, kIrcPieceBytes)) {
    std::size_t start = 0;
    while (start <= piece.size()) {
      auto end = piece.find_first_of("\r\n", start);
      auto line = piece.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty()) {
        std::string head = "PRIVMSG " + std::string(target) + " :";
        std::string formatted = head + std::string(line) + "\r\n";
        if (formatted.size() > kIrcLineLimit) {
          log()->warn("IRC message exceeds 512 bytes, truncating");
          auto room = kIrcLineLimit - 2 > head.size() ? kIrcLineLimit - 2 - head.size() : 0;
          formatted = head + std::string(base::utf8::truncate(line, room)) + "\r\n";
        }
        out.push_back(std::move(formatted));
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return out;
}

IrcAdapter::IrcAdapter(std::string server, std::uint16_t port, std::string nick, std::optional<std::string> password,
                       std::vector<std::string> channels, bool use_tls, IrcDialect dialect)
    : server_(std::move(server)),
      port_(port),
      nick_(std::move(nick)),
      channels_(std::move(channels)),
      use_tls_(use_tls),
      dialect_(std::move(dialect)) {
  if (password) password_.emplace(std::move(*password));
}

asio::awaitable<ChannelResult<ChannelStream>> IrcAdapter::start() {
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  auto [line_tx, line_rx] = base::make_channel<std::string>(kIrcOutboundQueue);
  {
    std::lock_guard lock(write_mu_);
    write_tx_ = std::move(line_tx);
  }
  IrcTask task{.host = server_,
               .port = port_,
               .nick = nick_,
               .password = password_,
               .channels = channels_,
               .use_tls = use_tls_,
               .dialect = dialect_,
               .stop = shutdown_.subscribe(),
               .out = std::move(tx),
               .lines = std::move(line_rx)};
  auto ex = co_await asio::this_coro::executor;
  // One strand: the reader and the writer of a TLS stream must not run at once.
  asio::co_spawn(asio::make_strand(ex), run_irc_task(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> IrcAdapter::send(const ChannelUser& user, ChannelContent content) {
  std::optional<base::ChannelSender<std::string>> tx;
  {
    std::lock_guard lock(write_mu_);
    tx = write_tx_;
  }
  if (!tx) co_return std::unexpected(dialect_.label + " adapter not started — call start() first");
  const auto text = reply_text(content);
  for (auto& line : irc_reply_lines(user.platform_id, text)) {
    if (!co_await tx->send(std::move(line)))
      co_return std::unexpected(dialect_.label + " write channel closed: channel closed");
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> IrcAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_irc_adapter(const types::ChannelsConfig& channels, const TokenReader&) {
  const auto& cfg = *channels.irc;
  std::optional<std::string> password;
  if (cfg.password_env) password = types::process_env(*cfg.password_env);
  return BuiltAdapter{std::make_shared<adapters::IrcAdapter>(cfg.server, cfg.port, cfg.nick, std::move(password),
                                                             cfg.channels, cfg.use_tls),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
