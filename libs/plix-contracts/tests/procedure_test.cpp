#include "plix/contracts/procedure.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kestovan/base/child_process.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/record.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;
using K = ProcedureStepKind;

const std::string kRequired =
    R"("schema_version":1,"id":"p1","title":"T","intent":"I","summary":"S","fitness":0.1,"observation_count":0,)"
    R"("lifecycle":"candidate")";

TEST(ProcedureArtifactJson, MinimalArtifactWritesAllTwentyKeys) {
  auto a = kb::from_json<ProcedureArtifact>("{" + kRequired + "}");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(kb::to_json(*a),
            R"({"schema_version":1,"id":"p1","title":"T","intent":"I","summary":"S","required_tools":[],)"
            R"("required_adapters":[],"inputs":[],"outputs":[],"preconditions":[],"steps":[],)"
            R"("verification":{"checks":[],"success_criteria":[]},"known_failures":[],"recovery":[],)"
            R"("source_trajectory_ids":[],"source_failure_ids":[],"fitness":0.1,"observation_count":0,)"
            R"("lifecycle":"candidate","render_targets":[]})");
  EXPECT_EQ(kb::to_json_value(*a)["fitness"].dump(), "0.10000000149011612");
}

TEST(ProcedureArtifactJson, StepsRoundTripAndIndentedFormMatchesGoldenFile) {
  ProcedureArtifact a;
  a.id = "p1";
  a.title = "Fix \"build\"";
  a.intent = "i";
  a.summary = "s";
  a.steps = {{"s1", "call", K::ToolCall{"shell", nlohmann::json{{"cmd", "string"}}}, std::nullopt},
             {"s2", "check", K::Validate{"tests"}, std::string("why")},
             {"s3", "op", K::AdapterCall{"git", "diff"}, std::nullopt},
             {"s4", "ask", K::HumanReview{"risky"}, std::nullopt}};
  a.fitness = 0.7F;
  a.observation_count = 4294967295U;
  a.lifecycle = ProcedureLifecycle::Validated;
  a.render_targets = {ProcedureArtifactFormat::Hand, ProcedureArtifactFormat::Hand};
  std::string text = kb::to_json(a);
  EXPECT_EQ(text, kb::to_json(a));
  auto back = kb::from_json<ProcedureArtifact>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);

  std::ifstream golden(std::string(KESTOVAN_TEST_DATA_DIR) + "/golden/procedure_artifact.json");
  ASSERT_TRUE(golden) << "golden file missing";
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(kb::to_json(a, 2) + "\n", want.str());
}

TEST(ProcedureArtifactJson, ReadingRulesAndErrors) {
  auto tool_only = kb::from_json<ProcedureStep>(
      R"({"step_id":"s","title":"t","kind":{"tool":"x","target":"y","kind":"tool_call"}})");
  ASSERT_TRUE(tool_only) << tool_only.error().to_string();
  EXPECT_EQ(kb::to_json(*tool_only),
            R"({"step_id":"s","title":"t","kind":{"kind":"tool_call","tool":"x","args_schema":null}})");
  auto positional = kb::from_json<ProcedureStep>(R"(["s","t",["validate","x"],null])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->kind, K(K::Validate{"x"}));
  auto empty_kind = kb::from_json<ProcedureStep>(R"(["s","t",[]])");
  ASSERT_FALSE(empty_kind);
  EXPECT_EQ(empty_kind.error().to_string(), "missing field `kind` for key `kind` at line 1 column 11");

  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"schema_version":1,"intent":"I","summary":"S","fitness":1,"observation_count":0,"lifecycle":"draft"})",
       "missing field `id`"},
      {R"({"schema_version":1,"id":"p","title":"T","intent":"I","summary":"S","observation_count":0,"lifecycle":"draft"})",
       "missing field `fitness`"},
      {"{" + kRequired + R"(,"required_tools":null})", "invalid type: null, expected a sequence"},
      {R"({"schema_version":1,"id":"p","title":"T","intent":"I","summary":"S","fitness":1,"observation_count":-1,"lifecycle":"draft"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":1,"id":"p","title":"T","intent":"I","summary":"S","fitness":1,"observation_count":0,"lifecycle":"Draft"})",
       "unknown variant `Draft`, expected one of `draft`, `candidate`, `validated`, `promoted`, `deprecated`"},
      {"{" + kRequired + R"(,"steps":[{"step_id":"s","title":"t","kind":{"kind":"Tool_Call"}}]})",
       "unknown variant `Tool_Call`, expected one of `tool_call`, `adapter_call`, `validate`, `branch`, "
       "`human_review`, `instruction`"},
      {"{" + kRequired + R"(,"steps":[{"step_id":"s","title":"t","kind":"validate"}]})",
       "invalid type: string \"validate\", expected internally tagged enum ProcedureStepKind"},
  };
  for (const auto& c : cases) {
    auto r = kb::from_json<ProcedureArtifact>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  auto lifecycle_obj = kb::from_json<ProcedureArtifact>(
      R"({"schema_version":1,"id":"p","title":"T","intent":"I","summary":"S","fitness":1,"observation_count":0,"lifecycle":{"draft":null}})");
  ASSERT_TRUE(lifecycle_obj);
  EXPECT_EQ(lifecycle_obj->fitness, 1.0F);
}

