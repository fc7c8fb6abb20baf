#pragma once
// Threema through the Threema Gateway: replies go out with send_simple; the Gateway posts
// incoming messages to the adapter's own listener, where only callbacks with a valid MAC, a
// recent date and a message id not seen before become messages.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adapters/webhook_frame/dedup.hpp"
#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kThreemaSplitLimit = 3500;
inline constexpr std::size_t kThreemaBodyLimit = 65536;
// How far a callback's `date` may lie from now.
inline constexpr std::int64_t kThreemaDateWindowSeconds = 15 * 60;

using ThreemaParams = std::map<std::string, std::string>;

// The callback body as parameters: a JSON object of strings when the type says JSON, else a
// form. Nothing usable gives an empty map.
ThreemaParams threema_params(std::string_view body, std::string_view content_type);
// The lower-case hex HMAC-SHA256 the Gateway puts in "mac": over from, to, messageId, date,
// nonce and box, keyed with the API secret.
std::string threema_mac(const ThreemaParams& params, std::string_view secret);
// MAC (constant time), date window and required fields; an error text names the refusal.
std::expected<void, std::string> check_threema_callback(const ThreemaParams& params, std::string_view secret,
                                                        std::int64_t now_seconds);
std::optional<ChannelMessage> parse_threema_webhook(const ThreemaParams& params, std::string_view own_id);

class ThreemaAdapter : public ChannelAdapter {
 public:
  ThreemaAdapter(std::string threema_id, std::string secret, std::uint16_t webhook_port,
                 hooks::HookOptions options = {});

  std::string name() const override { return "threema"; }
  ChannelType channel_type() const override { return ChannelType::custom("threema"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  boost::asio::awaitable<ChannelResult<std::uint64_t>> validate();
  boost::asio::awaitable<ChannelResult<>> api_send_message(const std::string& to, std::string_view text);
  boost::asio::awaitable<std::optional<std::uint16_t>> bound_port() const { return frame_.bound_port(); }

 private:
  std::string threema_id_;
  base::SecretText secret_;
  std::uint16_t port_;
  std::string api_base_;
  hooks::Frame frame_;
  base::HttpClient client_;
  std::shared_ptr<hooks::DedupCache> seen_ = std::make_shared<hooks::DedupCache>(1000);
};

}  // namespace kestovan::channels
