#include "kestovan/runtime/graph/graph_turn_memory.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/agent_tool_round.hpp"
#include "kestovan/runtime/graph/graph_extractor.hpp"
#include "kestovan/runtime/graph/graph_memory_accounting.hpp"
#include "kestovan/runtime/graph/prompt_memory_selection.hpp"
#include "plix/contracts/mission.hpp"
#include "runtime_log.hpp"
#include "tessik/provider_api/mission_intent_detection.hpp"
#include "tessik/provider_api/session_goal_latch.hpp"

namespace kestovan::runtime::graph {

using boost::asio::awaitable;

bool mission_intent_detection_enabled() { return tessik::provider_api::mission_intent_detection_enabled(); }

namespace {

using tessik::provider_api::has_mission_intent;
using tessik::provider_api::resolve_session_goal_objective_text;

std::string_view mission_state_display(plix::contracts::MissionState s) {
  using S = plix::contracts::MissionState;
  switch (s) {
    case S::AwaitingInput:
      return "AwaitingInput";
    case S::Initializing:
      return "Initializing";
    case S::Running:
      return "Running";
    case S::Paused:
      return "Paused";
    case S::OrchestratorTurn:
      return "OrchestratorTurn";
    case S::Completed:
      return "Completed";
    case S::Cancelled:
      return "Cancelled";
  }
  return "";
}

constexpr std::string_view kPromotionHint =
    "\n\n## MissionPromotion\n"
    "This turn looks like a durable multi-step objective and no graph mission is active yet.\n"
    "1. Confirm with the user before creating a mission graph.\n"
    "2. Use `plix_mission_plan` + `plix_mission_validate`, then `POST /api/missions` with `auto_enable: true`.\n"
    "3. Use `ask_user` when scope or ownership is unclear.\n"
    "Do **not** create a mission silently without user confirmation.";

}  // namespace

std::string session_goal_block(std::string_view goal, bool continuity_note) {
  return fmt::format(
      "\n\n## SessionGoal\n- {}{}\nTrack progress toward this objective in the current conversation. For "
      "multi-feature work with milestones, suggest promoting to a graph mission (`plix_mission_plan` → "
      "`plix_mission_validate` → `POST /api/missions`) after user confirmation.",
      prompt_line_text(goal),
      continuity_note ? "\n- _(Post-tool continuity: latest user follow-up is conversational — keep pursuing the "
                        "session goal above.)_"
                      : "");
}

std::string active_missions_block(const std::vector<plix::memory::MissionSummary>& missions) {
  std::string out = "\n\n## ActiveMissions";
  for (std::size_t i = 0; i < std::min<std::size_t>(8, missions.size()); ++i) {
    const auto& m = missions[i];
    out += fmt::format("\n- `{}` state={} milestones={} — {}", prompt_line_text(m.mission_id),
                       mission_state_display(m.state), m.milestone_count, prompt_line_text(m.objective_preview));
  }
  if (missions.size() > 8) out += fmt::format("\n- … and {} more active missions", missions.size() - 8);
  out += "\nUse mission_dispatch / mission_handoff_record / mission_assertion_check when advancing work.";
  return out;
}

bool post_tool_continuity(const std::optional<agent_loop::SessionGoalTurnContext>& goal, std::int64_t now_ms,
                          std::uint64_t cooldown_secs) {
  if (!goal) return false;
  if (goal->recent_tool_activity) return true;
  if (cooldown_secs == 0 || !goal->last_tool_activity_unix_ms) return false;
  const std::int64_t now = std::max<std::int64_t>(now_ms, 0);
  const std::int64_t since = std::max<std::int64_t>(now - *goal->last_tool_activity_unix_ms, 0);
  const std::uint64_t window = cooldown_secs > UINT64_MAX / 1000 ? UINT64_MAX : cooldown_secs * 1000;
  return static_cast<std::uint64_t>(since) < window;
}

void notify_session_goal_write(GraphMemoryWriter& writer, std::string summary) {
  GraphMemoryWriteProvenance p;
  p.node_kind = "session_goal";
  p.reason = "session_goal";
  p.summary = std::move(summary);
  writer.notify("session_goal", std::move(p));
}

awaitable<void> append_mission_and_session_goal_prompt(std::string_view agent_id, std::string_view user_message,
                                                       const std::optional<agent_loop::SessionGoalTurnContext>& turn,
                                                       std::string& prompt, GraphMemoryWriter& writer,
                                                       bool mission_substrate_enabled, bool writes_allowed) {
  LockedGraph& g = *writer.graph();
  const bool p =
      post_tool_continuity(turn, base::Timestamp::now().unix_millis(), agent_loop::tool_capability_cooldown_secs());
  const std::optional<std::string> prior = turn ? turn->prior_user_text : std::nullopt;

  std::optional<std::string> goal_text;
  bool goal_read = false;  // goal_text holds the goal as stored after the update
  if (writes_allowed && mission_intent_detection_enabled()) {
    bool wrote = false;
    {
      AsyncMutex::Guard held = co_await g.mutex.lock();
      auto existing = g.memory.fetch_session_goal(agent_id);
      const bool exists = existing && *existing;
      const auto objective = resolve_session_goal_objective_text(user_message, prior, p);
      if (!objective) {
        if (exists && p) wrote = g.memory.touch_session_goal_latch(agent_id).has_value();
      } else if (!exists || has_mission_intent(user_message)) {
        if (g.memory.upsert_session_goal(agent_id, *objective))
          wrote = true;
        else
          log()->debug("session goal upsert skipped agent_id={}", agent_id);
      } else if (p) {
        wrote = g.memory.touch_session_goal_latch(agent_id).has_value();
      }
      // Read under the same hold: unchanged by this update, the goal is the one read before it.
      if (!wrote && existing) {
        goal_text = std::move(*existing);
        goal_read = true;
      }
    }
    if (wrote) notify_session_goal_write(writer, "Session goal updated");
  }

  if (!goal_read) {
    AsyncMutex::Guard held = co_await g.mutex.lock();
    if (auto r = g.memory.fetch_session_goal(agent_id); r && *r) goal_text = **r;
  }
  const bool note = p && goal_text && !has_mission_intent(base::utf8::trim(user_message));
  if (goal_text) prompt += session_goal_block(*goal_text, note);
  if (!mission_substrate_enabled) co_return;

  std::string missions_block;
  {
    AsyncMutex::Guard held = co_await g.mutex.lock();
    if (auto r = plix::memory::find_active_missions(g.memory.store(), agent_id); r && !r->empty())
      missions_block = active_missions_block(*r);
  }
  prompt += missions_block;
  if (!has_mission_intent(user_message)) co_return;
  bool none_active = false;
  {
    AsyncMutex::Guard held = co_await g.mutex.lock();
    if (auto r = plix::memory::find_active_missions(g.memory.store(), agent_id); r && r->empty()) none_active = true;
  }
  if (none_active) prompt += kPromotionHint;
}

awaitable<void> accumulate_session_goal_tool_batch(GraphMemoryWriter& writer, std::uint32_t calls) {
  if (!mission_intent_detection_enabled() || calls == 0) co_return;
  bool counted = false;
  {
    AsyncMutex::Guard held = co_await writer.graph()->mutex.lock();
    auto r = writer.graph()->memory.accumulate_session_goal_tools(writer.agent_id(), calls);
    counted = r && r->has_value();
  }
  if (counted) notify_session_goal_write(writer, fmt::format("Session goal progress: +{} tool(s)", calls));
}

awaitable<void> record_session_goal_turn_progress(GraphMemoryWriter& writer, std::string_view agent_id,
                                                  std::string_view user_message, std::uint32_t tools) {
  if (!mission_intent_detection_enabled() || tools == 0) co_return;
  bool changed = false;
  {
    AsyncMutex::Guard held = co_await writer.graph()->mutex.lock();
    plix::memory::GraphMemory& memory = writer.graph()->memory;
    auto goal = memory.fetch_session_goal(agent_id);
    if (goal && *goal) {
      changed = memory.finalize_read_session_goal_assistant_turn(agent_id).has_value();
    } else if (tools >= 6 && has_mission_intent(user_message)) {
      // A busy turn that stated a mission: the goal starts with this turn's own tool calls.
      if (!memory.upsert_session_goal(agent_id, user_message)) {
        log()->debug("session goal backfill skipped agent_id={}", agent_id);
        co_return;
      }
      changed = memory.accumulate_session_goal_tools(agent_id, tools).has_value();
      changed = memory.finalize_session_goal_assistant_turn(agent_id).has_value() || changed;
    }
  }
  if (changed) notify_session_goal_write(writer, "Session goal turn finalized");
}

std::optional<types::GraphMemoryPromptReceipt> GraphTurnMemoryServices::build_graph_memory_prompt_receipt(
    const agent_loop::MemoryPolicy& policy, const agent_loop::PromptMemoryContext& context,
    const std::optional<std::string>& persona_block, std::string_view model, std::string_view agent_id) const {
  return graph_memory_accounting::build_graph_memory_prompt_receipt(policy, context, persona_block, model, agent_id);
}

awaitable<void> GraphTurnMemoryServices::accumulate_session_goal_tool_batch(agent_loop::GraphMemoryWriter& writer,
                                                                            std::size_t calls) {
  auto* real = dynamic_cast<GraphMemoryWriter*>(&writer);
  if (!real) co_return;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(calls, UINT32_MAX));
  co_await graph::accumulate_session_goal_tool_batch(*real, n);
}

