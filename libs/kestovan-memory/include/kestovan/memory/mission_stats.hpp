#pragma once
// Mission summaries (`mission_stats`), the usage roll-up of a mission's window, an agent's
// career totals with badges, and the append-only mission event log (`mission_events`).
// Failures are plain texts.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::memory {

struct MissionStatsRow {
  std::string mission_id;
  std::string agent_id;
  std::string state;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::uint64_t tool_calls = 0;
  double eco_saved_usd = 0.0;
  std::uint64_t duration_sec = 0;
  std::optional<std::uint32_t> expected_tool_calls;
  std::optional<std::uint8_t> effort_pct;
  std::uint32_t features_shipped = 0;
  std::uint32_t assertions_passed = 0;
  bool clean_run = false;
  std::uint8_t outcome_pct = 0;

  friend bool operator==(const MissionStatsRow&, const MissionStatsRow&) = default;
};

struct AgentMissionCareerStats {
  std::uint64_t missions_completed = 0;
  std::uint64_t missions_cancelled = 0;
  std::uint64_t features_shipped = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0.0;
  double total_eco_saved_usd = 0.0;
  std::uint64_t total_tool_calls = 0;
  std::vector<std::string> badges;  // "first_mission", "ten_features", "clean_run"
};

struct MissionUsageRollup {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::uint64_t tool_calls = 0;
  double eco_saved_usd = 0.0;
};

using SqlitePoolPtr = std::shared_ptr<base::SqlitePool>;

std::expected<void, std::string> upsert_mission_stats(const SqlitePoolPtr& pool, const MissionStatsRow& row);
std::expected<std::optional<MissionStatsRow>, std::string> load_mission_stats(const SqlitePoolPtr& pool,
                                                                              const std::string& mission_id,
                                                                              const std::string& agent_id);
// Usage within [window_start, window_end] (inclusive, compared as text).
std::expected<MissionUsageRollup, std::string> rollup_mission_usage(const SqlitePoolPtr& pool,
                                                                    const std::string& agent_id,
                                                                    const std::string& mission_id,
                                                                    const std::string& window_start,
                                                                    const std::string& window_end);
std::expected<AgentMissionCareerStats, std::string> agent_career_stats(const SqlitePoolPtr& pool,
                                                                       const std::string& agent_id);
// A mission id that is absent or blank after trimming is stored as NULL.
std::expected<void, std::string> append_mission_event(const SqlitePoolPtr& pool, const types::AgentId& agent_id,
                                                      const std::optional<std::string>& mission_id,
                                                      const std::string& event_json);

}  // namespace kestovan::memory
