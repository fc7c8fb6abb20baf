#include "plix/contracts/mission_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "plix/contracts/handoff.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;
using E = MissionEvent;

Handoff minimal_handoff() {
  Handoff h;
  h.feature_id = FeatureId{"f1"};
  h.agent_id = "w";
  return h;
}

TEST(MissionEventForms, EveryKindKeyOrderAndTextForm) {
  const MissionId id{"m\"1"};
  Handoff h = minimal_handoff();
  struct Case {
    MissionEvent event;
    std::string json;
    std::string text;
  };
  std::vector<Case> cases = {
      {E::MissionAccepted{id}, R"({"event":"mission_accepted","mission_id":"m\"1"})",
       R"(MissionAccepted { mission_id: MissionId("m\"1") })"},
      {E::MissionPaused{id}, R"({"event":"mission_paused","mission_id":"m\"1"})",
       R"(MissionPaused { mission_id: MissionId("m\"1") })"},
      {E::MissionResumed{id}, R"({"event":"mission_resumed","mission_id":"m\"1"})",
       R"(MissionResumed { mission_id: MissionId("m\"1") })"},
      {E::MissionRunStarted{id}, R"({"event":"mission_run_started","mission_id":"m\"1"})",
       R"(MissionRunStarted { mission_id: MissionId("m\"1") })"},
      {E::WorkerSelectedFeature{id, FeatureId{"f"}, "a"},
       R"({"event":"worker_selected_feature","mission_id":"m\"1","feature_id":"f","agent_id":"a"})",
       R"(WorkerSelectedFeature { mission_id: MissionId("m\"1"), feature_id: FeatureId("f"), agent_id: "a" })"},
      {E::WorkerCompleted{id, FeatureId{"f"}, "ok", std::nullopt, std::nullopt},
       R"({"event":"worker_completed","mission_id":"m\"1","feature_id":"f","success_state":"ok"})",
       R"(WorkerCompleted { mission_id: MissionId("m\"1"), feature_id: FeatureId("f"), success_state: "ok", )"
       R"(commit_or_snapshot: None, handoff: None })"},
      {E::WorkerCompleted{id, FeatureId{"f"}, "ok", std::string("abc"), h},
       R"({"event":"worker_completed","mission_id":"m\"1","feature_id":"f","success_state":"ok",)"
       R"("commit_or_snapshot":"abc","handoff":{"feature_id":"f1","agent_id":"w","salient_summary":"",)"
       R"("what_was_implemented_md":"","what_was_left_undone_md":"","verification":{"commands":[],)"
       R"("interactive":[]},"tests":{"added":[],"updated":[]},"discovered_issues":[],)"
       R"("skill_feedback":{"followed_procedure":false,"deviations":[],"suggested_changes":[]}}})",
       R"(WorkerCompleted { mission_id: MissionId("m\"1"), feature_id: FeatureId("f"), success_state: "ok", )"
       R"(commit_or_snapshot: Some("abc"), handoff: Some(Handoff { feature_id: FeatureId("f1"), agent_id: "w", )"
       R"(salient_summary: "", what_was_implemented_md: "", what_was_left_undone_md: "", verification: )"
       R"(HandoffVerification { commands: [], interactive: [] }, tests: HandoffTests { added: [], updated: [], )"
       R"(coverage: None }, discovered_issues: [], skill_feedback: SkillFeedback { followed_procedure: false, )"
       R"(deviations: [], suggested_changes: [] } }) })"},
      {E::WorkerFailed{id, FeatureId{"f"}, "tab\there"},
       R"({"event":"worker_failed","mission_id":"m\"1","feature_id":"f","reason":"tab\there"})",
       R"(WorkerFailed { mission_id: MissionId("m\"1"), feature_id: FeatureId("f"), reason: "tab\there" })"},
      {E::MilestoneValidationTriggered{id, "ms"},
       R"({"event":"milestone_validation_triggered","mission_id":"m\"1","milestone":"ms"})",
       R"(MilestoneValidationTriggered { mission_id: MissionId("m\"1"), milestone: "ms" })"},
      {E::OrchestratorOverride{id, ""}, R"({"event":"orchestrator_override","mission_id":"m\"1","reason":""})",
       R"(OrchestratorOverride { mission_id: MissionId("m\"1"), reason: "" })"},
      {E::MissionStateChanged{id, MissionState::Running, MissionState::OrchestratorTurn},
       R"({"event":"mission_state_changed","mission_id":"m\"1","from":"running","to":"orchestrator_turn"})",
       R"(MissionStateChanged { mission_id: MissionId("m\"1"), from: Running, to: OrchestratorTurn })"},
      {E::AssertionUpdated{id, "a1", AssertionState::Pending, AssertionState::Passed},
       R"({"event":"assertion_updated","mission_id":"m\"1","assertion_id":"a1","old_state":"pending",)"
       R"("new_state":"passed"})",
       R"(AssertionUpdated { mission_id: MissionId("m\"1"), assertion_id: "a1", old_state: Pending, )"
       R"(new_state: Passed })"},
      {E::MissionResumeRequired{id, "obj", MissionState::Paused},
       R"({"event":"mission_resume_required","mission_id":"m\"1","objective_preview":"obj","last_state":"paused"})",
       R"(MissionResumeRequired { mission_id: MissionId("m\"1"), objective_preview: "obj", last_state: Paused })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mission_event_json(c.event), c.json);
    EXPECT_EQ(mission_event_json(c.event), mission_event_json(c.event));
    EXPECT_EQ(kb::text_form(c.event), c.text);
    EXPECT_EQ(c.event.mission_id(), id);
    auto back = kb::from_json<MissionEvent>(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.event);
  }
}

