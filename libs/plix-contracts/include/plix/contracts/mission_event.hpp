#pragma once
// One notable step in the life of a mission, tagged by `event`. Stored as compact JSON by the
// kernel's mission-event sink and described to triggers by its text form.

#include <optional>
#include <string>
#include <variant>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "kestovan/base/tagged.hpp"
#include "plix/contracts/assertion.hpp"
#include "plix/contracts/feature.hpp"
#include "plix/contracts/handoff.hpp"
#include "plix/contracts/mission.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

struct MissionEventAlternatives {
#define PLIX_MISSION_ONLY_EVENT(Name)                                                                            \
  struct Name {                                                                                                  \
    MissionId mission_id;                                                                                        \
    static constexpr std::string_view record_name = #Name;                                                       \
    static constexpr auto fields = base::record_fields(base::field("mission_id", &Name::mission_id).required()); \
    friend bool operator==(const Name&, const Name&) = default;                                                  \
  }
  PLIX_MISSION_ONLY_EVENT(MissionAccepted);
  PLIX_MISSION_ONLY_EVENT(MissionPaused);
  PLIX_MISSION_ONLY_EVENT(MissionResumed);
  PLIX_MISSION_ONLY_EVENT(MissionRunStarted);
#undef PLIX_MISSION_ONLY_EVENT

  struct WorkerSelectedFeature {
    MissionId mission_id;
    FeatureId feature_id;
    std::string agent_id;
    static constexpr std::string_view record_name = "WorkerSelectedFeature";
    static constexpr auto fields =
        base::record_fields(base::field("mission_id", &WorkerSelectedFeature::mission_id).required(),
                            base::field("feature_id", &WorkerSelectedFeature::feature_id).required(),
                            base::field("agent_id", &WorkerSelectedFeature::agent_id).required());
    friend bool operator==(const WorkerSelectedFeature&, const WorkerSelectedFeature&) = default;
  };
  struct WorkerCompleted {
    MissionId mission_id;
    FeatureId feature_id;
    std::string success_state;
    std::optional<std::string> commit_or_snapshot;
    std::optional<Handoff> handoff;
    static constexpr std::string_view record_name = "WorkerCompleted";
    static constexpr auto fields =
        base::record_fields(base::field("mission_id", &WorkerCompleted::mission_id).required(),
                            base::field("feature_id", &WorkerCompleted::feature_id).required(),
                            base::field("success_state", &WorkerCompleted::success_state).required(),
                            base::field("commit_or_snapshot", &WorkerCompleted::commit_or_snapshot).omit_if_absent(),
                            base::field("handoff", &WorkerCompleted::handoff).omit_if_absent());
    friend bool operator==(const WorkerCompleted&, const WorkerCompleted&) = default;
  };
  struct WorkerFailed {
    MissionId mission_id;
    FeatureId feature_id;
    std::string reason;
    static constexpr std::string_view record_name = "WorkerFailed";
    static constexpr auto fields = base::record_fields(base::field("mission_id", &WorkerFailed::mission_id).required(),
                                                       base::field("feature_id", &WorkerFailed::feature_id).required(),
                                                       base::field("reason", &WorkerFailed::reason).required());
    friend bool operator==(const WorkerFailed&, const WorkerFailed&) = default;
  };
  struct MilestoneValidationTriggered {
    MissionId mission_id;
    std::string milestone;
    static constexpr std::string_view record_name = "MilestoneValidationTriggered";
    static constexpr auto fields =
        base::record_fields(base::field("mission_id", &MilestoneValidationTriggered::mission_id).required(),
                            base::field("milestone", &MilestoneValidationTriggered::milestone).required());
    friend bool operator==(const MilestoneValidationTriggered&, const MilestoneValidationTriggered&) = default;
  };
  struct OrchestratorOverride {
    MissionId mission_id;
    std::string reason;
    static constexpr std::string_view record_name = "OrchestratorOverride";
    static constexpr auto fields =
        base::record_fields(base::field("mission_id", &OrchestratorOverride::mission_id).required(),
                            base::field("reason", &OrchestratorOverride::reason).required());
    friend bool operator==(const OrchestratorOverride&, const OrchestratorOverride&) = default;
  };
  struct MissionStateChanged {
    MissionId mission_id;
    MissionState from = MissionState::AwaitingInput;
    MissionState to = MissionState::AwaitingInput;
    static constexpr std::string_view record_name = "MissionStateChanged";
    static constexpr auto fields =
        base::record_fields(base::field("mission_id", &MissionStateChanged::mission_id).required(),
                            base::field("from", &MissionStateChanged::from).required(),
                            base::field("to", &MissionStateChanged::to).required());
    friend bool operator==(const MissionStateChanged&, const MissionStateChanged&) = default;
  };
  struct AssertionUpdated {
    MissionId mission_id;
    std::string assertion_id;
    AssertionState old_state = AssertionState::Pending;
    AssertionState new_state = AssertionState::Pending;
    static constexpr std::string_view record_name = "AssertionUpdated";
    static constexpr auto fields =
        base::record_fields(base::field("mission_id", &AssertionUpdated::mission_id).required(),
                            base::field("assertion_id", &AssertionUpdated::assertion_id).required(),
                            base::field("old_state", &AssertionUpdated::old_state).required(),
                            base::field("new_state", &AssertionUpdated::new_state).required());
    friend bool operator==(const AssertionUpdated&, const AssertionUpdated&) = default;
  };
  struct MissionResumeRequired {
    MissionId mission_id;
    std::string objective_preview;
    MissionState last_state = MissionState::AwaitingInput;
    static constexpr std::string_view record_name = "MissionResumeRequired";
    static constexpr auto fields =
        base::record_fields(base::field("mission_id", &MissionResumeRequired::mission_id).required(),
                            base::field("objective_preview", &MissionResumeRequired::objective_preview).required(),
                            base::field("last_state", &MissionResumeRequired::last_state).required());
    friend bool operator==(const MissionResumeRequired&, const MissionResumeRequired&) = default;
  };

  using Variant = std::variant<MissionAccepted, MissionPaused, MissionResumed, MissionRunStarted, WorkerSelectedFeature,
                               WorkerCompleted, WorkerFailed, MilestoneValidationTriggered, OrchestratorOverride,
                               MissionStateChanged, AssertionUpdated, MissionResumeRequired>;
};

struct MissionEvent : base::TaggedVariant<MissionEvent, MissionEventAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::internally_tagged<Variant>("event", "mission_accepted", "mission_paused", "mission_resumed",
                                       "mission_run_started", "worker_selected_feature", "worker_completed",
                                       "worker_failed", "milestone_validation_triggered", "orchestrator_override",
                                       "mission_state_changed", "assertion_updated", "mission_resume_required")
          .named("MissionEvent")
          .duplicate_tag_is_error();

  // The mission every kind names.
  const MissionId& mission_id() const;
};

// The compact JSON the mission-event sink stores.
std::string mission_event_json(const MissionEvent& event);

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct Codec<plix::contracts::MissionEvent> {
  static constexpr bool json_positions = true;
  // Defined in mission_event.cpp: the tagged reader and writer are compiled once.
  static DecodeStatus read(const Value& v, plix::contracts::MissionEvent& out);
  static Value write(const plix::contracts::MissionEvent& e, const WriteCtx& ctx);
};
}  // namespace kestovan::base