awaitable<void> GraphTurnMemoryServices::record_session_goal_turn_progress(
    std::shared_ptr<agent_loop::GraphMemoryWriter> writer, std::string agent_id, std::string user_message,
    std::uint32_t tool_count) {
  auto real = std::dynamic_pointer_cast<GraphMemoryWriter>(writer);
  if (!real) co_return;
  co_await graph::record_session_goal_turn_progress(*real, agent_id, user_message, tool_count);
}

agent_loop::TurnExtraction GraphTurnMemoryServices::graph_memory_turn_extraction(
    std::string_view user_text, std::string_view reply, std::span<const std::string> canonical_tools,
    std::span<const std::string>, std::string_view) const {
  return {graph_extractor::extract_facts_for_turn(user_text, reply, canonical_tools),
          graph_extractor::extract_pattern(canonical_tools)};
}

std::optional<std::string> GraphTurnMemoryServices::plix_source_hash_for_trajectory_persist(
    const types::AgentManifest& manifest) const {
  return graph::plix_source_hash_for_trajectory_persist(manifest.metadata);
}

nlohmann::json GraphTurnMemoryServices::trajectory_turn_frame_vars(bool has_vitals, std::optional<float> semantic_score,
                                                                   std::span<const std::string> selected_procedure_ids,
                                                                   std::optional<float> vitals_trust) const {
  if (!has_vitals) vitals_trust.reset();
  return graph::trajectory_turn_frame_vars(vitals_trust, semantic_score, selected_procedure_ids)
      .value_or(nlohmann::json::object());
}

