#pragma once
// Read-only queries over the mission graph of an agent's memory: one mission with its
// features, assertions and handoffs; the agent's active missions; progress since a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plix/memory/store.hpp"

namespace plix::memory {

struct MissionSubgraph {
  contracts::Mission mission;
  base::Uuid mission_node_id;
  std::vector<contracts::Feature> features;
  std::vector<contracts::Assertion> assertions;
  std::vector<contracts::Handoff> handoffs;
  std::vector<SnapshotEdge> edges;  // always empty from mission_subgraph
};

struct MissionProgressSummary {
  std::uint32_t features_completed = 0;
  std::uint32_t features_total = 0;
  std::uint32_t assertions_passed = 0;
  std::uint32_t assertions_total = 0;
  std::uint8_t outcome_pct = 0;
};

struct MissionSummary {
  std::string mission_id;
  contracts::MissionState state = contracts::MissionState::AwaitingInput;
  std::string objective_preview;
  std::uint64_t milestone_count = 0;
  std::optional<MissionProgressSummary> progress;
};

nlohmann::ordered_json mission_summary_to_json(const MissionSummary& summary);
nlohmann::ordered_json mission_progress_to_json(const MissionProgressSummary& progress);

// Lines trimmed, empty ones dropped, the rest joined by one space; cut to `max_chars`
// characters with "…" appended when longer.
std::string normalize_objective_text(std::string_view text, std::size_t max_chars);

inline constexpr std::size_t kObjectivePreviewChars = 160;

// Fails with "mission not found: {}" when the agent (or no agent) has no such mission.
std::expected<MissionSubgraph, std::string> mission_subgraph(GraphStore& store, std::string_view agent_id,
                                                             std::string_view mission_id);
// Missions neither completed nor cancelled, ordered by mission id.
std::expected<std::vector<MissionSummary>, std::string> find_active_missions(GraphStore& store,
                                                                             std::string_view agent_id);
// "PROGRESS_FOR" links from episodes since `since` to the mission's features.
std::expected<std::uint64_t, std::string> count_progress_events_since(GraphStore& store, std::string_view agent_id,
                                                                      std::string_view mission_id, std::int64_t since);

}  // namespace plix::memory
