#pragma once
// One Gitter room: its messages come in over the streaming API, one JSON object a line, and
// replies are posted to the room.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/common/runtime.hpp"
#include "adapters/common/social.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

inline constexpr std::string_view kGitterApiHost = "https://api.gitter.im";
inline constexpr std::string_view kGitterStreamHost = "https://stream.gitter.im";

struct GitterLine {
  std::string id;
  std::string text;
  std::string username;
  std::string display_name;
};

class GitterAdapter : public ChannelAdapter {
 public:
  GitterAdapter(std::string token, std::string room_id, social::SocialOptions options = {});

  std::string name() const override { return "gitter"; }
  ChannelType channel_type() const override { return ChannelType::custom("gitter"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  // Posts to the room, cut at 4096 bytes; the recipient is not used.
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // One stream line: a message with an id, a non-empty text and its author's user name.
  static std::optional<GitterLine> parse_stream_message(std::string_view line);

 private:
  base::SecretText token_;
  std::string room_id_;
  social::SocialOptions options_;
  std::string api_base_;
  std::string stream_base_;
  base::HttpClient http_;
  ShutdownSignal shutdown_;
};

}  // namespace kestovan::channels::adapters
