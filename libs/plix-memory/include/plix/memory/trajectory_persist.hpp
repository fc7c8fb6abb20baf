#pragma once
// Trajectory records: one node, its "trajectory_of" edge to the episode and one row of
// plix_trajectories per recorded turn, written together.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plix/memory/store.hpp"

namespace plix::memory {

// One row of plix_trajectories, fields in column order.
struct TrajectoryDetailRecord {
  base::Uuid id;
  base::Uuid episode_id;
  std::optional<base::Uuid> graph_trajectory_node_id;
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> project_id;
  std::int64_t recorded_at = 0;
  contracts::TrajectoryOutcome outcome = contracts::TrajectoryOutcome::Success;
  std::optional<std::string> plix_source_hash;
  std::uint64_t duration_ms = 0;
  std::vector<contracts::TrajectoryStep> steps;
  std::optional<nlohmann::json> frame_vars;
  std::optional<float> fitness_delta;
};

// The record's JSON form: keys in ascending byte order, absent optional members left out.
nlohmann::json trajectory_record_to_json(const TrajectoryDetailRecord& record);

// PLIX_TRAJECTORY_ENABLED: off for "0", "no", "off" or "false" (trimmed, any case).
bool trajectory_env_enabled();

struct TrajectoryInput {
  std::string agent_id;
  base::Uuid episode_id;
  std::vector<contracts::TrajectoryStep> steps;
  contracts::TrajectoryOutcome outcome = contracts::TrajectoryOutcome::Success;
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> plix_source_hash;
  std::uint64_t duration_ms = 0;
  std::optional<nlohmann::json> frame_vars;
  std::optional<float> fitness_delta;
};

// Records one trajectory: (node id, row id). All three writes or none.
std::expected<std::pair<base::Uuid, base::Uuid>, std::string> persist_trajectory_for_episode(SqliteGraphStore& store,
                                                                                             TrajectoryInput input);

}  // namespace plix::memory
