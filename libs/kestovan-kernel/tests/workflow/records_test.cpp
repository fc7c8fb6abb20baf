#include "kestovan/kernel/workflow/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace kestovan::kernel::workflow {
namespace {

using ::testing::HasSubstr;
using Modes = StepModeAlternatives;
using Strategies = AggregationStrategyAlternatives;

constexpr const char* kId = "6f1d7c1e-2a3b-4c5d-8e9f-0a1b2c3d4e5f";

// A definition whose one step is `step` (an object's inner text) and whose top level is
// `top` followed by the steps.
std::string definition(
    const std::string& step,
    const std::string& top = std::string(R"("id":")") + kId +
                             R"(","name":"w","description":"d","created_at":"2026-01-02T03:04:05Z",)") {
  return "{" + top + R"("steps":[{)" + step + "}]}";
}

const std::string kMinimalStep = R"("name":"s","agent":{"name":"a"},"prompt_template":"{{input}}","mode":"sequential")";

Workflow full_workflow() {
  Workflow wf;
  wf.id = *WorkflowId::from_str(kId);
  wf.name = "Research";
  wf.description = "Fans out, then joins";
  wf.created_at = *base::Timestamp::parse_rfc3339("2026-03-04T05:06:07.250+02:00");
  auto step = [](std::string name, StepMode mode) {
    WorkflowStep s;
    s.name = std::move(name);
    s.agent = StepAgent::by_name("writer");
    s.prompt_template = "Do {{input}}";
    s.mode = std::move(mode);
    return s;
  };
  wf.steps.push_back(step("a", Modes::Sequential{}));
  wf.steps.push_back(step("b", Modes::FanOut{}));
  wf.steps.back().agent = StepAgent::by_id("0e2c4a6b-1111-4222-8333-944455556666");
  wf.steps.back().error_mode = ErrorModeAlternatives::Retry{3};
  wf.steps.back().output_var = "b_out";
  wf.steps.push_back(step("c", Modes::Conditional{"yes"}));
  wf.steps.back().error_mode = ErrorModeAlternatives::Skip{};
  wf.steps.push_back(step("d", Modes::Loop{4, "DONE"}));
  wf.steps.back().timeout_secs = 0;
  wf.steps.push_back(step("e", Modes::Adaptive{5, std::vector<std::string>{"file_read"}, false, 5000}));
  wf.steps.push_back(step("f", Modes::Adaptive{2, std::nullopt, true, std::nullopt}));
  for (AggregationStrategy s :
       {AggregationStrategy(Strategies::Concatenate{" | "}), AggregationStrategy(Strategies::JsonArray{}),
        AggregationStrategy(Strategies::Consensus{0.6f}), AggregationStrategy(Strategies::BestOf{"judge", "clarity"}),
        AggregationStrategy(Strategies::Summarize{"sum", std::nullopt}),
        AggregationStrategy(Strategies::Summarize{"sum", 400}),
        AggregationStrategy(Strategies::Custom{"agg", "Merge {{outputs}}"})}) {
    wf.steps.push_back(step("collect", Modes::Collect{}));
    wf.steps.back().collect_aggregation = s;
  }
  return wf;
}

