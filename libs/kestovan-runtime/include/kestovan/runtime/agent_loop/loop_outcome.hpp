// How a turn of the agent loop ended, its trajectory outcome, the turn's cognitive vitals, and
// the small set-up steps of a turn: the loop-time system prompt, the user message pushed onto
// the session and the context the session-goal latch needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/neighbours/contract_records.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::runtime::agent_loop {

enum class AgentLoopOutcome : std::uint8_t {
  Completed = 0,
  Silent = 1,
  FailedSafely = 2,
  BlockedByLoopGuard = 3,
  ProviderFailure = 4,
  MaxContinuations = 5,
  MaxIterations = 6,
  PlixAuthoringUnresolved = 7,
  PlannerCompleted = 8,
};

TrajectoryOutcome trajectory_outcome_for_agent_loop(AgentLoopOutcome outcome);

// The kind's name as learning records show it: "Completed", "PlixAuthoringUnresolved", ...
std::string_view agent_loop_outcome_name(AgentLoopOutcome outcome);

// The vitals reported with the response, else those the classifier reads from the reply.
std::optional<CognitiveVitals> select_turn_vitals(const std::optional<CognitiveVitals>& reported,
                                                  std::string_view reply, std::size_t tool_count,
                                                  const VitalsClassifier& classifier);

struct VitalsRecordFields {
  std::optional<std::string> gate;
  std::optional<std::string> phase;
  std::optional<float> trust;
  friend bool operator==(const VitalsRecordFields&, const VitalsRecordFields&) = default;
};
VitalsRecordFields vitals_record_fields(const std::optional<CognitiveVitals>& vitals);

struct SessionGoalTurnContext {
  std::optional<std::int64_t> last_tool_activity_unix_ms;
  std::optional<std::string> prior_user_text;
  bool recent_tool_activity = false;
};
// Taken before the new user message is appended.
SessionGoalTurnContext session_goal_turn_context(const memory::Session& session, const ConversationGates& gates);

// Appends one user message: the blocks when there are any, else the text.
void push_turn_user_message(memory::Session& session, const std::optional<std::vector<types::ContentBlock>>& blocks,
                            std::string_view text, std::optional<types::Visibility> visibility);

// The manifest's system prompt, with the mandatory host sections added unless the metadata key
// "kernel_expanded_system_prompt_v1" is JSON true. `spare` bytes are reserved beyond it for
// what the caller appends, so the prompt is not copied again as it grows.
std::string loop_time_system_prompt_from_manifest(const types::AgentManifest& manifest, std::size_t spare = 0);

}  // namespace kestovan::runtime::agent_loop
