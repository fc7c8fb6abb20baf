#pragma once
// What the kernel's mission support needs of missions and of an agent's graph memory. The
// mission machinery reaches storage and notification only through MissionLifecycle and
// MissionEventSink (mission_events.hpp) and progress only through StallProgressSource; the
// kernel reaches an agent's plix_memory.db only through MissionGraphStore, opened by the
// opener the graph-memory library installs in the kernel's services.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "plix/contracts/mission.hpp"
#include "plix/memory/mission_query.hpp"
#include "plix/memory/node.hpp"

namespace kestovan::kernel {

using MissionState = plix::contracts::MissionState;
using Mission = plix::contracts::Mission;
// The CamelCase name ("OrchestratorTurn").
using plix::contracts::mission_state_name;

// An active mission as the graph store lists it.
using MissionSummary = plix::memory::MissionSummary;

// A graph-memory node; the kernel replaces a mission node's payload and keeps the rest of it.
using MissionGraphNode = plix::memory::PlixMemoryNode;

// One open graph-memory database (schema brought up to date on opening).
class MissionGraphStore {
 public:
  virtual ~MissionGraphStore() = default;
  // Missions of the agent (or of no agent) that are neither completed nor cancelled.
  virtual std::expected<std::vector<MissionSummary>, std::string> find_active_missions(std::string_view agent_id) = 0;
  // The mission node's id and record; "mission not found: {}" when there is none.
  virtual std::expected<std::pair<base::Uuid, Mission>, std::string> mission_subgraph(std::string_view agent_id,
                                                                                      std::string_view mission_id) = 0;
  // PROGRESS_FOR edges of episodes since `since` (Unix seconds) to the mission's features.
  virtual std::expected<std::uint32_t, std::string> count_progress_events_since(std::string_view agent_id,
                                                                                std::string_view mission_id,
                                                                                std::int64_t since) = 0;
  virtual std::expected<std::optional<MissionGraphNode>, std::string> read_node(const base::Uuid& id) = 0;
  virtual std::expected<void, std::string> persist_node(const MissionGraphNode& node) = 0;
  // Every node whose payload kind is `kind` ("mission").
  virtual std::expected<std::vector<MissionGraphNode>, std::string> find_by_type(std::string_view kind) = 0;
};

class MissionGraphStoreOpener {
 public:
  virtual ~MissionGraphStoreOpener() = default;
  // Opens the file (creating it when absent).
  virtual std::expected<std::unique_ptr<MissionGraphStore>, std::string> open(const std::filesystem::path& path) = 0;
};

// home/agents/<agent id>/plix_memory.db
std::filesystem::path agent_graph_db_path(const std::filesystem::path& home, std::string_view agent_id);

struct MissionLifecycleError {
  enum class Kind { StateMachine, NotFound, Persist };
  Kind kind = Kind::Persist;
  std::string detail;
  // "state machine: {}", "not found: {}" or "persist: {}".
  std::string to_string() const;
};

class MissionLifecycle {
 public:
  virtual ~MissionLifecycle() = default;
  virtual std::expected<void, MissionLifecycleError> save_mission(const Mission& mission) = 0;
};

class StallProgressSource {
 public:
  virtual ~StallProgressSource() = default;
  // Progress records of the mission since `since` (Unix seconds); errors read
  // "progress source: {}".
  virtual std::expected<std::uint32_t, std::string> progress_count_since(std::string_view mission_id,
                                                                         std::int64_t since) = 0;
};

}  // namespace kestovan::kernel
