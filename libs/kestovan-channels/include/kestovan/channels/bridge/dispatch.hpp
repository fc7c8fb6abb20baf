#pragma once
// The road of one chat message: channel policies and the per-sender rate limit, an image
// download, chat commands, a broadcast or one routed agent, the sender's authorisation, an
// auto-reply, typing and reactions while the agent works, then the reply (or a sanitised
// error) and a delivery record. Keeps no state between messages and never fails.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kestovan/channels/bridge/adapter.hpp"
#include "kestovan/channels/bridge/delivery.hpp"
#include "kestovan/channels/bridge/images.hpp"
#include "kestovan/channels/bridge/rate_limiter.hpp"

namespace kestovan::channels {

class ChannelBridgeHandle;
class AgentRouter;

struct BridgeOptions {
  std::chrono::milliseconds typing_interval = kTypingInterval;
  ImageFetchOptions images;
};

// What every dispatch of one adapter shares.
struct DispatchContext {
  std::shared_ptr<ChannelBridgeHandle> handle;
  std::shared_ptr<AgentRouter> router;
  std::shared_ptr<ChannelAdapter> adapter;
  ChannelRateLimiter rate_limiter;
  BridgeOptions options;
};

// The address named in the "no agents" reply.
inline constexpr std::string_view kLocalDashboardUrl = "http://127.0.0.1:4200";

boost::asio::awaitable<void> dispatch_message(ChannelMessage message, DispatchContext ctx);

// The metadata's "sender_user_id" when it is a string, else the sender's platform id.
std::string_view sender_user_id(const ChannelMessage& message);
// What commands, broadcasts and agents see of a message's content.
std::string content_text_form(const ChannelContent& content);
// The text form with the sender's name (and e-mail) in front, when the sender has a name.
std::string agent_input_text(const ChannelMessage& message, const std::string& text_form);
types::OutputFormat default_output_format(std::string_view channel_key);

}  // namespace kestovan::channels
