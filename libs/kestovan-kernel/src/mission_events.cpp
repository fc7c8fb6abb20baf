#include "kestovan/kernel/mission_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/value.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/memory/mission_stats.hpp"
#include "kestovan/memory/substrate.hpp"

namespace kestovan::kernel {

KernelMissionEventSink::KernelMissionEventSink(std::shared_ptr<EventBus> bus,
                                               std::shared_ptr<memory::MemorySubstrate> memory, types::AgentId agent_id,
                                               std::optional<boost::asio::any_io_executor> runtime)
    : bus_(std::move(bus)), memory_(std::move(memory)), agent_id_(agent_id), runtime_(std::move(runtime)) {}

void KernelMissionEventSink::emit(const types::MissionEventData& event) {
  auto log = kernel_log();
  std::optional<std::string> mission_id;
  if (const base::Value* id = event.json.find("mission_id"); id && id->is_string()) mission_id = id->text;
  // An event that cannot be written as JSON is published all the same, just not stored.
  if (auto text = base::emit_json(event.json)) {
    if (auto stored = memory::append_mission_event(memory_->pool(), agent_id_, mission_id, *text); !stored)
      log->warn("mission event SQLite persist failed agent_id={} error={}", agent_id_, stored.error());
  }

  if (!runtime_) {
    log->warn("mission event not published: no asynchronous runtime is available on the emitting thread agent_id={}",
              agent_id_);
    return;
  }
  types::Event published = types::Event::create(agent_id_, types::EventTarget::Broadcast{},
                                                types::EventPayload{types::MissionEventData{event}});
  boost::asio::co_spawn(
      *runtime_,
      [bus = bus_, published = std::move(published)]() mutable -> boost::asio::awaitable<void> {
        co_await bus->publish(std::move(published));
      },
      boost::asio::detached);
}

}  // namespace kestovan::kernel
