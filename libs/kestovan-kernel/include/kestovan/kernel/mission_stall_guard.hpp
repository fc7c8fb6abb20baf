#pragma once
// The mission stall guard: a running mission that has recorded no progress for half an hour
// goes back to the orchestrator (state orchestrator_turn, announced with an override event).
// One background task checks every mission-enabled agent at each tick of its interval.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kestovan/kernel/mission_interfaces.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::kernel {

class DuskwellKernel;

inline constexpr std::int64_t kMissionStallWindowSecs = 1800;
inline constexpr std::string_view kStallGuardReason = "stall_guard: insufficient progress in window";

// Progress of one agent's missions, from its graph-memory database (a null opener stands for
// the agents' own graph store).
class GraphStallSource : public StallProgressSource {
 public:
  GraphStallSource(std::shared_ptr<MissionGraphStoreOpener> graph, std::string agent_id, std::filesystem::path db_path);
  std::expected<std::uint32_t, std::string> progress_count_since(std::string_view mission_id,
                                                                 std::int64_t since) override;

 private:
  std::shared_ptr<MissionGraphStoreOpener> graph_;
  std::string agent_id_;
  std::filesystem::path db_path_;
};

// Moves one mission that is still running to orchestrator_turn and announces it
// (orchestrator_override, then mission_state_changed). A mission that moved on meanwhile is
// left alone.
std::expected<void, std::string> apply_orchestrator_turn(DuskwellKernel& kernel, const types::AgentId& agent,
                                                         std::string_view mission_id);

// One pass over the registry; the first failure ends the pass with its text.
std::expected<void, std::string> run_mission_stall_check(DuskwellKernel& kernel);

// Spawns the guard on the kernel's executor; it ends on the shutdown signal.
void spawn_mission_stall_guard(const std::shared_ptr<DuskwellKernel>& kernel);

}  // namespace kestovan::kernel
