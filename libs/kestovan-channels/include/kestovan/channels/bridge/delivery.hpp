#pragma once
// The outbound half of handling one message: a reply formatted for the channel and sent
// (in a thread when asked), the typing indicator kept alive while an agent works, and the
// reaction that marks how far a message has come. None of them reports a failure: a lost
// reply ends in a log line, typing indicators and reactions fail silently.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/channels/bridge/adapter.hpp"
#include "kestovan/types/config/channels.hpp"

namespace kestovan::channels {

inline constexpr std::chrono::milliseconds kTypingInterval{4000};

// The reaction emoji of a phase, as UTF-8.
std::string_view phase_emoji(const AgentPhase& phase);

// Formats `text` for the adapter (WeCom has its own plain rendering) and sends it, into
// `thread_id` when given. A failed send is logged at error level and not retried.
boost::asio::awaitable<void> send_response(ChannelAdapter& adapter, const ChannelUser& user, std::string text,
                                           std::optional<std::string> thread_id, types::OutputFormat format);

// Sets the phase's emoji on the message `message_id`; the adapter's answer is dropped.
boost::asio::awaitable<void> send_lifecycle_reaction(ChannelAdapter& adapter, const ChannelUser& user,
                                                     const std::string& message_id, AgentPhase phase);

// A typing indicator every `interval` (the first after one interval) until aborted. The
// task is aborted when its handle goes, so it never outlives the call it accompanies.
class TypingTask {
 public:
  TypingTask() = default;
  TypingTask(TypingTask&&) noexcept = default;
  TypingTask& operator=(TypingTask&& o) noexcept {
    if (this != &o) {
      abort();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~TypingTask() { abort(); }

  // After this returns no further indicator is started.
  void abort();

  struct State;

 private:
  friend TypingTask spawn_typing_loop(boost::asio::any_io_executor, std::shared_ptr<ChannelAdapter>, ChannelUser,
                                      std::chrono::milliseconds);
  std::shared_ptr<State> state_;
};

TypingTask spawn_typing_loop(boost::asio::any_io_executor executor, std::shared_ptr<ChannelAdapter> adapter,
                             ChannelUser user, std::chrono::milliseconds interval = kTypingInterval);

}  // namespace kestovan::channels
