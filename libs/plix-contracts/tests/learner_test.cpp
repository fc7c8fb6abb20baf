#include "plix/contracts/learner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "plix/contracts/vitals.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;

TEST(TrajectoryStepJson, AbsentOptionalsAndFullRoundTrip) {
  TrajectoryStep s;
  s.step_id = "s1";
  s.timestamp_ms = -1;
  s.adapter = "tool";
  s.operation = "shell";
  s.duration_ms = 5;
  s.success = true;
  std::string text = kb::to_json(s);
  EXPECT_EQ(text, R"({"step_id":"s1","timestamp_ms":-1,"adapter":"tool","operation":"shell","inputs_preview":null,)"
                  R"("outputs_preview":null,"duration_ms":5,"success":true,"error":null,"vitals":null,)"
                  R"("freshness_at_step":null})");
  auto back = kb::from_json<TrajectoryStep>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);

  s.inputs_preview = "in";
  s.vitals = CognitiveVitals{VitalsGate::Warn, "", 0.35F, -1.5F, 0.7F, 0};
  s.freshness_at_step = ContextFreshness::Stale;
  s.frame_vars = nlohmann::json{{"a", 1}};
  s.tool_telemetry = nlohmann::json::array();
  text = kb::to_json(s);
  EXPECT_NE(text.find(R"("vitals":{"gate":"warn","phase":"","trust":0.35,"mean_logprob":-1.5,"entropy":0.7,)"
                      R"("sample_tokens":0})"),
            std::string::npos)
      << text;
  back = kb::from_json<TrajectoryStep>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(kb::to_json(*back), text);

  // The value form widens the 32-bit floats.
  EXPECT_EQ(kb::to_json_value(*s.vitals)["trust"].dump(), "0.3499999940395355");
}

TEST(TrajectoryStepJson, ReadingErrors) {
  const std::string head = R"({"step_id":"s","timestamp_ms":1,"adapter":"a","operation":"o","duration_ms":)";
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"step_id":"s","timestamp_ms":1,"adapter":"a","operation":"o","duration_ms":1})", "missing field `success`"},
      {head + R"(-1,"success":true})", "invalid value: integer `-1`, expected u64"},
      {head + R"(1,"success":true,"vitals":{"gate":"WARN"}})",
       "unknown variant `WARN`, expected one of `pass`, `warn`, `fail`"},
      {head + R"(1,"success":true,"vitals":{"gate":"warn","phase":"p","trust":1e39,"mean_logprob":0,)"
              R"("entropy":0,"sample_tokens":1}})",
       "invalid value: floating point `1e+39`, expected a finite f32"},
      {head + R"(1,"success":true,"vitals":{"gate":"warn","phase":"p","trust":null}})",
       "invalid type: null, expected f32"},
  };
  for (const auto& c : cases) {
    auto r = kb::from_json<TrajectoryStep>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  EXPECT_EQ(trajectory_outcome_name(TrajectoryOutcome::PartialSuccess), "PartialSuccess");
  EXPECT_FALSE(kb::from_json<TrajectoryOutcome>(R"("Partial_Success")"));
  EXPECT_EQ(kb::from_json<TrajectoryOutcome>(R"({"aborted":null})"), TrajectoryOutcome::Aborted);
}

TEST(ExperienceEventTest, CopiesEveryFieldButFrameVarsAndTelemetry) {
  TrajectoryStep s;
  s.step_id = "s";
  s.timestamp_ms = 9;
  s.adapter = "tool";
  s.operation = "op";
  s.outputs_preview = "out";
  s.duration_ms = 3;
  s.success = false;
  s.error = "boom";
  s.freshness_at_step = ContextFreshness::Fresh;
  s.frame_vars = nlohmann::json{{"x", 1}};
  s.tool_telemetry = nlohmann::json{{"y", 2}};
  ExperienceEvent e = ExperienceEvent::from_step(s);
  EXPECT_EQ(e, (ExperienceEvent{"s", 9, "tool", "op", std::nullopt, "out", 3, false, "boom", std::nullopt,
                                ContextFreshness::Fresh}));
  EXPECT_TRUE(s.frame_vars && s.tool_telemetry);
  s.freshness_at_step.reset();
  EXPECT_EQ(ExperienceEvent::from_step(s).freshness_at_step, ContextFreshness::Unknown);
}

}  // namespace
}  // namespace plix::contracts
