#pragma once
// Mission events as the kernel records them: every event emitted by the mission machinery
// (or the mission routes) is appended to the main database's `mission_events` table and
// published on the event bus as a broadcast, so the dashboard and the agents see it. Events
// arrive here already turned into their JSON object (tagged by "event", every kind carrying
// "mission_id"), as the contract records' MissionEvent writes it.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestovan/kernel/mission_interfaces.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/event.hpp"
#include "plix/contracts/mission_event.hpp"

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

// The mission store of one agent, over its graph-memory database. It holds no connection:
// every operation opens the store anew.
class KernelMissionLifecycle : public MissionLifecycle {
 public:
  static KernelMissionLifecycle for_agent(std::shared_ptr<MissionGraphStoreOpener> graph,
                                          const std::filesystem::path& home, std::string agent_id);

  // The mission node's id and record; "persist: {}" when the store cannot be opened,
  // "not found: {}" when the mission is not in it.
  std::expected<std::pair<base::Uuid, Mission>, MissionLifecycleError> find_mission_node(
      std::string_view mission_id) const;
  // Writes the record into its existing node (payload and category only); never creates one.
  std::expected<void, MissionLifecycleError> save_mission(const Mission& mission) override;

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  // A null opener stands for the agents' own graph store (plix_mission_graph_opener).
  KernelMissionLifecycle(std::shared_ptr<MissionGraphStoreOpener> graph, std::string agent_id,
                         std::filesystem::path db_path);
  std::shared_ptr<MissionGraphStoreOpener> graph_;
  std::string agent_id_;
  std::filesystem::path db_path_;
};

// Emits mission_resume_required for every running, paused or orchestrator_turn mission of
// the agent. An agent without a graph-memory file is skipped; no file is created.
void resume_active_missions_on_startup(const std::shared_ptr<MissionGraphStoreOpener>& graph,
                                       const std::filesystem::path& home, const types::AgentId& agent_id,
                                       MissionEventSink& sink);

// The event bus payload of a mission event: its JSON object, keys in the record's order.
types::MissionEventData mission_event_data(const plix::contracts::MissionEvent& event);

}  // namespace kestovan::kernel
