#pragma once
// The graph-memory half of a turn's memory services: the prompt memory selection, the session
// goal and mission blocks, and the session goal's progress, over the agent's real writer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/turn_memory.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "plix/memory/mission_query.hpp"

namespace kestovan::runtime::graph {

// TESSIK_DISABLE_MISSION_INTENT_DETECTION: off for "1", "on", "yes", "true" (trimmed, any case).
bool mission_intent_detection_enabled();

// The session-goal block, with the continuity note when it applies.
std::string session_goal_block(std::string_view goal, bool continuity_note);
// The active-missions block: the first eight missions, a line for the rest, the closing line.
std::string active_missions_block(const std::vector<plix::memory::MissionSummary>& missions);
// Post-tool continuity: recent tool activity, or the last one within the cooldown.
bool post_tool_continuity(const std::optional<agent_loop::SessionGoalTurnContext>& goal, std::int64_t now_ms,
                          std::uint64_t cooldown_secs);

// Sends the "session_goal" notice with the summary through the writer's hook.
void notify_session_goal_write(GraphMemoryWriter& writer, std::string summary);

boost::asio::awaitable<void> append_mission_and_session_goal_prompt(
    std::string_view agent_id, std::string_view user_message,
    const std::optional<agent_loop::SessionGoalTurnContext>& turn_context, std::string& prompt,
    GraphMemoryWriter& writer, bool mission_substrate_enabled, bool writes_allowed);

// Adds a batch's tool calls to the goal's count; "Session goal progress: +N tool(s)" when
// there is a goal.
boost::asio::awaitable<void> accumulate_session_goal_tool_batch(GraphMemoryWriter& writer, std::uint32_t calls);
// Counts the finished assistant turn into the goal, or creates the goal after a busy turn
// that stated a mission; "Session goal turn finalized" when something changed.
boost::asio::awaitable<void> record_session_goal_turn_progress(GraphMemoryWriter& writer, std::string_view agent_id,
                                                               std::string_view user_message, std::uint32_t tools);

class GraphTurnMemoryServices : public agent_loop::TurnMemoryServices {
 public:
  boost::asio::awaitable<agent_loop::PromptMemoryContext> build_prompt_memory_context(
      agent_loop::GraphMemoryWriter& writer, std::string user_text, const agent_loop::MemoryPolicy& policy,
      std::string freshness, bool failure_learning) override;
  boost::asio::awaitable<void> append_mission_and_session_goal_prompt(
      agent_loop::GraphMemoryWriter& writer, std::string& system_prompt, agent_loop::SessionGoalTurnContext goal,
      std::string agent_id, std::string user_text, bool mission_substrate, bool allow_writes) override;
  std::optional<types::GraphMemoryPromptReceipt> build_graph_memory_prompt_receipt(
      const agent_loop::MemoryPolicy& policy, const agent_loop::PromptMemoryContext& context,
      const std::optional<std::string>& persona_block, std::string_view model,
      std::string_view agent_id) const override;
  boost::asio::awaitable<void> accumulate_session_goal_tool_batch(agent_loop::GraphMemoryWriter& writer,
                                                                  std::size_t calls) override;
  boost::asio::awaitable<void> record_session_goal_turn_progress(std::shared_ptr<agent_loop::GraphMemoryWriter> writer,
                                                                 std::string agent_id, std::string user_message,
                                                                 std::uint32_t tool_count) override;
  agent_loop::TurnExtraction graph_memory_turn_extraction(std::string_view user_text, std::string_view reply,
                                                          std::span<const std::string> canonical_tools,
                                                          std::span<const std::string> turn_tools,
                                                          std::string_view agent_id) const override;
  std::optional<std::string> plix_source_hash_for_trajectory_persist(
      const types::AgentManifest& manifest) const override;
  nlohmann::json trajectory_turn_frame_vars(bool has_vitals, std::optional<float> semantic_score,
                                            std::span<const std::string> selected_procedure_ids,
                                            std::optional<float> vitals_trust) const override;
};

}  // namespace kestovan::runtime::graph