TEST(WorkflowRecords, ADefinitionFileReadsBackByteForByte) {
  const Workflow wf = full_workflow();
  const std::string text = write_workflow_json(wf);
  test::TempDir dir;
  const auto path = dir / (wf.id.to_string() + ".json");
  std::ofstream(path, std::ios::binary) << text;
  std::stringstream back;
  back << std::ifstream(path, std::ios::binary).rdbuf();

  auto read = read_workflow_json(back.str());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, wf);
  EXPECT_EQ(write_workflow_json(*read), text);

  // The forms as written: UTC with its fraction, every step key, nulls for absent values.
  EXPECT_THAT(text, HasSubstr("{\n  \"id\": \"" + std::string(kId) + "\",\n  \"name\": \"Research\""));
  EXPECT_THAT(text, HasSubstr(R"("created_at": "2026-03-04T03:06:07.250Z")"));
  EXPECT_THAT(text, HasSubstr(R"("mode": "sequential",)"));
  EXPECT_THAT(text, HasSubstr(R"("error_mode": "fail",)"));
  EXPECT_THAT(text, HasSubstr(R"("output_var": null,)"));
  EXPECT_THAT(text, HasSubstr(R"("collect_aggregation": null)"));
  EXPECT_THAT(text, HasSubstr(R"("agent": {
        "id": "0e2c4a6b-1111-4222-8333-944455556666"
      })"));
  EXPECT_THAT(text, HasSubstr(R"("max_retries": 3)"));
  EXPECT_THAT(text, HasSubstr(R"("tool_allowlist": null,
          "allow_subagents": true,
          "max_tokens": null)"));
  EXPECT_THAT(text, HasSubstr(R"("type": "consensus",
        "threshold": 0.6)"));
  EXPECT_THAT(text, HasSubstr(R"("type": "json_array"
      })"));
  EXPECT_THAT(text, HasSubstr(R"("summarizer_agent": "sum",
        "max_length": null)"));
  // Without a fraction when there is none.
  Workflow whole = wf;
  whole.created_at = *base::Timestamp::parse_rfc3339("2026-01-02T03:04:05Z");
  EXPECT_THAT(write_workflow_json(whole), HasSubstr(R"("created_at": "2026-01-02T03:04:05Z")"));
}

TEST(WorkflowRecords, DefaultsAndLenientForms) {
  auto minimal = read_workflow_json(definition(kMinimalStep));
  ASSERT_TRUE(minimal) << minimal.error();
  const WorkflowStep& s = minimal->steps.front();
  EXPECT_EQ(s.timeout_secs, 120u);
  EXPECT_TRUE(s.error_mode.get_if<ErrorModeAlternatives::Fail>());
  EXPECT_FALSE(s.output_var);
  EXPECT_FALSE(s.collect_aggregation);

  struct Case {
    std::string step;
    std::function<void(const WorkflowStep&)> check;
  };
  const std::string base = R"("name":"s","prompt_template":"p",)";
  const std::vector<Case> cases = {
      {base + R"("agent":{"name":"n","id":"i"},"mode":"collect")",
       [](const WorkflowStep& st) { EXPECT_EQ(st.agent, StepAgent::by_id("i")); }},
      {base + R"("agent":{"name":"n","extra":1},"mode":{"fan_out":null})",
       [](const WorkflowStep& st) { EXPECT_TRUE(st.mode.get_if<Modes::FanOut>()); }},
      {base + R"("agent":{"id":"x"},"mode":{"adaptive":{"max_iterations":5}})",
       [](const WorkflowStep& st) {
         EXPECT_EQ(st.mode, StepMode(Modes::Adaptive{5, std::nullopt, true, std::nullopt}));
       }},
      {base +
           R"("agent":{"id":"x"},"mode":"collect","collect_aggregation":{"summarizer_agent":"z","type":"summarize"})",
       [](const WorkflowStep& st) {
         EXPECT_EQ(st.collect_aggregation, AggregationStrategy(Strategies::Summarize{"z", std::nullopt}));
       }},
      // Form only: an aggregation beside a mode that is no collect is kept as it is.
      {base + R"("agent":{"id":"x"},"mode":"sequential","collect_aggregation":{"type":"json_array"},"unknown":[1])",
       [](const WorkflowStep& st) { EXPECT_TRUE(st.collect_aggregation); }},
  };
  for (const auto& c : cases) {
    auto wf = read_workflow_json(definition(c.step));
    ASSERT_TRUE(wf) << c.step << ": " << wf.error();
    c.check(wf->steps.front());
  }
  // Every usual UUID text form names the same workflow.
  for (const std::string id : {"{6F1D7C1E-2A3B-4C5D-8E9F-0A1B2C3D4E5F}", "6f1d7c1e2a3b4c5d8e9f0a1b2c3d4e5f",
                               "urn:uuid:6f1d7c1e-2a3b-4c5d-8e9f-0a1b2c3d4e5f"}) {
    auto wf = read_workflow_json(
        definition(kMinimalStep,
                   R"("id":")" + id + R"(","name":"w","description":"d","created_at":"2026-01-02T03:04:05+01:00",)"));
    ASSERT_TRUE(wf) << id << ": " << wf.error();
    EXPECT_EQ(wf->id.to_string(), kId);
    EXPECT_EQ(wf->created_at.to_rfc3339(), "2026-01-02T02:04:05Z");
  }
}

TEST(WorkflowRecords, EveryMalformedDefinitionIsRefusedWithItsText) {
  const std::string step_base = R"("name":"s","prompt_template":"p","agent":{"name":"a"},)";
  const std::string top_without_id = R"("name":"w","description":"d","created_at":"2026-01-02T03:04:05Z",)";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing name",
       definition(kMinimalStep,
                  std::string(R"("id":")") + kId + R"(","description":"d","created_at":"2026-01-02T03:04:05Z",)"),
       "missing field `name`"},
      {"missing created_at",
       definition(kMinimalStep, std::string(R"("id":")") + kId + R"(","name":"w","description":"d",)"),
       "missing field `created_at`"},
      {"duplicate name",
       definition(kMinimalStep, std::string(R"("id":")") + kId + R"(","name":"w","name":"v",)" +
                                    R"("description":"d","created_at":"2026-01-02T03:04:05Z",)"),
       "duplicate field `name`"},
      {"duplicate step key", definition(kMinimalStep + R"(,"timeout_secs":1,"timeout_secs":2)"),
       "duplicate field `timeout_secs`"},
      {"missing mode", definition(R"("name":"s","agent":{"name":"a"},"prompt_template":"p")"), "missing field `mode`"},
      {"id no UUID", definition(kMinimalStep, R"("id":"daily",)" + top_without_id),
       R"(invalid value: string "daily", expected a formatted UUID string)"},
      {"id no string", definition(kMinimalStep, R"("id":5,)" + top_without_id),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"unknown mode", definition(step_base + R"("mode":"parallel")"),
       "unknown variant `parallel`, expected one of `sequential`, `fan_out`, `collect`, `conditional`, `loop`, "
       "`adaptive`"},
      {"unknown mode object", definition(step_base + R"("mode":{"parallel":{}})"), "unknown variant `parallel`"},
      {"unknown error mode", definition(step_base + R"("mode":"sequential","error_mode":"ignore")"),
       "unknown variant `ignore`, expected one of `fail`, `skip`, `retry`"},
      {"unknown strategy", definition(step_base + R"("mode":"collect","collect_aggregation":{"type":"vote"})"),
       "unknown variant `vote`, expected one of `concatenate`, `json_array`, `consensus`, `best_of`, `summarize`, "
       "`custom`"},
      {"mode with fields as a string", definition(step_base + R"("mode":"loop")"),
       R"(invalid type: string "loop", expected struct variant)"},
      {"simple mode with fields", definition(step_base + R"("mode":{"fan_out":{}})"),
       "invalid type: map, expected unit variant"},
      {"retry as a string", definition(step_base + R"("mode":"sequential","error_mode":"retry")"),
       R"(invalid type: string "retry", expected struct variant)"},
      {"skip with fields", definition(step_base + R"("mode":"sequential","error_mode":{"skip":{"n":1}})"),
       "invalid type: map, expected unit variant"},
      {"loop without until", definition(step_base + R"("mode":{"loop":{"max_iterations":3}})"),
       "missing field `until`"},
      {"retry without count", definition(step_base + R"("mode":"sequential","error_mode":{"retry":{}})"),
       "missing field `max_retries`"},
      {"loop count too large", definition(step_base + R"("mode":{"loop":{"max_iterations":4294967296,"until":""}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"strategy without type", definition(step_base + R"("mode":"collect","collect_aggregation":{"separator":"x"})"),
       "missing field `type`"},
      {"strategy type twice",
       definition(step_base + R"("mode":"collect","collect_aggregation":{"type":"json_array","type":"json_array"})"),
       "duplicate field `type`"},
      {"strategy field missing",
       definition(step_base + R"("mode":"collect","collect_aggregation":{"type":"best_of","criteria":"c"})"),
       "missing field `evaluator_agent`"},
      {"agent of neither form",
       definition(R"("name":"s","prompt_template":"p","mode":"sequential","agent":{"nick":"a"})"),
       "data did not match any variant of untagged enum StepAgent"},
      {"agent id no text", definition(R"("name":"s","prompt_template":"p","mode":"sequential","agent":{"id":7})"),
       "data did not match any variant of untagged enum StepAgent"},
      {"agent a string", definition(R"("name":"s","prompt_template":"p","mode":"sequential","agent":"a")"),
       "data did not match any variant of untagged enum StepAgent"},
      {"steps no list",
       std::string(R"({"id":")") + kId +
           R"(","name":"w","description":"d","created_at":"2026-01-02T03:04:05Z","steps":{}})",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_workflow_json(c.text);
    ASSERT_FALSE(read) << c.what;
    EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.what;
  }
  // A text that is no JSON names its place; a malformed definition names its key path.
  EXPECT_THAT(read_workflow_json("{\"id\": ").error(), HasSubstr("line 1"));
  EXPECT_THAT(
      read_workflow_json(definition(R"("name":"s","agent":{"name":"a"},"prompt_template":"p","mode":"loop")")).error(),
      HasSubstr("for key `steps[0].mode`"));
}

}  // namespace
}  // namespace kestovan::kernel::workflow
