#pragma once
// The one interface between the bridge and a chat platform. An adapter turns the platform's
// updates into messages on its inbound stream and carries replies, typing indicators and
// reactions back. The bridge holds adapters as shared objects and calls them from many
// tasks at once, so every operation must be safe to call concurrently.
//
// What every adapter promises beyond the signatures:
// - `start` is called once; a `start` after `stop` fails with a clear error instead of
//   handing out a stream that never yields.
// - Outbound platform requests are time-limited.
// - Where `platform_id` names a conversation (a room, a channel), the metadata key
//   "sender_user_id" names the person who wrote.
// - An edited message is not delivered as a new message.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "kestovan/base/channel.hpp"
#include "kestovan/channels/types/message.hpp"

namespace kestovan::channels {

// Success or a failure's display text.
template <class T = void>
using ChannelResult = std::expected<T, std::string>;

// An adapter's inbound messages, in the order it produced them; ends (nothing more) once
// the adapter's producing side has gone.
using ChannelStream = base::ChannelReceiver<ChannelMessage>;

// The queue size of every adapter's inbound stream; a full queue makes the producer wait.
inline constexpr std::size_t kInboundQueueSize = 256;

class ChannelAdapter {
 public:
  virtual ~ChannelAdapter() = default;

  // A short lower-case word ("telegram", "webhook"), constant for the adapter's lifetime.
  virtual std::string name() const = 0;
  // Constant; the messages the adapter produces carry the same value.
  virtual ChannelType channel_type() const = 0;
  // Connects and starts the background work, then returns the stream at once.
  virtual boost::asio::awaitable<ChannelResult<ChannelStream>> start() = 0;
  // Delivers `content` to the conversation `user.platform_id` names, cut to the platform's
  // length limit with split_message.
  virtual boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) = 0;
  // The platform's typing indicator; by default nothing, successfully.
  virtual boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user);
  // Sets the reaction on the message `message_id`; by default nothing, successfully.
  virtual boost::asio::awaitable<ChannelResult<>> send_reaction(const ChannelUser& user, const std::string& message_id,
                                                                const LifecycleReaction& reaction);
  // Ends the background work and closes the connections.
  virtual boost::asio::awaitable<ChannelResult<>> stop() = 0;
  virtual ChannelStatus status() const { return {}; }
  // Like `send`, into the thread `thread_id` names; by default the thread is ignored.
  virtual boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                                 const std::string& thread_id);
  // True: the bridge never sends an agent's error text back on this channel.
  virtual bool suppress_error_responses() const { return false; }
  // The link the bridge downloads a media item from. Platforms whose links carry a secret
  // hand out masked links in messages (which reach agents and sessions) and give the real
  // one here; by default the link itself.
  virtual boost::asio::awaitable<std::string> resolve_media_url(const std::string& url) const;
};

}  // namespace kestovan::channels
