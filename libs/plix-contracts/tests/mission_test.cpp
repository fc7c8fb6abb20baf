#include "plix/contracts/mission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "kestovan/base/record.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;

Mission bare_mission() {
  Mission m;
  m.mission_id = MissionId{"m-1"};
  m.objective_md = "Ship it";
  m.state = MissionState::Running;
  m.created_at = *kb::Timestamp::parse_rfc3339("2026-03-01T09:30:00Z");
  return m;
}

TEST(MissionJson, WritesOnlyPresentOptionalsInDeclarationOrder) {
  EXPECT_EQ(kb::to_json(bare_mission()),
            R"({"mission_id":"m-1","objective_md":"Ship it","state":"running","milestone_ids":[],)"
            R"("created_at":"2026-03-01T09:30:00Z","capability_flags":{}})");

  Mission full = bare_mission();
  full.milestone_ids = {"a", "b"};
  full.mission_root = "/w";
  full.last_orchestrator_turn_at = *kb::Timestamp::parse_rfc3339("2026-03-01T10:00:00.250Z");
  full.capability_flags.coding_domain = false;
  full.expected_tool_calls = 0;
  std::string text = kb::to_json(full);
  EXPECT_EQ(text, R"({"mission_id":"m-1","objective_md":"Ship it","state":"running","milestone_ids":["a","b"],)"
                  R"("mission_root":"/w","created_at":"2026-03-01T09:30:00Z",)"
                  R"("last_orchestrator_turn_at":"2026-03-01T10:00:00.250Z",)"
                  R"("capability_flags":{"coding_domain":false},"expected_tool_calls":0})");
  auto back = kb::from_json<Mission>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(kb::to_json(*back), text);
}

TEST(MissionJson, ReadsRequiredKeysOnlyAndDropsUnknownKeys) {
  auto m =
      kb::from_json<Mission>(R"({"extra":1,"state":"running","objective_md":"Ship it","extra":[2],)"
                             R"("created_at":"2026-03-01T10:30:00+01:00","mission_id":"m-1","mission_root":null})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m, bare_mission());
}

TEST(MissionJson, PositionalArrays) {
  auto six = kb::from_json<Mission>(R"(["m-1","Ship it","running",[],null,"2026-03-01T09:30:00Z"])");
  ASSERT_TRUE(six) << six.error().to_string();
  EXPECT_EQ(*six, bare_mission());

  auto short_one = kb::from_json<Mission>(R"(["m-1","Ship it","running"])");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message, "invalid length 3, expected struct Mission with 9 elements");

  auto too_long = kb::from_json<Mission>(R"(["m-1","x","running",[],null,"2026-03-01T09:30:00Z",null,{},null,1])");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "invalid length 10, expected 9 elements in sequence");
}

TEST(MissionJson, ReadingErrors) {
  const std::string ok_tail = R"("created_at":"2026-03-01T09:30:00Z")";
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"objective_md":"x","state":"running",)" + ok_tail + "}", "missing field `mission_id`"},
      {R"({"mission_id":"a","mission_id":"a","objective_md":"x","state":"running",)" + ok_tail + "}",
       "duplicate field `mission_id`"},
      {R"({"mission_id":"a","objective_md":"x","state":"Running",)" + ok_tail + "}",
       "unknown variant `Running`, expected one of `awaiting_input`, `initializing`, `running`, `paused`, "
       "`orchestrator_turn`, `completed`, `cancelled`"},
      {R"({"mission_id":"a","objective_md":"x","state":2,)" + ok_tail + "}",
       "invalid type: integer `2`, expected string or map"},
      {R"({"mission_id":"a","objective_md":"x","state":{"running":null,"paused":null},)" + ok_tail + "}",
       "invalid value: map, expected map with a single key"},
      {R"({"mission_id":"a","objective_md":"x","state":"running","milestone_ids":null,)" + ok_tail + "}",
       "invalid type: null, expected a sequence"},
      {R"({"mission_id":"a","objective_md":"x","state":"running","expected_tool_calls":1.5,)" + ok_tail + "}",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"mission_id":"a","objective_md":"x","state":"running","expected_tool_calls":4294967296,)" + ok_tail + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mission_id":"a","objective_md":"x","state":"running","created_at":"2026-03-01T09:30:00"})",
       "premature end of input"},
      {R"({"mission_id":"a","objective_md":"x","state":"running","created_at":"2026-02-30T09:30:00Z"})",
       "no possible date and time matching input"},
      {R"({"mission_id":"a","objective_md":"x","state":"running","created_at":1})",
       "invalid type: integer `1`, expected a formatted date and time string"},
      {R"("m-1")", "invalid type: string \"m-1\", expected struct Mission"},
  };
  for (const auto& c : cases) {
    auto r = kb::from_json<Mission>(c.json);
    ASSERT_FALSE(r) << c.json;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.json;
    }
  }
}

