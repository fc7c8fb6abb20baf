#include "kestovan/kernel/mission_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/value.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/mission_graph_store.hpp"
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

// ---- mission records -------------------------------------------------------------------------

std::filesystem::path agent_graph_db_path(const std::filesystem::path& home, std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / "plix_memory.db";
}

std::string MissionLifecycleError::to_string() const {
  switch (kind) {
    case Kind::StateMachine:
      return "state machine: " + detail;
    case Kind::NotFound:
      return "not found: " + detail;
    case Kind::Persist:
      break;
  }
  return "persist: " + detail;
}

types::MissionEventData mission_event_data(const plix::contracts::MissionEvent& event) {
  return types::MissionEventData::from_record(event);
}

// ---- the mission store of one agent --------------------------------------------------------------

namespace {
MissionLifecycleError lifecycle_error(MissionLifecycleError::Kind kind, std::string detail) {
  return MissionLifecycleError{kind, std::move(detail)};
}
}  // namespace

KernelMissionLifecycle::KernelMissionLifecycle(std::shared_ptr<MissionGraphStoreOpener> graph, std::string agent_id,
                                               std::filesystem::path db_path)
    : graph_(graph ? std::move(graph) : plix_mission_graph_opener()),
      agent_id_(std::move(agent_id)),
      db_path_(std::move(db_path)) {}

KernelMissionLifecycle KernelMissionLifecycle::for_agent(std::shared_ptr<MissionGraphStoreOpener> graph,
                                                         const std::filesystem::path& home, std::string agent_id) {
  auto path = agent_graph_db_path(home, agent_id);
  return KernelMissionLifecycle(std::move(graph), std::move(agent_id), std::move(path));
}

std::expected<std::pair<base::Uuid, Mission>, MissionLifecycleError> KernelMissionLifecycle::find_mission_node(
    std::string_view mission_id) const {
  using Kind = MissionLifecycleError::Kind;
  auto store = graph_->open(db_path_);
  if (!store) return std::unexpected(lifecycle_error(Kind::Persist, store.error()));
  auto found = (*store)->mission_subgraph(agent_id_, mission_id);
  if (!found) return std::unexpected(lifecycle_error(Kind::NotFound, found.error()));
  return std::move(*found);
}

std::expected<void, MissionLifecycleError> KernelMissionLifecycle::save_mission(const Mission& mission) {
  using Kind = MissionLifecycleError::Kind;
  auto store = graph_->open(db_path_);
  if (!store) return std::unexpected(lifecycle_error(Kind::Persist, store.error()));
  auto found = find_mission_node(mission.mission_id.value);
  if (!found) return std::unexpected(found.error());
  auto node = (*store)->read_node(found->first);
  if (!node) return std::unexpected(lifecycle_error(Kind::Persist, node.error()));
  if (!*node) return std::unexpected(lifecycle_error(Kind::NotFound, mission.mission_id.value));
  MissionGraphNode updated = std::move(**node);
  updated.node_type = plix::memory::MissionPayload{mission};
  updated.memory_category = plix::memory::MemoryCategory::Mission;
  if (auto written = (*store)->persist_node(updated); !written)
    return std::unexpected(lifecycle_error(Kind::Persist, written.error()));
  return {};
}

void resume_active_missions_on_startup(const std::shared_ptr<MissionGraphStoreOpener>& graph,
                                       const std::filesystem::path& home, const types::AgentId& agent_id,
                                       MissionEventSink& sink) {
  const std::string id = agent_id.to_string();
  const auto path = agent_graph_db_path(home, id);
  if (std::error_code ec; !std::filesystem::exists(path, ec)) return;
  auto store = (graph ? graph : plix_mission_graph_opener())->open(path);
  if (!store) return;
  auto missions = (*store)->find_active_missions(id);
  if (!missions) return;
  for (const MissionSummary& m : *missions) {
    if (m.state != MissionState::Running && m.state != MissionState::Paused &&
        m.state != MissionState::OrchestratorTurn)
      continue;
    sink.emit(mission_event_data(plix::contracts::MissionEvent::MissionResumeRequired{
        plix::contracts::MissionId{m.mission_id}, m.objective_preview, m.state}));
  }
}

}  // namespace kestovan::kernel
