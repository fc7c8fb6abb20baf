#include "kestovan/channels/bridge/delivery.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

#include "channels_log.hpp"
#include "kestovan/channels/formatter/formatter.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;

std::string_view phase_emoji(const AgentPhase& phase) {
  switch (phase.kind) {
    case AgentPhase::Kind::Queued:
      return "\xE2\x8F\xB3";
    case AgentPhase::Kind::Thinking:
      return "\xF0\x9F\xA4\x94";
    case AgentPhase::Kind::ToolUse:
      return "\xE2\x9A\x99\xEF\xB8\x8F";
    case AgentPhase::Kind::Streaming:
      return "\xE2\x9C\x8D\xEF\xB8\x8F";
    case AgentPhase::Kind::Done:
      return "\xE2\x9C\x85";
    case AgentPhase::Kind::Error:
      return "\xE2\x9D\x8C";
  }
  return "";
}

asio::awaitable<void> send_response(ChannelAdapter& adapter, const ChannelUser& user, std::string text,
                                    std::optional<std::string> thread_id, types::OutputFormat format) {
  std::string formatted = adapter.name() == "wecom" ? format_for_wecom(text, format) : format_for_channel(text, format);
  ChannelContent content = content::Text{std::move(formatted)};
  ChannelResult<> sent;
  if (thread_id) {
    sent = co_await adapter.send_in_thread(user, std::move(content), *thread_id);
  } else {
    sent = co_await adapter.send(user, std::move(content));
  }
  if (!sent) log()->error("Failed to send response: {}", sent.error());
}

asio::awaitable<void> send_lifecycle_reaction(ChannelAdapter& adapter, const ChannelUser& user,
                                              const std::string& message_id, AgentPhase phase) {
  LifecycleReaction reaction{.emoji = std::string(phase_emoji(phase)), .phase = std::move(phase),
                             .replace_previous = true};
  auto reacted = co_await adapter.send_reaction(user, message_id, reaction);
  (void)reacted;  // reactions are best effort
}

struct TypingTask::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::mutex mu;
  bool aborted = false;
};

void TypingTask::abort() {
  auto s = std::move(state_);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    s->aborted = true;
  }
  asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

namespace {

asio::awaitable<void> typing_loop(std::shared_ptr<TypingTask::State> state, std::shared_ptr<ChannelAdapter> adapter,
                                  ChannelUser user, std::chrono::milliseconds interval) {
  try {
    for (;;) {
      asio::steady_timer timer(state->strand, interval);
      co_await timer.async_wait(asio::use_awaitable);
      {
        std::lock_guard lock(state->mu);
        if (state->aborted) co_return;
      }
      auto typed = co_await adapter->send_typing(user);  // a failed indicator is tried again later
      (void)typed;
    }
  } catch (const boost::system::system_error&) {
    // Aborted while waiting or while the indicator was on its way.
  }
}

}  // namespace

TypingTask spawn_typing_loop(asio::any_io_executor executor, std::shared_ptr<ChannelAdapter> adapter, ChannelUser user,
                             std::chrono::milliseconds interval) {
  TypingTask task;
  task.state_ = std::make_shared<TypingTask::State>(std::move(executor));
  auto& s = *task.state_;
  asio::co_spawn(s.strand, typing_loop(task.state_, std::move(adapter), std::move(user), interval),
                 asio::bind_cancellation_slot(s.signal.slot(), asio::detached));
  return task;
}

}  // namespace kestovan::channels
