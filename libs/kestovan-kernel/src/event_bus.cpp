#include "kestovan/kernel/event_bus.hpp"

#include <mutex>
#include <optional>

#include "kernel_log.hpp"
#include "ring_buffer.hpp"

namespace kestovan::kernel {

using types::Event;
using types::EventTarget;

namespace {
// The receiving end made with the channel is dropped at once: the channel has no receiver
// until somebody subscribes.
base::BroadcastSender<Event> global_channel() {
  return base::broadcast_channel<Event>(EventBus::kGlobalCapacity).first;
}
}  // namespace

EventBus::EventBus()
    : global_(global_channel()), history_(std::make_unique<detail::RingBuffer<Event>>(kHistoryLimit)) {}

EventBus::~EventBus() = default;

boost::asio::awaitable<void> EventBus::publish(Event event) {
  publish_now(std::move(event));
  co_return;
}

void EventBus::publish_now(Event event) {
  kernel_log()->debug("Publishing event event_id={} source={}", event.id.to_string(), event.source.to_string());
  {
    std::unique_lock lock(history_mutex_);
    history_->push(event);
  }
  // Delivery happens outside the history lock.
  if (const auto* agent = event.target.get_if<EventTarget::Agent>()) {
    std::optional<base::BroadcastSender<Event>> channel;
    {
      std::shared_lock lock(agents_mutex_);
      if (auto it = agent_channels_.find(agent->id); it != agent_channels_.end()) channel = it->second;
    }
    if (channel) channel->send(std::move(event));
  } else if (event.target.get_if<EventTarget::Broadcast>()) {
    global_.send(event);
    std::shared_lock lock(agents_mutex_);
    for (const auto& [id, channel] : agent_channels_) channel.send(event);
  } else {
    global_.send(std::move(event));
  }
}

boost::asio::awaitable<std::vector<Event>> EventBus::history(std::size_t limit) const {
  std::shared_lock lock(history_mutex_);
  co_return history_->newest_first(limit);
}

base::BroadcastReceiver<Event> EventBus::subscribe_agent(const types::AgentId& agent) {
  std::unique_lock lock(agents_mutex_);
  auto it = agent_channels_.find(agent);
  if (it == agent_channels_.end())
    it = agent_channels_.emplace(agent, base::broadcast_channel<Event>(kAgentChannelCapacity).first).first;
  return it->second.subscribe();
}

void EventBus::unsubscribe_agent(const types::AgentId& agent) {
  std::optional<base::BroadcastSender<Event>> dropped;
  {
    std::unique_lock lock(agents_mutex_);
    auto it = agent_channels_.find(agent);
    if (it == agent_channels_.end()) return;
    dropped = std::move(it->second);
    agent_channels_.erase(it);
  }
  // Dropped outside the lock: closing wakes the channel's waiting receivers.
}

}  // namespace kestovan::kernel
