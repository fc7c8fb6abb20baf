#pragma once
// An agent in IRC as an ordinary client: it registers, joins its channels after the
// welcome, answers PING, turns PRIVMSG to a channel or to itself into messages and sends
// replies as PRIVMSG lines. One task owns the connection (plain or TLS) and reconnects with
// a doubling delay; replies reach it as ready lines through a queue.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/common/runtime.hpp"
#include "kestovan/base/channel.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

struct IrcLine {
  std::optional<std::string> prefix;
  std::string command;
  std::vector<std::string> params;
  std::optional<std::string> trailing;
};

// What sets a network apart that speaks IRC with its own habits (Twitch chat).
struct IrcDialect {
  std::string channel = "irc";  // the adapter's name and channel type
  std::string label = "IRC";    // first word of its log lines
  // Twitch: the password is an OAuth token sent as "oauth:<token>", "!" starts commands
  // too, every line is a channel line, and messages get ids of their own.
  bool twitch = false;
};

std::optional<IrcLine> parse_irc_line(std::string_view line);
std::string nick_from_prefix(std::string_view prefix);
std::optional<ChannelMessage> parse_privmsg(const IrcLine& line, std::string_view own_nick,
                                           const IrcDialect& dialect = {});
// The PASS line of a login, CR LF included.
std::string irc_pass_line(std::string_view password, const IrcDialect& dialect);
// The PRIVMSG lines of one reply, CR LF included, each at most 512 bytes.
std::vector<std::string> irc_reply_lines(std::string_view target, std::string_view text);

class IrcAdapter : public ChannelAdapter {
 public:
  IrcAdapter(std::string server, std::uint16_t port, std::string nick, std::optional<std::string> password,
             std::vector<std::string> channels, bool use_tls, IrcDialect dialect = {});

  std::string name() const override { return dialect_.channel; }
  ChannelType channel_type() const override { return ChannelType::custom(dialect_.channel); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

 private:
  std::string server_;
  std::uint16_t port_;
  std::string nick_;
  std::optional<base::SecretText> password_;
  std::vector<std::string> channels_;
  bool use_tls_;
  IrcDialect dialect_;
  ShutdownSignal shutdown_;
  mutable std::mutex write_mu_;
  std::optional<base::ChannelSender<std::string>> write_tx_;
};

}  // namespace kestovan::channels::adapters
