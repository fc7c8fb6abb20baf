// One suite over every record family: the compact text twice the same, read back equal, the
// positional form (exact, and one element too many), the value form's sorted keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "plix/contracts/assertion.hpp"
#include "plix/contracts/feature.hpp"
#include "plix/contracts/handoff.hpp"
#include "plix/contracts/learner.hpp"
#include "plix/contracts/mission.hpp"
#include "plix/contracts/procedure.hpp"
#include "plix/contracts/repo_intel.hpp"
#include "plix/contracts/vitals.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;

// The record's positional form: its field values in declaration order, null for a field the
// writer left out.
template <class R>
kb::Value positional(const R& rec) {
  const kb::Value named = kb::to_value(rec);
  kb::Value arr = kb::Value::array();
  kb::detail::for_each_field<R>([&](const auto& f, auto) {
    const kb::Value* v = named.find(f.name);
    arr.push(v ? *v : kb::Value::nil());
  });
  return arr;
}

bool keys_sorted(const nlohmann::json& j) {
  if (j.is_array()) {
    for (const auto& e : j)
      if (!keys_sorted(e)) return false;
    return true;
  }
  if (!j.is_object()) return true;
  std::string last;
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first && it.key() < last) return false;
    first = false;
    last = it.key();
    if (!keys_sorted(it.value())) return false;
  }
  return true;
}

template <class R>
void check_family(const R& rec) {
  SCOPED_TRACE(std::string(kb::detail::record_name<R>()));
  const std::string text = kb::to_json(rec);
  EXPECT_EQ(text, kb::to_json(rec));
  auto back = kb::from_json<R>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(kb::to_json(*back), text);

  kb::Value arr = positional(rec);
  auto from_arr = kb::from_value<R>(arr);
  ASSERT_TRUE(from_arr) << from_arr.error().to_string();
  EXPECT_EQ(*from_arr, rec);
  const std::size_t n = arr.items.size();
  arr.push(kb::Value::nil());
  auto too_long = kb::from_value<R>(arr);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message,
            "invalid length " + std::to_string(n + 1) + ", expected " + std::to_string(n) + " elements in sequence");

  // The value form: the same members, sorted, read back equal.
  const nlohmann::json j = kb::to_json_value(rec);
  EXPECT_TRUE(keys_sorted(j)) << j.dump();
  auto from_j = kb::from_json_value<R>(j);
  ASSERT_TRUE(from_j) << from_j.error().to_string();
  EXPECT_EQ(*from_j, rec);
}

TEST(RecordFamilies, TextTwicePositionalFormsAndValueForm) {
  const auto at = *kb::Timestamp::parse_rfc3339("2026-03-01T10:30:00.250+01:00");
  Mission mission{.mission_id = {"m\n1"}, .objective_md = "Ship \"it\"", .state = MissionState::OrchestratorTurn};
  mission.milestone_ids = {"a", "a"};
  mission.mission_root = "/tmp/r\u00e9po";
  mission.created_at = at;
  mission.last_orchestrator_turn_at = at;
  mission.capability_flags.coding_domain = true;
  mission.expected_tool_calls = 7;

  Feature feature{.feature_id = {"f"}, .description = "d", .status = FeatureStatus::InProgress};
  feature.verification_steps = {VerificationStep{VerificationStep::ShellCommand{"make test", 2}}};
  feature.fulfills = {"a1"};
  feature.snapshot = FeatureSnapshot{"/repo", "abc", "def", at};

  Assertion assertion{.assertion_id = "a1", .description = "x", .state = AssertionState::Failed};
  assertion.failed_count = 3;

  Handoff handoff;
  handoff.feature_id = {"f"};
  handoff.agent_id = "w";
  handoff.discovered_issues = {DiscoveredIssue{IssueSeverity::Blocking, "broken", std::nullopt}};

  ProcedureArtifact artifact;
  artifact.id = "p";
  artifact.steps = {{"s1", "t", ProcedureStepKind{ProcedureStepKind::Validate{"tests"}}, std::nullopt}};
  artifact.fitness = 0.7F;
  ProcedurePatch patch{.schema_version = 1, .patch_id = "x", .procedure_id = "p", .rationale = "r"};
  patch.add_steps = artifact.steps;
  ProcedureExecutionPlan plan{.procedure_id = "p", .schema_version = 1};
  plan.steps = {ProcedureExecutionStep{"s1", "t", "validate", "tests", nullptr, {"s0"}, "abort_and_patch"}};

  TrajectoryStep step{.step_id = "s", .timestamp_ms = -5, .adapter = "builtin", .operation = "op"};
  step.vitals = CognitiveVitals{VitalsGate::Warn, "draft", 0.35F, -1.25F, 0.5F, 9};
  step.freshness_at_step = ContextFreshness::Stale;
  step.tool_telemetry = nlohmann::json{{"b", 1}, {"a", 2}};

  ProposalEnvelope envelope{.original_hash = "a", .proposed_hash = "b", .kind = "patch"};
  RepoIntelCapabilityProfile profile{
      .state = RepoIntelCapabilityState::Degraded, .classes_present = {RepoIntelToolClass::Impact}, .note = "n"};

  std::apply([](const auto&... r) { (check_family(r), ...); },
             std::tuple{mission, feature, assertion, handoff, artifact, patch, plan, step, *step.vitals, envelope,
                        profile, golden_default_chain()});
}

}  // namespace
}  // namespace plix::contracts
