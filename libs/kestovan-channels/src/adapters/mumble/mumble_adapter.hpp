#pragma once
// An agent in a Mumble server's text chat as an ordinary user: one TLS control connection
// (the server's certificate checked), Mumble's packet framing (type, length, protobuf
// payload) with the few messages it needs written by hand, pings every 20 seconds, text
// messages in, replies to the root channel out. The connection is re-opened with a doubling
// delay when the server ends it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/common/runtime.hpp"
#include "kestovan/base/channel.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

inline constexpr std::uint16_t kMumbleVersionType = 0;
inline constexpr std::uint16_t kMumbleAuthenticateType = 2;
inline constexpr std::uint16_t kMumblePingType = 3;
inline constexpr std::uint16_t kMumbleTextMessageType = 11;
inline constexpr std::size_t kMumbleMaxPayload = 1 << 20;
inline constexpr std::size_t kMumbleSplitLimit = 5000;

// (value, bytes consumed); ten bytes at most.
std::pair<std::uint64_t, std::size_t> decode_varint(std::string_view bytes);
std::string mumble_packet(std::uint16_t type, std::string_view payload);
std::string mumble_version_payload();
std::string mumble_authenticate_payload(std::string_view username, std::string_view password);
std::string build_ping_packet(std::uint64_t unix_seconds);
std::string mumble_text_payload(std::string_view text);

struct MumbleTextMessage {
  std::uint32_t actor = 0;
  std::vector<std::uint32_t> session;
  std::vector<std::uint32_t> channel_id;
  std::vector<std::uint32_t> tree_id;
  std::string message;
};
MumbleTextMessage parse_text_message(std::string_view payload);
// The text as a user reads it: <br> variants as line feeds, other markup dropped.
std::string mumble_plain_text(std::string_view html);
std::optional<ChannelMessage> mumble_message(const MumbleTextMessage& text, const std::string& channel);

class MumbleAdapter : public ChannelAdapter {
 public:
  MumbleAdapter(std::string host, std::uint16_t port, std::string password, std::string username, std::string channel);

  std::string name() const override { return "mumble"; }
  ChannelType channel_type() const override { return ChannelType::custom("mumble"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  std::uint16_t port() const { return port_; }
  // The first reconnect delay; tests shorten it.
  std::chrono::milliseconds reconnect_initial{1000};

 private:
  std::string host_;
  std::uint16_t port_;
  base::SecretText password_;
  std::string username_;
  std::string channel_;
  ShutdownSignal shutdown_;
  mutable std::mutex write_mu_;
  std::optional<base::ChannelSender<std::string>> write_tx_;
};

}  // namespace kestovan::channels::adapters
