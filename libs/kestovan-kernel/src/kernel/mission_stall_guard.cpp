#include "kestovan/kernel/mission_stall_guard.hpp"

#include <chrono>
#include <system_error>

#include "kernel_internal.hpp"
#include "kestovan/kernel/mission_events.hpp"
#include "kestovan/kernel/mission_graph_store.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

GraphStallSource::GraphStallSource(std::shared_ptr<MissionGraphStoreOpener> graph, std::string agent_id,
                                   fs::path db_path)
    : graph_(graph ? std::move(graph) : plix_mission_graph_opener()),
      agent_id_(std::move(agent_id)),
      db_path_(std::move(db_path)) {}

std::expected<std::uint32_t, std::string> GraphStallSource::progress_count_since(std::string_view mission_id,
                                                                                 std::int64_t since) {
  auto store = graph_->open(db_path_);
  if (!store) return std::unexpected("progress source: " + store.error());
  auto count = (*store)->count_progress_events_since(agent_id_, mission_id, since);
  if (!count) return std::unexpected("progress source: " + count.error());
  return *count;
}

std::expected<void, std::string> apply_orchestrator_turn(DuskwellKernel& k, const types::AgentId& agent,
                                                         std::string_view mission_id) {
  const std::string agent_text = agent.to_string();
  auto store = KernelMissionLifecycle::for_agent(k.services().mission_graph, k.config().home_dir, agent_text);
  auto found = store.find_mission_node(mission_id);
  if (!found) return std::unexpected(found.error().to_string());
  Mission mission = std::move(found->second);
  if (mission.state != MissionState::Running) return {};
  mission.state = MissionState::OrchestratorTurn;
  mission.last_orchestrator_turn_at = base::Timestamp::now();
  if (auto saved = store.save_mission(mission); !saved) return std::unexpected(saved.error().to_string());

  KernelMissionEventSink sink(k.event_bus(), k.memory(), agent, k.executor());
  using Event = plix::contracts::MissionEvent;
  const plix::contracts::MissionId id{std::string(mission_id)};
  sink.emit(mission_event_data(Event::OrchestratorOverride{id, std::string(kStallGuardReason)}));
  sink.emit(mission_event_data(Event::MissionStateChanged{id, MissionState::Running, MissionState::OrchestratorTurn}));
  kernel_log()->info("Mission transitioned to orchestrator turn (stall guard) agent_id={} mission_id={}", agent_text,
                     mission_id);
  return {};
}

std::expected<void, std::string> run_mission_stall_check(DuskwellKernel& k) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t window_start = now - kMissionStallWindowSecs;
  const std::shared_ptr<MissionGraphStoreOpener> graph = k.services().mission_graph;
  if (!graph) return {};
  for (const types::AgentEntry& entry : k.registry().list()) {
    if (!entry.manifest.mission.enabled) continue;
    const std::string agent_text = entry.id.to_string();
    const fs::path path = agent_graph_db_path(k.config().home_dir, agent_text);
    if (std::error_code ec; !fs::exists(path, ec)) continue;
    auto store = graph->open(path);
    if (!store) return std::unexpected(store.error());
    auto missions = (*store)->find_active_missions(agent_text);
    if (!missions) continue;
    for (const MissionSummary& m : *missions) {
      if (m.state != MissionState::Running) continue;
      GraphStallSource source(graph, agent_text, path);
      auto progress = source.progress_count_since(m.mission_id, window_start);
      if (!progress) return std::unexpected(progress.error());
      if (*progress > 0) continue;
      if (auto applied = apply_orchestrator_turn(k, entry.id, m.mission_id); !applied) return applied;
    }
  }
  return {};
}

void spawn_mission_stall_guard(const std::shared_ptr<DuskwellKernel>& kernel) {
  auto executor = kernel->executor();
  if (!executor) return;
  const auto period = KernelBackground::timings(*kernel).mission_stall_check_period;
  KernelBackground::spawn(kernel, *executor, "mission stall guard", [period](DuskwellKernel& k) {
    return KernelBackground::every(k, period, [](DuskwellKernel& guarded) -> boost::asio::awaitable<void> {
      if (auto checked = run_mission_stall_check(guarded); !checked)
        kernel_log()->warn("mission stall guard tick failed error={}", checked.error());
      co_return;
    });
  });
}

}  // namespace kestovan::kernel