awaitable<agent_loop::PromptMemoryContext> GraphTurnMemoryServices::build_prompt_memory_context(
    agent_loop::GraphMemoryWriter& writer, std::string user_text, const agent_loop::MemoryPolicy& policy,
    std::string freshness, bool failure_learning) {
  auto* real = dynamic_cast<GraphMemoryWriter*>(&writer);
  if (!real) co_return agent_loop::PromptMemoryContext{};
  std::optional<std::string_view> fresh;
  if (!freshness.empty()) fresh = freshness;
  co_return co_await graph::build_prompt_memory_context(*real, policy, std::string_view(user_text), fresh,
                                                        failure_learning);
}

awaitable<void> GraphTurnMemoryServices::append_mission_and_session_goal_prompt(
    agent_loop::GraphMemoryWriter& writer, std::string& system_prompt, agent_loop::SessionGoalTurnContext goal,
    std::string agent_id, std::string user_text, bool mission_substrate, bool allow_writes) {
  auto* real = dynamic_cast<GraphMemoryWriter*>(&writer);
  if (!real) co_return;
  co_await graph::append_mission_and_session_goal_prompt(agent_id, user_text, goal, system_prompt, *real,
                                                         mission_substrate, allow_writes);
}

}  // namespace kestovan::runtime::graph
