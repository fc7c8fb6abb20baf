#pragma once
// PLACEHOLDER interface of the agent's graph-memory writer (graph memory store and writer
// libraries), with only the operations the loop-support functions call. The real writer
// implements it; swap the declarations for the real ones once those libraries exist.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/agent_loop/neighbours/contract_records.hpp"
#include "kestovan/runtime/agent_loop/trajectory_turn.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::runtime::agent_loop {

// Provenance of one write notice; passed through unread.
using GraphMemoryWriteProvenance = types::GraphMemoryWriteProvenance;

// Called by the writer after each write: agent id, change kind, provenance.
using GraphMemoryWriteHook =
    std::shared_ptr<const std::function<void(std::string, std::string, std::optional<GraphMemoryWriteProvenance>)>>;

// The result of one procedural-pattern upsert: the pattern as written.
struct PatternUpsertOutcome {
  std::string pattern_name;
  std::vector<std::string> tool_sequence;
  base::Uuid pattern_id;
  std::uint32_t pattern_observation_count = 0;
  float pattern_fitness = 0;
  bool prompt_eligible = false;
  bool just_promoted = false;  // this write made the pattern prompt-eligible
};

// One persona node of the agent's graph as the prompt reads it.
struct PersonaTrait {
  std::string trait_name;
  double strength = 0;
};

// The episode of one finished turn.
struct TurnEpisodeRecord {
  std::vector<std::string> tools;  // canonical names
  std::optional<std::string> delegation_target;
  std::optional<std::string> vitals_gate;  // "pass", "warn" or "fail"
  std::optional<std::string> vitals_phase;
  std::optional<float> vitals_trust;
  std::optional<nlohmann::json> trace;
  std::vector<std::string> tags;
  std::optional<std::string> project_id;
};

// The trajectory of one finished turn, tied to its episode.
struct TurnTrajectoryRecord {
  base::Uuid episode_id;
  std::string session_id;
  std::vector<std::string> tools;                    // canonical names
  std::optional<std::vector<TrajectoryStep>> steps;  // none when the turn recorded no steps
  TrajectoryOutcome outcome = TrajectoryOutcome::Success;
  std::uint64_t duration_ms = 0;
  nlohmann::json frame_vars;
  std::optional<double> fitness_delta;
  std::optional<std::string> project_id;
  std::optional<std::string> plix_source_hash;
};

// One fact a finished turn taught; its source is the turn's episode.
struct TurnFactRecord {
  std::string text;
  std::vector<std::string> tags;
  std::optional<std::string> project_id;
  float confidence = 0;
};

// The tool pattern a finished turn showed.
struct TurnPatternRecord {
  std::string name;
  std::vector<std::string> tool_sequence;
  std::optional<std::string> trace_id;
  std::optional<std::string> project_id;
  float outcome_score = 0;
};

// Everything a finished turn writes: its episode, then its facts, its pattern and its trajectory
// (the writer fills in the episode id).
struct TurnWriteBatch {
  TurnEpisodeRecord episode;
  std::vector<TurnFactRecord> facts;
  std::optional<TurnPatternRecord> pattern;
  TurnTrajectoryRecord trajectory;
};

struct TurnWriteOutcome {
  std::optional<base::Uuid> episode;  // none when the episode was not written; then nothing else is
  std::optional<PatternUpsertOutcome> pattern;
};

class GraphMemoryWriter {
 public:
  virtual ~GraphMemoryWriter() = default;

  // The agent id as a hyphenated UUID text.
  virtual std::string agent_id() const = 0;

  // Writes a semantic fact node and fires the hook "fact_extracted"; never fails.
  virtual boost::asio::awaitable<void> record_fact_with_tags(std::string text, std::vector<std::string> tags,
                                                             std::optional<std::string> project_id, base::Uuid id,
                                                             float confidence) = 0;

  // Updates the agent's pattern with the same tool sequence or writes a new one; nothing when
  // nothing could be written.
  virtual boost::asio::awaitable<std::optional<PatternUpsertOutcome>> record_pattern_with_outcome(
      std::string name, std::vector<std::string> tool_sequence, std::optional<std::string> trace_id,
      std::optional<std::string> project_id, float outcome_score) = 0;

  // Calls the write hook, when there is one; never fails.
  virtual void fire_write_hook(std::string kind, std::optional<nlohmann::json> payload) = 0;

  // Takes the graph mutex (waiting while another writer holds it) and writes one episode node
  // with a new random id and the current time: the new id or the store's error text.
  virtual boost::asio::awaitable<std::expected<base::Uuid, std::string>> write_episode(
      std::vector<std::string> tools, std::optional<std::string> delegation_target,
      std::optional<nlohmann::json> trace_event) = 0;

  // Imports the records the PLIX side left in the agent's inbox; failures stay inside. The
  // default has no inbox.
  virtual boost::asio::awaitable<void> drain_python_graph_memory_inbox();

  // The persona nodes written within the last `max_age_secs` seconds; empty when the store
  // cannot be read.
  virtual boost::asio::awaitable<std::vector<PersonaTrait>> recall_persona(std::int64_t max_age_secs);

  // Writes the turn's episode and fires the hook "turn_complete": the new id, or nothing when
  // the write failed. The default writes it through `write_episode`.
  virtual boost::asio::awaitable<std::optional<base::Uuid>> record_turn(TurnEpisodeRecord record);

  // Stores the turn's trajectory when trajectories are switched on; never fails. The default
  // stores nothing.
  virtual boost::asio::awaitable<void> record_trajectory_for_episode(TurnTrajectoryRecord record);

  // Writes a finished turn's batch. The default calls record_turn, record_fact_with_tags,
  // record_pattern_with_outcome and record_trajectory_for_episode in that order.
  virtual boost::asio::awaitable<TurnWriteOutcome> record_turn_batch(TurnWriteBatch batch);
};

}  // namespace kestovan::runtime::agent_loop
