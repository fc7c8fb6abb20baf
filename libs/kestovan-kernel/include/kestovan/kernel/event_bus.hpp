#pragma once
// EventBus: the kernel's in-process publish and subscribe hub. Every published event is kept
// in a history of the last 1000 and delivered by its target: to one agent's channel, to
// the global channel and every agent channel (broadcast), or to the global channel only
// (pattern, system). Publishing never waits for subscribers: a receiver more than the
// channel's capacity behind loses the oldest events and is told how many on its next
// receive. Nothing is kept on disk.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "kestovan/base/broadcast.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::kernel {

namespace detail {
template <class T>
class RingBuffer;
}

class EventBus {
 public:
  static constexpr std::size_t kHistoryLimit = 1000;
  static constexpr std::size_t kGlobalCapacity = 1024;
  static constexpr std::size_t kAgentChannelCapacity = 256;

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Records the event in the history, then delivers it. Sends to channels without a
  // receiver are dropped silently; the event stays in the history.
  boost::asio::awaitable<void> publish(types::Event event);
  // The same, for a caller that is no coroutine: nothing in it waits.
  void publish_now(types::Event event);
  // Copies of the newest events, newest first, at most `limit`.
  boost::asio::awaitable<std::vector<types::Event>> history(std::size_t limit) const;

  // A receiver of the global channel: every broadcast, pattern and system event from now on.
  base::BroadcastReceiver<types::Event> subscribe_all() const { return global_.subscribe(); }
  // A receiver of the agent's own channel, opened on first use: the events aimed at the
  // agent and every broadcast.
  base::BroadcastReceiver<types::Event> subscribe_agent(const types::AgentId& agent);
  // Closes the agent's channel: its receivers drain what is buffered, then see it closed.
  void unsubscribe_agent(const types::AgentId& agent);

 private:
  base::BroadcastSender<types::Event> global_;
  std::shared_mutex agents_mutex_;
  std::unordered_map<types::AgentId, base::BroadcastSender<types::Event>> agent_channels_;
  mutable std::shared_mutex history_mutex_;
  std::unique_ptr<detail::RingBuffer<types::Event>> history_;
};

}  // namespace kestovan::kernel
