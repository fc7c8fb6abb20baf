#pragma once
// PLACEHOLDER interface of what a turn uses of the graph-memory prompt context and of the
// learning loops (semantic tagger, graph extractor, trajectory fitness, procedure learning,
// post-turn learning), with only the operations the agent loop calls. Every operation has a
// default that adds or writes nothing, so a host supplies the ones it has; swap them for the
// real ones once those libraries exist.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/agent_loop/loop_outcome.hpp"
#include "kestovan/runtime/agent_loop/neighbours/contract_records.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/learning.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/runtime/graph/graph_memory_context.hpp"
#include "kestovan/runtime/graph/memory_context_policy.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/graph_memory_accounting.hpp"
#include "plix/context_compiler/segment.hpp"

namespace kestovan::runtime::agent_loop {

using MemoryPolicy = graph::MemoryContextPolicy;

// The graph memory selected for one turn's prompt.
using PromptMemoryContext = graph::PromptMemoryContext;

struct ExtractedFact {
  std::string text;
  float confidence = 0;
};

struct PatternCandidate {
  std::string name;
  std::vector<std::string> tool_sequence;
  float confidence = 0;
};

struct TurnExtraction {
  std::vector<ExtractedFact> facts;
  std::optional<PatternCandidate> pattern;
};

class TurnMemoryServices {
 public:
  virtual ~TurnMemoryServices() = default;

  // ---- the prompt --------------------------------------------------------------------------
  // The freshness grade of the agent's workspace context.
  virtual boost::asio::awaitable<std::string> workspace_context_freshness_for_prompt();
  virtual boost::asio::awaitable<PromptMemoryContext> build_prompt_memory_context(GraphMemoryWriter& writer,
                                                                                  std::string user_text,
                                                                                  const MemoryPolicy& policy,
                                                                                  std::string freshness,
                                                                                  bool failure_learning);
  // Appends the session-goal, active-mission and mission-promotion sections that apply.
  virtual boost::asio::awaitable<void> append_mission_and_session_goal_prompt(
      GraphMemoryWriter& writer, std::string& system_prompt, SessionGoalTurnContext goal, std::string agent_id,
      std::string user_text, bool mission_substrate, bool allow_writes);
  // The receipt of what the graph memory added to the prompt.
  virtual std::optional<types::GraphMemoryPromptReceipt> build_graph_memory_prompt_receipt(
      const MemoryPolicy& policy, const PromptMemoryContext& context, const std::optional<std::string>& persona_block,
      std::string_view model, std::string_view agent_id) const;

  // ---- the turn's tool batches -------------------------------------------------------------
  // Adds the batch's calls to the session goal's progress.
  virtual boost::asio::awaitable<void> accumulate_session_goal_tool_batch(GraphMemoryWriter& writer, std::size_t calls);

  // ---- the write-back ----------------------------------------------------------------------
  // Folds tool names onto canonical ones; without a tagger the names are stored as they are.
  virtual const ToolNameTagger* tool_tagger() const { return nullptr; }
  // Classifies a reply's vitals when the model reported none; without one a turn has none.
  virtual const VitalsClassifier* vitals_classifier() const { return nullptr; }
  virtual std::vector<std::string> tag_episode(std::span<const std::string> tools) const;
  virtual std::vector<std::string> tag_fact(std::string_view text) const;
  virtual TurnExtraction graph_memory_turn_extraction(std::string_view user_text, std::string_view reply,
                                                      std::span<const std::string> canonical_tools,
                                                      std::span<const std::string> turn_tools,
                                                      std::string_view agent_id) const;
  virtual std::optional<std::string> plix_source_hash_for_trajectory_persist(
      const types::AgentManifest& manifest) const;
  virtual nlohmann::json trajectory_turn_frame_vars(bool has_vitals, std::optional<float> semantic_score,
                                                    std::span<const std::string> selected_procedure_ids,
                                                    std::optional<float> vitals_trust) const;
  // The change of the vitals trust since the agent's previous turn; stores the latest.
  virtual std::optional<double> vitals_trust_fitness_delta(std::string_view agent_id, bool has_vitals,
                                                           std::optional<float> vitals_trust);
  // Each of these returns at once; what it submits runs on its own.
  virtual void maybe_auto_submit_pattern_promotion(const std::filesystem::path& data_home, std::string agent_id,
                                                   PatternUpsertOutcome outcome);
  virtual void record_reuse_outcomes_for_selected_procedures(const std::filesystem::path& data_home,
                                                             std::string agent_id,
                                                             std::vector<std::string> procedure_ids,
                                                             TrajectoryOutcome outcome,
                                                             std::optional<std::string> failure_id, std::string note);
  virtual void maybe_submit_patches_for_selected_procedures(const std::filesystem::path& data_home,
                                                            std::string agent_id,
                                                            std::vector<std::string> procedure_ids,
                                                            std::optional<std::string> failure_id, std::string note);
  virtual boost::asio::awaitable<void> record_session_goal_turn_progress(std::shared_ptr<GraphMemoryWriter> writer,
                                                                         std::string agent_id, std::string user_message,
                                                                         std::uint32_t tool_count);
  // Starts the background post-turn learning (extraction, persona evolution, consolidation,
  // export refresh) and returns at once.
  virtual void spawn_persona_background(std::shared_ptr<GraphMemoryWriter> writer, std::vector<std::string> tools,
                                        bool flag);
};

// The project id the turn's graph writes carry: the manifest's "project_id" text, trimmed, when
// PLIX_MEMORY_PROJECT_SCOPE switches scoping on; else none.
std::optional<std::string> effective_memory_project_id(const types::AgentManifest& manifest);
// The project id of the turn's trajectory: PLIX_MEMORY_PROJECT_ID, trimmed, when
// PLIX_MEMORY_PROJECT_SCOPE switches scoping on; else none.
std::optional<std::string> process_memory_project_id();

}  // namespace kestovan::runtime::agent_loop
