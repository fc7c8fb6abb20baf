#include "kestovan/runtime/agent_loop/loop_outcome.hpp"

#include "kestovan/runtime/context/prompt_builder.hpp"

namespace kestovan::runtime::agent_loop {

TrajectoryOutcome trajectory_outcome_for_agent_loop(AgentLoopOutcome outcome) {
  switch (outcome) {
    case AgentLoopOutcome::Completed:
    case AgentLoopOutcome::Silent:
    case AgentLoopOutcome::PlannerCompleted:
      return TrajectoryOutcome::Success;
    case AgentLoopOutcome::MaxContinuations:
    case AgentLoopOutcome::MaxIterations:
      return TrajectoryOutcome::PartialSuccess;
    case AgentLoopOutcome::BlockedByLoopGuard:
    case AgentLoopOutcome::PlixAuthoringUnresolved:
      return TrajectoryOutcome::Failure;
    case AgentLoopOutcome::FailedSafely:
    case AgentLoopOutcome::ProviderFailure:
      return TrajectoryOutcome::Aborted;
  }
  return TrajectoryOutcome::Aborted;
}

std::string_view agent_loop_outcome_name(AgentLoopOutcome outcome) {
  switch (outcome) {
    case AgentLoopOutcome::Completed:
      return "Completed";
    case AgentLoopOutcome::Silent:
      return "Silent";
    case AgentLoopOutcome::FailedSafely:
      return "FailedSafely";
    case AgentLoopOutcome::BlockedByLoopGuard:
      return "BlockedByLoopGuard";
    case AgentLoopOutcome::ProviderFailure:
      return "ProviderFailure";
    case AgentLoopOutcome::MaxContinuations:
      return "MaxContinuations";
    case AgentLoopOutcome::MaxIterations:
      return "MaxIterations";
    case AgentLoopOutcome::PlixAuthoringUnresolved:
      return "PlixAuthoringUnresolved";
    case AgentLoopOutcome::PlannerCompleted:
      return "PlannerCompleted";
  }
  return "Completed";
}

std::optional<CognitiveVitals> select_turn_vitals(const std::optional<CognitiveVitals>& reported,
                                                  std::string_view reply, std::size_t tool_count,
                                                  const VitalsClassifier& classifier) {
  if (reported) return reported;
  return classifier.classify_from_text(reply, tool_count);
}

VitalsRecordFields vitals_record_fields(const std::optional<CognitiveVitals>& vitals) {
  if (!vitals) return {};
  return {std::string(vitals_gate_name(vitals->gate)), vitals->phase, vitals->trust};
}

SessionGoalTurnContext session_goal_turn_context(const memory::Session& session, const ConversationGates& gates) {
  return {session.last_tool_activity_unix_ms, gates.prior_user_text_before_append(session),
          gates.session_transcript_recent_tool_activity(session.messages)};
}

void push_turn_user_message(memory::Session& session, const std::optional<std::vector<types::ContentBlock>>& blocks,
                            std::string_view text, std::optional<types::Visibility> visibility) {
  types::Message message;
  message.role = types::Role::User;
  if (blocks && !blocks->empty()) {
    message.content = types::MessageContent(*blocks);
  } else {
    message.content = types::MessageContent(std::string(text));
  }
  message.visibility = visibility.value_or(types::Visibility::Both);
  session.messages.push_back(std::move(message));
}

std::string loop_time_system_prompt_from_manifest(const types::AgentManifest& manifest, std::size_t spare) {
  std::string prompt;
  prompt.reserve(manifest.model.system_prompt.size() + spare);
  prompt += manifest.model.system_prompt;
  auto it = manifest.metadata.find("kernel_expanded_system_prompt_v1");
  if (it != manifest.metadata.end() && it->second.is_boolean() && it->second.get<bool>()) return prompt;
  context::ensure_mandatory_host_anchor_sections(prompt);
  return prompt;
}

}  // namespace kestovan::runtime::agent_loop
