#include "plix/contracts/feature.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "plix/contracts/assertion.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;
using VS = VerificationStep;

TEST(FeatureJson, WritesDeclarationOrderAndReadsBack) {
  Feature f;
  f.feature_id = FeatureId{"f1"};
  f.description = "d";
  f.status = FeatureStatus::InProgress;
  f.verification_steps = {VS::ShellCommand{"make test", 0}, VS::BrowserFlow{"http://x", "ok"},
                          VS::AgentSupervise{"a", "t", "c"}};
  f.expected_tool_calls = 0;
  std::string text = kb::to_json(f);
  EXPECT_EQ(text,
            R"({"feature_id":"f1","description":"d","status":"in_progress","touches_files":[],"preconditions":[],)"
            R"("expected_behavior":[],"verification_steps":[{"kind":"shell_command","cmd":"make test",)"
            R"("expected_exit_code":0},{"kind":"browser_flow","url":"http://x","success_criteria":"ok"},)"
            R"({"kind":"agent_supervise","agent_id":"a","task":"t","success_criteria":"c"}],"fulfills":[],)"
            R"("expected_tool_calls":0})");
  auto back = kb::from_json<Feature>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(kb::to_json_value(f.verification_steps[0]).dump(),
            R"({"cmd":"make test","expected_exit_code":0,"kind":"shell_command"})");

  f.snapshot = FeatureSnapshot{"/repo", "s", "h", *kb::Timestamp::parse_rfc3339("2026-01-01T10:30:00+01:00")};
  back = kb::from_json<Feature>(kb::to_json(f));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);
  EXPECT_NE(kb::to_json(f).find(R"("taken_at":"2026-01-01T09:30:00Z")"), std::string::npos);
}

TEST(FeatureJson, ReadingErrors) {
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"feature_id":"f","description":"d","status":"InProgress"})",
       "unknown variant `InProgress`, expected one of `pending`, `in_progress`, `completed`, `cancelled`, "
       "`rolled_back`"},
      {R"({"feature_id":"f","description":"d","status":"pending","verification_steps":[{"cmd":"x"}]})",
       "missing field `kind`"},
      {R"({"feature_id":"f","description":"d","status":"pending","verification_steps":[{"kind":"shell"}]})",
       "unknown variant `shell`, expected one of `shell_command`, `browser_flow`, `agent_supervise`"},
      {R"({"feature_id":"f","description":"d","status":"pending",)"
       R"("verification_steps":[{"kind":"shell_command","kind":"shell_command","cmd":"x"}]})",
       "duplicate field `kind`"},
      {R"({"feature_id":"f","description":"d","status":"pending","verification_steps":["x"]})",
       "invalid type: string \"x\", expected internally tagged enum VerificationStep"},
      {R"(["f","d"])", "invalid length 2, expected struct Feature with 12 elements"},
  };
  for (const auto& c : cases) {
    auto r = kb::from_json<Feature>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(AssertionJson, DefaultsAndStates) {
  auto a = kb::from_json<Assertion>(R"({"assertion_id":"a","description":"d","state":{"blocked":null}})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->state, AssertionState::Blocked);
  EXPECT_EQ(kb::to_json(*a), R"({"assertion_id":"a","description":"d","verification_steps":[],"state":"blocked",)"
                             R"("failed_count":0})");
  auto bad = kb::from_json<Assertion>(R"({"assertion_id":"a","description":"d"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `state`");
}

}  // namespace
}  // namespace plix::contracts