TEST(MissionJson, StateFromOneMemberObject) {
  auto with_state = [](const std::string& state) {
    return kb::from_json<Mission>(R"({"mission_id":"a","objective_md":"x","state":)" + state +
                                  R"(,"created_at":"2026-03-01T09:30:00Z"})");
  };
  auto m = with_state(R"({"paused":null})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->state, MissionState::Paused);
  // An empty object in place of null is the buffered payload's form, taken only inside a node.
  auto outside = with_state(R"({"paused":{}})");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().to_string(),
            "invalid type: map, expected unit variant for key `state` at line 1 column 57");
}

TEST(MissionJson, RootThatIsNotUtf8FailsTheWrite) {
  Mission m = bare_mission();
  m.mission_root = std::string("/w/\xff");
  auto r = mission_json(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  m.mission_root = "/w";
  EXPECT_EQ(mission_json(m), kb::to_json(m));
}

TEST(MissionJson, ValueFormSortsKeys) {
  auto j = kb::to_json_value(bare_mission());
  EXPECT_EQ(j.dump(),
            R"({"capability_flags":{},"created_at":"2026-03-01T09:30:00Z","milestone_ids":[],"mission_id":"m-1",)"
            R"("objective_md":"Ship it","state":"running"})");
}

TEST(MissionText, TextFormShowsEveryField) {
  Mission m = bare_mission();
  m.objective_md = "say \"hi\"\n";
  m.expected_tool_calls = 3;
  EXPECT_EQ(kb::text_form(m),
            "Mission { mission_id: MissionId(\"m-1\"), objective_md: \"say \\\"hi\\\"\\n\", state: Running, "
            "milestone_ids: [], mission_root: None, created_at: 2026-03-01T09:30:00Z, "
            "last_orchestrator_turn_at: None, capability_flags: MissionCapabilityFlags { coding_domain: None, "
            "auto_remediation: None }, expected_tool_calls: Some(3) }");
}

TEST(MissionLifecycle, MoveTable) {
  using S = MissionState;
  const std::vector<S> all = {S::AwaitingInput,    S::Initializing, S::Running,  S::Paused,
                              S::OrchestratorTurn, S::Completed,    S::Cancelled};
  const std::vector<std::tuple<S, std::vector<S>>> accepted = {
      {S::AwaitingInput, {S::Initializing, S::Cancelled}},
      {S::Initializing, {S::Running, S::Cancelled}},
      {S::Running, {S::Paused, S::OrchestratorTurn, S::Completed, S::Cancelled}},
      {S::Paused, {S::Running, S::OrchestratorTurn, S::Cancelled}},
      {S::OrchestratorTurn, {S::Running, S::Completed, S::Cancelled}},
      {S::Completed, {}},
      {S::Cancelled, {}},
  };
  for (const auto& [from, tos] : accepted) {
    for (S to : all) {
      bool expect = from == to || std::find(tos.begin(), tos.end(), to) != tos.end();
      auto r = check_mission_transition(from, to);
      EXPECT_EQ(r.has_value(), expect) << mission_state_name(from) << " -> " << mission_state_name(to);
      if (!r) {
        std::string want = mission_state_is_terminal(from)
                               ? "terminal state " + mission_state_name(from) + " cannot transition"
                               : "invalid transition " + mission_state_name(from) + " -> " + mission_state_name(to);
        EXPECT_EQ(r.error(), want);
      }
    }
  }
  EXPECT_EQ(mission_state_name(S::OrchestratorTurn), "OrchestratorTurn");
  EXPECT_TRUE(mission_state_is_active(S::Paused));
  EXPECT_FALSE(mission_state_is_active(S::Cancelled));
}

TEST(MissionJson, DateTimesReadLenientlyAndWriteInUtc) {
  auto m = kb::from_json<Mission>(
      R"({"mission_id":"a","objective_md":"x","state":"running","created_at":"2026-03-01 10:30:00.25+0100",)"
      R"("last_orchestrator_turn_at":"2026-03-01t09:30:00UTC"})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->created_at.to_rfc3339(), "2026-03-01T09:30:00.250Z");
  EXPECT_NE(kb::to_json(*m).find(R"("last_orchestrator_turn_at":"2026-03-01T09:30:00Z")"), std::string::npos);
}

}  // namespace
}  // namespace plix::contracts