TEST(ProcedurePatchAndPlanJson, DefaultsOrderAndErrors) {
  auto patch = kb::from_json<ProcedurePatch>(
      R"({"rationale":"r","procedure_id":"p","patch_id":"x","schema_version":1,"extra":true})");
  ASSERT_TRUE(patch) << patch.error().to_string();
  EXPECT_EQ(kb::to_json(*patch),
            R"({"schema_version":1,"patch_id":"x","procedure_id":"p","rationale":"r",)"
            R"("add_steps":[],"add_known_failures":[],"add_recovery":[],"source_failure_ids":[]})");
  auto plan = kb::from_json<ProcedureExecutionPlan>(
      R"({"schema_version":1,"procedure_id":"p","steps":[{"step_id":"s","title":"t","executor":"tool","operation":"o"}]})");
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(kb::to_json(*plan),
            R"({"procedure_id":"p","schema_version":1,"steps":[{"step_id":"s","title":"t","executor":"tool",)"
            R"("operation":"o","args_schema":null,"depends_on":[],"on_error":""}],"verification":{"checks":[],)"
            R"("success_criteria":[]}})");
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"schema_version":1,"procedure_id":"p"})", "missing field `patch_id`"},
      {R"({"schema_version":1,"patch_id":"x","procedure_id":"p"})", "missing field `rationale`"},
      {R"([1,"x","p"])", "invalid length 3, expected struct ProcedurePatch with 8 elements"},
  };
  for (const auto& c : cases) {
    auto r = kb::from_json<ProcedurePatch>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  auto no_executor = kb::from_json<ProcedureExecutionPlan>(
      R"({"procedure_id":"p","schema_version":1,"steps":[{"step_id":"s","title":"t"}]})");
  ASSERT_FALSE(no_executor);
  EXPECT_EQ(no_executor.error().message, "missing field `executor`");
  auto no_id = kb::from_json<ProcedureExecutionPlan>(R"({"schema_version":1})");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message, "missing field `procedure_id`");
}

// Improvement proposals identify an artifact by the hash of its compact text, across restarts:
// another process reading any of its forms (indented, or the value form with sorted keys and
// widened floats) writes the same bytes.
TEST(ProcedureArtifactJson, HashesAlikeInAnotherProcess) {
  std::ifstream golden(std::string(KESTOVAN_TEST_DATA_DIR) + "/golden/procedure_artifact.json");
  ASSERT_TRUE(golden);
  std::stringstream indented;
  indented << golden.rdbuf();
  auto a = kb::from_json<ProcedureArtifact>(indented.str());
  ASSERT_TRUE(a) << a.error().to_string();
  const std::string here = kb::sha256_hex(kb::to_json(*a));

  for (const std::string& form : {kb::to_json(*a), indented.str(), kb::to_json_value(*a).dump()}) {
    kb::ChildSpec command{.program = PLIX_ARTIFACT_HASH, .env = kb::current_environment()};
    command.stdin_mode = kb::ChildStdio::Pipe;
    auto run = kb::run_child(command, {.timeout = std::chrono::seconds(30), .input = form});
    ASSERT_TRUE(run.success()) << run.err.bytes;
    EXPECT_EQ(run.out.bytes, here + "\n") << form;
  }
}

TEST(ProcedureRecordsInMemory, BundleAndReuseOutcomeDefaults) {
  ExperienceBundle b;
  EXPECT_EQ(b.schema_version, 1U);
  EXPECT_EQ(b.freshness, ContextFreshness::Unknown);
  EXPECT_EQ(b.impact_decision, ImpactDecision::AllowExecute);
  EXPECT_EQ(b.outcome, TrajectoryOutcome::Success);
  EXPECT_FALSE(b.trigger);
  TrajectoryStep step{.step_id = "s", .operation = "op", .success = true};
  b.events.push_back(ExperienceEvent::from_step(step));
  ExperienceBundle copy = b;
  copy.events[0].operation = "other";
  EXPECT_EQ(b.events[0].operation, "op");  // copies are deep

  ProcedureReuseOutcome r{.procedure_id = "p", .failure_id = "f", .outcome = TrajectoryOutcome::Aborted};
  EXPECT_FALSE(r.detail);
  EXPECT_NE(r, ProcedureReuseOutcome{.procedure_id = "p"});
}

}  // namespace
}  // namespace plix::contracts