TEST(MissionEventForms, HandoffDirectlyAfterSuccessState) {
  MissionEvent e = E::WorkerCompleted{MissionId{"m"}, FeatureId{"f"}, "ok", std::nullopt, minimal_handoff()};
  EXPECT_TRUE(mission_event_json(e).starts_with(
      R"({"event":"worker_completed","mission_id":"m","feature_id":"f","success_state":"ok","handoff":{)"));
}

TEST(HandoffJson, DefaultsPositionalFormAndErrors) {
  auto h = kb::from_json<Handoff>(R"({"feature_id":"f1","agent_id":"w","x":1})");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*h, minimal_handoff());
  auto arr = kb::from_json<Handoff>(R"(["f1","w"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(*arr, minimal_handoff());

  auto full = kb::from_json<Handoff>(
      R"({"feature_id":"f","agent_id":"a","verification":[],"tests":{"coverage":null},)"
      R"("discovered_issues":[{"severity":{"suggestion":null},"description":"d"},["blocking","e","fix"]],)"
      R"("skill_feedback":{"deviations":[{"step":"s","reason":"r"}]},)"
      R"("what_was_implemented_md":"x"})");
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_EQ(full->discovered_issues.size(), 2U);
  EXPECT_EQ(full->discovered_issues[0].severity, IssueSeverity::Suggestion);
  EXPECT_EQ(full->discovered_issues[1].suggested_fix, "fix");
  auto again = kb::from_json<Handoff>(kb::to_json(*full));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);

  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({})", "missing field `feature_id`"},
      {R"({"feature_id":"f"})", "missing field `agent_id`"},
      {R"(["f"])", "invalid length 1, expected struct Handoff with 9 elements"},
      {R"({"feature_id":"f","agent_id":"a","verification":null})",
       "invalid type: null, expected struct HandoffVerification"},
      {R"({"feature_id":"f","agent_id":"a","discovered_issues":[{"severity":"Blocking","description":"d"}]})",
       "unknown variant `Blocking`, expected one of `blocking`, `non_blocking`, `suggestion`"},
      {R"({"feature_id":"f","agent_id":"a","discovered_issues":[{"severity":0,"description":"d"}]})",
       "invalid type: integer `0`, expected string or map"},
      {R"({"feature_id":"f","agent_id":"a","verification":{"commands":[{"command":"c","exit_code":2147483648}]}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"feature_id":"f","agent_id":"a","skill_feedback":{"deviations":[{"step":"s"}]}})", "missing field `reason`"},
  };
  for (const auto& c : cases) {
    auto r = kb::from_json<Handoff>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace plix::contracts
