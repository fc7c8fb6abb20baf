#pragma once
// Mission events as the kernel records them: every event emitted by the mission machinery
// (or the mission routes) is appended to the main database's `mission_events` table and
// published on the event bus as a broadcast, so the dashboard and the agents see it. The
// mission records themselves belong to the contract library; events arrive here already
// turned into their JSON object (tagged by "event", every kind carrying "mission_id").

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::memory {
class MemorySubstrate;
}

namespace kestovan::kernel {

class EventBus;

// Where mission events go.
class MissionEventSink {
 public:
  virtual ~MissionEventSink() = default;
  // Never fails towards the caller.
  virtual void emit(const types::MissionEventData& event) = 0;
};

class KernelMissionEventSink : public MissionEventSink {
 public:
  // `runtime` is the kernel's executor once background start ran; without it events are
  // stored but not published.
  KernelMissionEventSink(std::shared_ptr<EventBus> bus, std::shared_ptr<memory::MemorySubstrate> memory,
                         types::AgentId agent_id, std::optional<boost::asio::any_io_executor> runtime);

  // Appends the row (a failure is logged), then publishes the broadcast event on its own
  // task; publication may come after emit has returned.
  void emit(const types::MissionEventData& event) override;

 private:
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<memory::MemorySubstrate> memory_;
  types::AgentId agent_id_;
  std::optional<boost::asio::any_io_executor> runtime_;
};

}  // namespace kestovan::kernel
