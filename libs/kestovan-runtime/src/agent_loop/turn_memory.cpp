// The do-nothing defaults of the turn's graph-memory and learning services, and the memory
// project scope of a turn's graph writes.

#include "kestovan/runtime/agent_loop/neighbours/turn_memory.hpp"

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/graph/memory_project_scope.hpp"
#include "kestovan/runtime/tools/build_diagnostics.hpp"

namespace kestovan::runtime::agent_loop {

using boost::asio::awaitable;

awaitable<void> GraphMemoryWriter::drain_python_graph_memory_inbox() { co_return; }

awaitable<std::vector<PersonaTrait>> GraphMemoryWriter::recall_persona(std::int64_t) {
  co_return std::vector<PersonaTrait>{};
}

awaitable<std::optional<base::Uuid>> GraphMemoryWriter::record_turn(TurnEpisodeRecord record) {
  auto written =
      co_await write_episode(std::move(record.tools), std::move(record.delegation_target), std::move(record.trace));
  if (!written) co_return std::nullopt;
  fire_write_hook("turn_complete", std::nullopt);
  co_return *written;
}

awaitable<void> GraphMemoryWriter::record_trajectory_for_episode(TurnTrajectoryRecord) { co_return; }

awaitable<TurnWriteOutcome> GraphMemoryWriter::record_turn_batch(TurnWriteBatch batch) {
  TurnWriteOutcome out;
  out.episode = co_await record_turn(std::move(batch.episode));
  if (!out.episode) co_return out;
  for (auto& fact : batch.facts)
    co_await record_fact_with_tags(std::move(fact.text), std::move(fact.tags), std::move(fact.project_id),
                                   *out.episode, fact.confidence);
  if (batch.pattern) {
    TurnPatternRecord& p = *batch.pattern;
    out.pattern = co_await record_pattern_with_outcome(std::move(p.name), std::move(p.tool_sequence),
                                                       std::move(p.trace_id), std::move(p.project_id),
                                                       p.outcome_score);
  }
  batch.trajectory.episode_id = *out.episode;
  co_await record_trajectory_for_episode(std::move(batch.trajectory));
  co_return out;
}

awaitable<std::string> TurnMemoryServices::workspace_context_freshness_for_prompt() { co_return std::string(); }

awaitable<PromptMemoryContext> TurnMemoryServices::build_prompt_memory_context(GraphMemoryWriter&, std::string,
                                                                               const MemoryPolicy&, std::string, bool) {
  co_return PromptMemoryContext{};
}

awaitable<void> TurnMemoryServices::append_mission_and_session_goal_prompt(GraphMemoryWriter&, std::string&,
                                                                           SessionGoalTurnContext, std::string,
                                                                           std::string, bool, bool) {
  co_return;
}

std::optional<types::GraphMemoryPromptReceipt> TurnMemoryServices::build_graph_memory_prompt_receipt(
    const MemoryPolicy&, const PromptMemoryContext&, const std::optional<std::string>&, std::string_view,
    std::string_view) const {
  return std::nullopt;
}

awaitable<void> TurnMemoryServices::accumulate_session_goal_tool_batch(GraphMemoryWriter&, std::size_t) { co_return; }

std::vector<std::string> TurnMemoryServices::tag_episode(std::span<const std::string>) const { return {}; }

std::vector<std::string> TurnMemoryServices::tag_fact(std::string_view) const { return {}; }

TurnExtraction TurnMemoryServices::graph_memory_turn_extraction(std::string_view, std::string_view,
                                                                std::span<const std::string>,
                                                                std::span<const std::string>, std::string_view) const {
  return {};
}

std::optional<std::string> TurnMemoryServices::plix_source_hash_for_trajectory_persist(
    const types::AgentManifest&) const {
  return std::nullopt;
}

nlohmann::json TurnMemoryServices::trajectory_turn_frame_vars(bool, std::optional<float>, std::span<const std::string>,
                                                              std::optional<float>) const {
  return nlohmann::json::object();
}

std::optional<double> TurnMemoryServices::vitals_trust_fitness_delta(std::string_view, bool, std::optional<float>) {
  return std::nullopt;
}

void TurnMemoryServices::maybe_auto_submit_pattern_promotion(const std::filesystem::path&, std::string,
                                                             PatternUpsertOutcome) {}

void TurnMemoryServices::record_reuse_outcomes_for_selected_procedures(const std::filesystem::path&, std::string,
                                                                       std::vector<std::string>, TrajectoryOutcome,
                                                                       std::optional<std::string>, std::string) {}

void TurnMemoryServices::maybe_submit_patches_for_selected_procedures(const std::filesystem::path&, std::string,
                                                                      std::vector<std::string>,
                                                                      std::optional<std::string>, std::string) {}

awaitable<void> TurnMemoryServices::record_session_goal_turn_progress(std::shared_ptr<GraphMemoryWriter>, std::string,
                                                                      std::string, std::uint32_t) {
  co_return;
}

void TurnMemoryServices::spawn_persona_background(std::shared_ptr<GraphMemoryWriter>, std::vector<std::string>, bool) {}

std::optional<std::string> effective_memory_project_id(const types::AgentManifest& manifest) {
  return graph::memory_project_scope::effective_memory_project_id(manifest);
}

std::optional<std::string> process_memory_project_id() {
  return graph::memory_project_scope::memory_project_id_from_process_env();
}

}  // namespace kestovan::runtime::agent_loop
