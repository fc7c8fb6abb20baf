#pragma once
// The per-agent graph-memory writer: one connection to the agent's plix_memory.db behind an
// asynchronous lock, the episode, fact and pattern records written after a turn, and the
// write notices each successful write hands to the writer's hook.
//
// Every read-then-write (the episode's predecessor lookup, the pattern upsert) runs inside
// one BEGIN IMMEDIATE transaction as well as under the lock: writers opened apart for the
// same agent have locks of their own, and only the transaction keeps them from losing an
// observation.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/async_mutex.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "plix/memory/graph_memory.hpp"

namespace kestovan::runtime::graph {

using agent_loop::GraphMemoryWriteHook;
using agent_loop::GraphMemoryWriteProvenance;
using agent_loop::PatternUpsertOutcome;

// Unix seconds; tests pass a clock of their own.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// The graph's lock: one holder at a time, waiters in arrival order.
using AsyncMutex = base::AsyncMutex;

// The agent's graph behind its lock.
struct LockedGraph {
  explicit LockedGraph(plix::memory::GraphMemory m) : memory(std::move(m)) {}
  AsyncMutex mutex;
  plix::memory::GraphMemory memory;
};

// The pattern-promotion thresholds, read from the environment once per process.
namespace pattern_promotion {
std::uint32_t min_observations();
float fitness_floor();
// The parsing rules, for the environment texts (absent: the default).
std::uint32_t parse_min_observations(std::optional<std::string_view> text);
float parse_fitness_floor(std::optional<std::string_view> text);
}  // namespace pattern_promotion

// The agent's database: data home / "agents" / agent id / "plix_memory.db". Refuses an agent id
// that is not one plain path component (empty, ".", "..", a separator or a NUL), so an id
// cannot point the file outside the agents folder.
std::expected<std::filesystem::path, std::string> db_path_in(const std::filesystem::path& home,
                                                             std::string_view agent_id);
std::expected<std::filesystem::path, std::string> db_path(std::string_view agent_id);

// Where a writer lives; tests pick a home and a clock.
struct WriterOptions {
  std::optional<std::filesystem::path> home;  // absent: the data home
  UnixClock clock;                            // absent: the system clock
};

class GraphMemoryWriter final : public agent_loop::GraphMemoryWriter {
 public:
  // Creates the agent folder, opens the store and puts it under a new lock of its own.
  static std::expected<std::shared_ptr<GraphMemoryWriter>, std::string> open_with_notify(std::string_view agent_id,
                                                                                         GraphMemoryWriteHook hook,
                                                                                         WriterOptions options = {});

  std::string agent_id() const override { return agent_id_; }
  // The writer's clock, in Unix seconds.
  std::int64_t now() const { return clock_(); }
  const std::shared_ptr<LockedGraph>& graph() const { return graph_; }

  // Sends one notice to the hook, when there is one; never fails.
  void notify(std::string_view kind, std::optional<GraphMemoryWriteProvenance> provenance);
  // The loop's form: a JSON provenance object (unknown members ignored) or none.
  void fire_write_hook(std::string kind, std::optional<nlohmann::json> payload) override;

  boost::asio::awaitable<std::optional<base::Uuid>> record_turn(agent_loop::TurnEpisodeRecord record) override;
  boost::asio::awaitable<void> record_delegation(std::vector<std::string> tools, std::string_view target);
  boost::asio::awaitable<void> record_fact_with_tags(std::string fact, std::vector<std::string> tags,
                                                     std::optional<std::string> project_id, base::Uuid source_turn_id,
                                                     float confidence) override;
  boost::asio::awaitable<std::optional<PatternUpsertOutcome>> record_pattern_with_outcome(
      std::string pattern_name, std::vector<std::string> tool_sequence, std::optional<std::string> trace_id,
      std::optional<std::string> project_id, float outcome_score) override;
  boost::asio::awaitable<std::expected<base::Uuid, std::string>> write_episode(
      std::vector<std::string> tools, std::optional<std::string> delegation_target,
      std::optional<nlohmann::json> trace_event) override;
  boost::asio::awaitable<std::vector<agent_loop::PersonaTrait>> recall_persona(std::int64_t max_age_secs) override;
  // The turn's trajectory (node, "trajectory_of" edge, detail row) when PLIX_TRAJECTORY_ENABLED
  // allows it: the new id, or nothing.
  boost::asio::awaitable<std::optional<base::Uuid>> record_trajectory(agent_loop::TurnTrajectoryRecord record);
  boost::asio::awaitable<void> record_trajectory_for_episode(agent_loop::TurnTrajectoryRecord record) override;
  // The turn's episode, facts, pattern and trajectory in one store transaction under one hold
  // of the lock; the notices go out after it, in that order.
  boost::asio::awaitable<agent_loop::TurnWriteOutcome> record_turn_batch(agent_loop::TurnWriteBatch batch) override;
  // The persona nodes written within the look-back, newest first, at most 500.
  boost::asio::awaitable<std::vector<plix::memory::PlixMemoryNode>> recall_persona_nodes(std::int64_t max_age_secs);

