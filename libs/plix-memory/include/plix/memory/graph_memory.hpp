#pragma once
// The facade most of the system uses for one agent's graph memory: episodes outside chat
// turns, recall by kind, tool-sequence lookup, procedure artifacts and the session goal.
//
// Operations that read a node and then write it back (artifact upsert, reuse outcome, every
// session-goal operation) run in one BEGIN IMMEDIATE transaction, so separate stores on one
// file lose no update.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plix/contracts/procedure.hpp"
#include "plix/memory/store.hpp"

namespace plix::memory {

// The twelve payload kinds without their payloads, each standing for its node_type text.
enum class PlixNodeKind : std::uint8_t {
  Episode,
  Semantic,
  Procedural,
  Persona,
  RuntimeState,
  Trajectory,
  Failure,
  Mission,
  Feature,
  Assertion,
  Handoff,
  Extension
};
std::string_view node_kind_text(PlixNodeKind kind);

// The report that a procedure artifact was reused in a turn.
using ProcedureReuseOutcome = contracts::ProcedureReuseOutcome;

struct SessionGoalProgress {
  std::uint32_t tool_calls_total = 0;
  std::uint32_t assistant_turns = 0;
  std::uint8_t progress_pct = 0;
  std::uint8_t effort_pct = 0;
  std::uint8_t outcome_pct = 0;
  friend bool operator==(const SessionGoalProgress&, const SessionGoalProgress&) = default;
};

nlohmann::json session_goal_progress_to_json(const SessionGoalProgress& p);
// The three percentages recomputed from the two counters (saturating arithmetic).
SessionGoalProgress with_derived_percentages(SessionGoalProgress p);
// The record under "session_goal_progress_v1" as stored, or the zero record.
SessionGoalProgress progress_from_plugin(const std::optional<nlohmann::json>& plugin_data);
// The session-goal node id of an agent.
base::Uuid session_goal_node_id(std::string_view agent_id);

inline constexpr std::size_t kSessionGoalMaxChars = 480;

class GraphMemory {
 public:
  static std::expected<GraphMemory, std::string> open(const std::string& path);
  explicit GraphMemory(std::unique_ptr<SqliteGraphStore> store) : store_(std::move(store)) {}

  SqliteGraphStore& store() const { return *store_; }

  std::expected<base::Uuid, std::string> write_episode(std::vector<std::string> tool_calls,
                                                       std::optional<std::string> delegation_to,
                                                       std::optional<nlohmann::json> trace_event) const;
  std::expected<std::vector<PlixMemoryNode>, std::string> recall_by_type(PlixNodeKind kind,
                                                                         std::int64_t max_age_secs) const;
  std::expected<std::optional<PlixMemoryNode>, std::string> find_procedural_by_tool_sequence(
      std::string_view agent_id, const std::vector<std::string>& tools) const;

  std::expected<std::vector<contracts::ProcedureArtifact>, std::string> recall_procedure_artifacts() const;
  std::expected<base::Uuid, std::string> write_procedure_artifact_for_agent(
      std::string_view agent_id, const contracts::ProcedureArtifact& artifact) const;
  std::expected<base::Uuid, std::string> upsert_procedure_artifact_for_agent(
      std::string_view agent_id, const contracts::ProcedureArtifact& artifact) const;
  std::expected<std::vector<contracts::ProcedureArtifact>, std::string> search_procedure_artifacts_for_agent(
      std::string_view agent_id, std::string_view query, const std::vector<std::string>& available_tools,
      std::size_t limit) const;
  std::expected<base::Uuid, std::string> record_procedure_reuse_outcome_for_agent(
      std::string_view agent_id, const ProcedureReuseOutcome& outcome) const;

  // Session goal.
  std::expected<std::optional<std::string>, std::string> fetch_session_goal(std::string_view agent_id) const;
  std::expected<base::Uuid, std::string> upsert_session_goal(std::string_view agent_id,
                                                             std::string_view objective) const;
  std::expected<void, std::string> touch_session_goal_latch(std::string_view agent_id) const;
  std::expected<std::optional<SessionGoalProgress>, std::string> fetch_session_goal_progress(
      std::string_view agent_id) const;
  std::expected<std::optional<SessionGoalProgress>, std::string> accumulate_session_goal_tools(
      std::string_view agent_id, std::uint32_t tool_calls) const;
  std::expected<std::optional<SessionGoalProgress>, std::string> finalize_session_goal_assistant_turn(
      std::string_view agent_id) const;
  // The same, for a caller that has just read a goal: the read that keeps goal-less agents out
  // of a write transaction is left to the one inside it.
  std::expected<std::optional<SessionGoalProgress>, std::string> finalize_read_session_goal_assistant_turn(
      std::string_view agent_id) const;
  std::expected<base::Uuid, std::string> write_session_goal_node(std::string_view agent_id, const base::Uuid& id,
                                                                 std::string_view text,
                                                                 std::optional<SessionGoalProgress> progress) const;

 private:
  std::expected<std::vector<contracts::ProcedureArtifact>, std::string> ranked_artifacts(
      std::string_view agent_id, std::string_view query, const std::vector<std::string>& available_tools,
      std::size_t limit) const;
  std::expected<base::Uuid, std::string> upsert_artifact_unlocked(std::string_view agent_id,
                                                                  const contracts::ProcedureArtifact& artifact) const;
  std::expected<std::optional<SessionGoalProgress>, std::string> count_session_goal(std::string_view agent_id,
                                                                                    std::uint32_t tools,
                                                                                    std::uint32_t turns,
                                                                                    bool check_first = true) const;
  // Writes the goal node over `stored`, the node as read in the caller's write transaction.
  std::expected<base::Uuid, std::string> write_session_goal_node_over(
      std::string_view agent_id, const base::Uuid& id, std::string_view text,
      const std::optional<SessionGoalProgress>& progress, const std::optional<PlixMemoryNode>& stored) const;
  // True when the agent has no goal to update: then no write transaction is taken for it.
  std::expected<bool, std::string> lacks_session_goal(const base::Uuid& id) const;
  std::unique_ptr<SqliteGraphStore> store_;
};

}  // namespace plix::memory
