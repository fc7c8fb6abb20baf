#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "plix/contracts/mission.hpp"
#include "plix/contracts/vitals.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;

TEST(ContractForms, FloatTexts) {
  EXPECT_EQ(kb::f32_text(0.7F), "0.7");
  EXPECT_EQ(kb::f32_text(1.0F), "1.0");
  EXPECT_EQ(kb::f32_text(-0.25F), "-0.25");
  EXPECT_EQ(kb::f64_text(0.699999988079071), "0.699999988079071");
  EXPECT_EQ(kb::camel_case("orchestrator_turn"), "OrchestratorTurn");
  CognitiveVitals v{VitalsGate::Fail, "p", 1.0F, 0.7F, 0, 2};
  EXPECT_EQ(kb::to_json(v),
            R"({"gate":"fail","phase":"p","trust":1.0,"mean_logprob":0.7,"entropy":0.0,"sample_tokens":2})");
  EXPECT_EQ(
      kb::text_form(v),
      R"(CognitiveVitals { gate: Fail, phase: "p", trust: 1.0, mean_logprob: 0.7, entropy: 0.0, sample_tokens: 2 })");
  // Not finite: written as null rather than as text no reader takes.
  v.trust = std::numeric_limits<float>::infinity();
  EXPECT_NE(kb::to_json(v).find(R"("trust":null)"), std::string::npos);
}

TEST(ContractForms, TextEscapesInJsonAndTextForm) {
  MissionId id{"a\nb\"c\\d\u00e9\x01"};
  EXPECT_EQ(*kb::emit_json(kb::Value::from_string(id.value)), "\"a\\nb\\\"c\\\\d\u00e9\\u0001\"");
  EXPECT_EQ(kb::text_form(id), "MissionId(\"a\\nb\\\"c\\\\d\u00e9\\u{1}\")");
  EXPECT_EQ(kb::text_form(std::optional<std::string>()), "None");
  EXPECT_EQ(kb::text_form(std::vector<std::uint32_t>{1, 2}), "[1, 2]");
}

TEST(ContractForms, SameErrorTextFromTextAndFromValue) {
  const std::string json = "{\"mission_id\":\"a\",\n\"objective_md\":\"x\",\"state\":\"runnin\"}";
  auto from_text = kb::from_json<Mission>(json);
  ASSERT_FALSE(from_text);
  auto from_value = kb::from_json_value<Mission>(nlohmann::json::parse(json));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().to_string().find(" at line"), std::string::npos) << from_value.error().to_string();
  EXPECT_EQ(from_text.error().message, from_value.error().message);
  EXPECT_EQ(from_text.error().to_string(), from_value.error().to_string() + " at line 2 column 35");
}

TEST(ContractForms, EnumerationAndUuidErrors) {
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"("Pass")", "unknown variant `Pass`, expected one of `pass`, `warn`, `fail`"},
      {R"({"pass":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"0", "invalid type: integer `0`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = kb::from_json<VitalsGate>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  kb::Uuid parsed;
  auto bad = kb::read_uuid_text(*kb::parse_json(R"("xyz")"), parsed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("UUID parsing failed: ")) << bad.error().message;
  auto not_text = kb::read_uuid_text(*kb::parse_json("5"), parsed);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "invalid type: integer `5`, expected a formatted UUID string");
  for (std::string form : {"6F1C1F5E2B1A4C3D9E8F0A1B2C3D4E5F", "{6f1c1f5e-2b1a-4c3d-9e8f-0a1b2c3d4e5f}",
                           "urn:uuid:6f1c1f5e-2b1a-4c3d-9e8f-0a1b2c3d4e5f"}) {
    auto r = kb::read_uuid_text(*kb::parse_json("\"" + form + "\""), parsed);
    ASSERT_TRUE(r) << form << ": " << r.error().message;
    EXPECT_EQ(parsed.to_string(), "6f1c1f5e-2b1a-4c3d-9e8f-0a1b2c3d4e5f");
  }
}

}  // namespace
}  // namespace plix::contracts