  // The agent's whole graph as the snapshot's JSON value, over a connection of its own; no
  // file or folder is created for an agent without a database.
  static std::expected<nlohmann::json, std::string> export_graph_json_for_agent(
      std::string_view agent_id, const std::optional<std::filesystem::path>& home = std::nullopt);
  // Writes the nodes in order over a connection of its own; the first failure ends it (the
  // nodes before it stay) and no notice goes out.
  static std::expected<void, std::string> write_snapshot_nodes_sync_for_agent(
      std::string_view agent_id, const std::vector<plix::memory::PlixMemoryNode>& nodes,
      const std::optional<std::filesystem::path>& home = std::nullopt);

  // The lock at once, or nothing while another operation holds it.
  std::optional<AsyncMutex::Guard> try_lock() { return graph_->mutex.try_lock(); }

 private:
  GraphMemoryWriter(std::string agent_id, std::shared_ptr<LockedGraph> graph, GraphMemoryWriteHook hook,
                    UnixClock clock)
      : agent_id_(std::move(agent_id)), graph_(std::move(graph)), hook_(std::move(hook)), clock_(std::move(clock)) {}

  std::string agent_id_;
  std::shared_ptr<LockedGraph> graph_;
  GraphMemoryWriteHook hook_;
  UnixClock clock_;
};

// Where the agent's export file lives: PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT (trimmed) names a
// folder holding "<agent id>_graph_export.json"; else the agent folder's
// plix_graph_memory_export.json. Refuses an agent id that is not one path component.
std::expected<std::filesystem::path, std::string> kestovan_graph_memory_export_json_path(
    std::string_view agent_id, const std::optional<std::filesystem::path>& home = std::nullopt);
// Rewrites the export file, pretty-printed, through a ".tmp" sibling and a rename, so a reader
// never sees half a file and a failure keeps the previous one.
std::expected<void, std::string> refresh_graph_memory_export_file(
    std::string_view agent_id, const std::optional<std::filesystem::path>& home = std::nullopt);
// One successful builtin step per tool, a millisecond apart from the current time.
std::vector<agent_loop::TrajectoryStep> trajectory_steps_from_tools(const std::vector<std::string>& tools);
// {compression_semantic_score, selected_procedure_ids, vitals_trust} with the members given;
// nothing when none is.
std::optional<nlohmann::json> trajectory_turn_frame_vars(std::optional<float> vitals_trust,
                                                         std::optional<float> semantic_score,
                                                         std::span<const std::string> selected_procedure_ids);
// PLIX_SOURCE_HASH, PLIX_BUNDLE_SHA256, then the metadata's plix_source_hash and
// plix_bundle_sha256 strings: the first that is not blank, trimmed.
std::optional<std::string> plix_source_hash_for_trajectory_persist(
    const std::map<std::string, nlohmann::json>& metadata);
// PLIX_FAILURE_LEARNING_ENABLED: on when unset; off when blank, "0", "no", "off", "false".
bool failure_learning_env_enabled();

// Joins the persona correction write's error into the one already collected.
void merge_persona_err(std::optional<std::string>& collected, std::string_view error);

// Opens the real writer for the agent loop.
class GraphMemoryWriterOpener final : public agent_loop::GraphMemoryOpener {
 public:
  explicit GraphMemoryWriterOpener(WriterOptions options = {}) : options_(std::move(options)) {}
  std::expected<std::shared_ptr<agent_loop::GraphMemoryWriter>, std::string> open_with_notify(
      std::string agent_id, GraphMemoryWriteHook hook) override;
  std::string expected_db_path(std::string_view agent_id) const override;

 private:
  WriterOptions options_;
};

}  // namespace kestovan::runtime::graph
