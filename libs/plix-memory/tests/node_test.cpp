#include "plix/memory/node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/values.hpp"

namespace plix::memory {
namespace {

namespace kb = kestovan::base;

const char* const kId = "6f1c1f5e-2b1a-4c3d-9e8f-0a1b2c3d4e5f";
const char* const kTurn = "11111111-2222-4333-8444-555555555555";

std::string node_with_type(const std::string& node_type) {
  return std::string(R"({"id":")") + kId + R"(","node_type":)" + node_type + "}";
}

TEST(NodeJson, MinimalEpisodeTakesDefaultsAndWritesItsFixedMembers) {
  for (std::string type_first : {"true", "false"}) {
    std::string body = std::string(R"("turn_id":")") + kTurn + R"(","timestamp":1700000000)";
    std::string nt = type_first == "true" ? R"({"type":"episode",)" + body + "}" : "{" + body + R"(,"type":"episode"})";
    auto n = node_from_json(node_with_type(nt));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->memory_category, MemoryCategory::Episodic);
    EXPECT_EQ(n->importance_score, 0.5F);
    EXPECT_EQ(n->agent_id, "");
    EXPECT_FALSE(n->project_id);
    EXPECT_TRUE(n->edges.empty());
    auto text = node_to_json(*n);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(R"({"id":")") + kId +
                         R"(","memory_category":"episodic","importance_score":0.5,"agent_id":"",)"
                         R"("node_type":{"type":"episode","turn_id":")" +
                         kTurn +
                         R"(","timestamp":1700000000,"tool_calls":[],"delegation_to":null,"turn_index":0,)"
                         R"("user_message_tokens":0,"assistant_response_tokens":0,"tools_invoked":[],)"
                         R"("persona_signals_emitted":[],"sentiment":null,"flagged":false,"conversation_id":"",)"
                         R"("follows_episode_id":null},"edges":[]})");
    auto again = node_from_json(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *n);
    EXPECT_EQ(node_to_json(*again), text);
  }
}

TEST(NodeJson, EnvelopeReadingRules) {
  std::string episode = std::string(R"({"type":"episode","turn_id":")") + kTurn + R"(","timestamp":1})";
  auto read = [&](const std::string& extra) {
    return node_from_json(std::string(R"({"id":")") + kId + R"(","node_type":)" + episode + extra + "}");
  };
  auto sem = read(R"(,"memory_category":"semantic","project_id":"  alpha  ","importance_score":null)");
  ASSERT_TRUE(sem) << sem.error().to_string();
  EXPECT_EQ(sem->memory_category, MemoryCategory::Semantic);
  EXPECT_EQ(sem->project_id, "alpha");
  EXPECT_EQ(sem->importance_score, 0.5F);

  for (std::string blank : {R"("   ")", R"("")", "\"\u3000\""}) {
    auto n = read(R"(,"project_id":)" + blank);
    ASSERT_TRUE(n) << blank;
    EXPECT_FALSE(n->project_id) << blank;
    EXPECT_EQ(node_to_json(*n)->find("project_id"), std::string::npos);
  }
  auto plugin_null = read(R"(,"plugin_data":null)");
  ASSERT_TRUE(plugin_null);
  EXPECT_FALSE(plugin_null->plugin_data);

  auto upper = node_from_json(R"({"id":"{6F1C1F5E-2B1A-4C3D-9E8F-0A1B2C3D4E5F}","node_type":)" + episode + "}");
  ASSERT_TRUE(upper) << upper.error().to_string();
  EXPECT_EQ(upper->id.to_string(), kId);

  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"node_type":)" + episode + "}", "missing field `id`"},
      {std::string(R"({"id":")") + kId + R"("})", "missing field `node_type`"},
      {std::string(R"({"id":")") + kId + R"(","id":")" + kId + R"(","node_type":)" + episode + "}",
       "duplicate field `id`"},
      {node_with_type(episode).insert(1, R"("edges":null,)"), "invalid type: null, expected a sequence"},
      {node_with_type(episode).insert(1, R"("memory_category":"Semantic",)"),
       "unknown variant `Semantic`, expected one of `persona`, `semantic`, `episodic`, `procedural`, "
       "`runtime_state`, `trajectory`, `failure`, `mission`, `feature`, `assertion`, `handoff`, `extension`"},
      {node_with_type(R"({"type":"episodic"})"), ""},
      {R"({"id":"not-a-uuid","node_type":{}})", ""},
      {node_with_type(R"({"type":"Semantic"})"), ""},
      {node_with_type(R"({"turn_id":"x"})"), "missing field `type`"},
      {node_with_type(R"("episode")"), ""},
      {node_with_type(R"({"type":"mission","other":1})"), "missing field `mission`"},
      {node_with_type(R"({"type":"extension","kind":"k","schema_version":1})"), "missing field `payload`"},
      {node_with_type(std::string(R"({"type":"episode","turn_id":")") + kTurn + R"(","timestamp":1,"turn_index":-1})"),
       ""},
      {node_with_type(R"({"type":"semantic","fact":"f","source_turn_id":")" + std::string(kTurn) +
                      R"(","confidence":1e39})"),
       ""},
  };
  for (const auto& c : cases) {
    auto r = node_from_json(c.json);
    ASSERT_FALSE(r) << c.json;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.json;
    }
  }
}

TEST(NodeJson, FlattenedKindsDropForeignMembers) {
  auto n = node_from_json(node_with_type(std::string(R"({"type":"episode","fact":"x","turn_id":")") + kTurn +
                                         R"(","timestamp":5,"vitals_trust":0.7})"));
  ASSERT_TRUE(n) << n.error().to_string();
  auto text = *node_to_json(*n);
  EXPECT_EQ(text.find("fact"), std::string::npos);
  EXPECT_NE(text.find(R"("vitals_trust":0.7)"), std::string::npos) << text;
}

TEST(NodeJson, SemanticAndProceduralDefaults) {
  auto sem = node_from_json(
      node_with_type(std::string(R"({"type":"semantic","fact":"f","source_turn_id":")") + kTurn + R"("})"));
  ASSERT_TRUE(sem) << sem.error().to_string();
  EXPECT_EQ(*node_to_json(*sem), std::string(R"({"id":")") + kId +
                                     R"(","memory_category":"semantic","importance_score":0.5,"agent_id":"",)"
                                     R"("node_type":{"type":"semantic","fact":"f","confidence":0.7,)"
                                     R"("source_turn_id":")" +
                                     kTurn +
                                     R"(","topic_cluster":null,"source_episode_id":"","contradiction_ids":[],)"
                                     R"("last_referenced_at":0,"reference_count":0,"decay_eligible":true,)"
                                     R"("tags":[],"recurrence_count":0,"_last_ref_snapshot":0},"edges":[]})");

  auto proc = node_from_json(node_with_type(R"({"type":"procedural","pattern_name":"p","compiled_graph":[0,255]})"));
  ASSERT_TRUE(proc) << proc.error().to_string();
  const auto* p = proc->node_type.get_if<ProceduralNode>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->procedure_type, ProcedureType::ToolSequence);
  EXPECT_EQ(p->success_rate, 0.5F);
  EXPECT_TRUE(p->prompt_eligible);
  std::string text = *node_to_json(*proc);
  EXPECT_NE(text.find(R"("compiled_graph":[0,255])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fitness":null)"), std::string::npos);
  EXPECT_EQ(text.find(R"("tool_sequence":)"), std::string::npos);
  EXPECT_EQ(text.find("trace_id"), std::string::npos);
  EXPECT_FALSE(node_from_json(node_with_type(R"({"type":"procedural","pattern_name":"p","compiled_graph":[256]})")));
}

TEST(NodeJson, PersonaRuntimeStateFailureAndExtension) {
  auto persona = node_from_json(node_with_type(
      R"({"type":"persona","trait_name":"calm","strength":1,"source":{"evolved":{}},"axis_scores":{"a":0.7}})"));
  ASSERT_TRUE(persona) << persona.error().to_string();
  EXPECT_EQ(persona->memory_category, MemoryCategory::Persona);
  const auto* pn = persona->node_type.get_if<PersonaNode>();
  ASSERT_NE(pn, nullptr);
  EXPECT_EQ(pn->source, PersonaSource::Evolved);
  EXPECT_EQ(persona_source_name(pn->source), "Evolved");
  std::string text = *node_to_json(*persona);
  EXPECT_NE(text.find(R"("strength":1.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("axis_scores":{"a":0.7})"), std::string::npos) << text;
  EXPECT_FALSE(
      node_from_json(node_with_type(R"({"type":"persona","trait_name":"t","strength":1,"source":"Evolved"})")));
  EXPECT_FALSE(node_from_json(node_with_type(
      R"({"type":"persona","trait_name":"t","strength":1,"evolution_log":[{"delta":1,"reason":"r","episode_id":"e"}]})")));

  auto rs = node_from_json(node_with_type(
      R"({"type":"runtime_state","runtime_state":{"agent_id":"a","last_extraction_turn":7,"last_persona_prompt":"p"}})"));
  ASSERT_TRUE(rs) << rs.error().to_string();
  EXPECT_EQ(rs->memory_category, MemoryCategory::RuntimeState);
  EXPECT_NE(node_to_json(*rs)->find(
                R"({"type":"runtime_state","runtime_state":{"agent_id":"a","turn_count":0,"last_extraction_at_turn":7,)"
                R"("persona_snapshot_json":"p","updated_at":0}})"),
            std::string::npos);
  auto dup = node_from_json(node_with_type(
      R"({"type":"runtime_state","runtime_state":{"agent_id":"a","last_extraction_turn":7,"last_extraction_at_turn":7}})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `last_extraction_at_turn`");

  auto ext = node_from_json(node_with_type(R"({"type":"extension","kind":"k","schema_version":2,"payload":null})"));
  ASSERT_TRUE(ext) << ext.error().to_string();
  EXPECT_NE(node_to_json(*ext)->find(R"({"type":"extension","kind":"k","schema_version":2,"payload":null})"),
            std::string::npos);
}

TEST(NodeJson, UpdatedAtForms) {
  struct Case {
    std::string json;
    std::int64_t seconds;
    std::string error;
  };
  std::vector<Case> cases = {
      {"1700000000", 1700000000, ""},
      {R"("1700000000")", 1700000000, ""},
      {R"("+1700000000")", 1700000000, ""},
      {R"("2023-11-14T22:13:20Z")", 1700000000, ""},
      {R"("2023-11-14t22:13:20.999z")", 1700000000, ""},
      {R"("2023-11-14 23:13:20+01:00")", 1700000000, ""},
      {R"("1969-12-31T23:59:59Z")", -1, ""},
      {R"("-5")", -5, ""},
      {R"("")", 0, "cannot parse integer from empty string"},
      {R"(" 1700000000")", 0, "invalid digit found in string"},
      {R"("-")", 0, "invalid digit found in string"},
      {R"("1.5")", 0, "invalid digit found in string"},
      {R"("2023-11-14T22:13:20")", 0, "invalid digit found in string"},
      {R"("99999999999999999999")", 0, "number too large to fit in target type"},
      {R"("-99999999999999999999")", 0, "number too small to fit in target type"},
      {"18446744073709551615", 0, "out of range integral type conversion attempted"},
      {"1.5", 0, "invalid type: floating point `1.5`, expected unix timestamp or RFC3339 string"},
      {"null", 0, "invalid type: null, expected unix timestamp or RFC3339 string"},
  };
  for (const auto& c : cases) {
    auto v = kb::parse_json(c.json);
    ASSERT_TRUE(v) << c.json;
    std::int64_t out = 0;
    auto r = deserialize_updated_at(*v, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(out, c.seconds) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
}

TEST(NodeJson, ValueFormSortsAndWidens) {
  auto n = PlixMemoryNode::new_fact("f", *kb::Uuid::parse(kTurn), 0.7F);
  auto j = kb::to_json_value(n);
  EXPECT_EQ(j.begin().key(), "agent_id");
  EXPECT_EQ(j["node_type"]["confidence"].dump(), "0.699999988079071");
  EXPECT_NE(node_to_json(n)->find(R"("confidence":0.7,)"), std::string::npos);
  auto back = node_from_json_value(j);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, n);
}

TEST(NodeJson, WriterRefusesNonFiniteRequiredFloats) {
  auto fact = PlixMemoryNode::new_fact("f", *kb::Uuid::parse(kTurn), std::numeric_limits<float>::quiet_NaN());
  auto r = node_to_json(fact);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("confidence"), std::string::npos);

  auto ep = PlixMemoryNode::new_episode(*kb::Uuid::parse(kTurn), 1, {}, std::nullopt, std::nullopt);
  ep.importance_score = std::numeric_limits<float>::quiet_NaN();
  std::get<EpisodicNode>(ep.node_type.value).vitals_trust = std::numeric_limits<float>::infinity();
  auto text = node_to_json(ep);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("importance_score":null)"), std::string::npos);
  EXPECT_NE(text->find(R"("vitals_trust":null)"), std::string::npos);
  auto back = node_from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->importance_score, 0.5F);
  EXPECT_FALSE(std::get<EpisodicNode>(back->node_type.value).vitals_trust);
}

TEST(NodeConstructors, DefaultsAndFreshIds) {
  auto turn = *kb::Uuid::parse(kTurn);
  auto a = PlixMemoryNode::new_episode(turn, 9, {"x", "y", "z"}, std::string("b"), std::nullopt);
  auto b = PlixMemoryNode::new_episode(turn, 9, {"x", "y", "z"}, std::string("b"), std::nullopt);
  EXPECT_NE(a.id, b.id);
  b.id = a.id;
  EXPECT_EQ(a, b);
  const auto& e = std::get<EpisodicNode>(a.node_type.value);
  EXPECT_EQ(e.tools_invoked, e.tool_calls);
  EXPECT_EQ(a.memory_category, MemoryCategory::Episodic);
  EXPECT_EQ(a.importance_score, 0.5F);

  EXPECT_EQ(std::get<SemanticNode>(PlixMemoryNode::new_fact("f", turn, 1.5F).node_type.value).confidence, 1.5F);

  for (auto [in, want] : std::vector<std::pair<float, float>>{
           {1.5F, 1.0F}, {-0.2F, 0.0F}, {0.4F, 0.4F}, {std::numeric_limits<float>::quiet_NaN(), 0.0F}}) {
    auto n = PlixMemoryNode::new_procedural_tools("p", {"t"}, in);
    const auto& p = std::get<ProceduralNode>(n.node_type.value);
    EXPECT_EQ(p.confidence, want);
    EXPECT_EQ(p.fitness, want);
    EXPECT_FALSE(p.prompt_eligible);
    EXPECT_EQ(p.pattern_observation_count, 1U);
  }

  auto pattern = PlixMemoryNode::new_pattern("p", {1, 2});
  std::string text = *node_to_json(pattern);
  EXPECT_NE(text.find(R"("patch_version":1)"), std::string::npos);
  EXPECT_NE(text.find(R"("prompt_eligible":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("fitness":null)"), std::string::npos);
  EXPECT_EQ(text.find("\"confidence\""), std::string::npos);

  auto persona = PlixMemoryNode::new_persona("t", 0.3F, {turn});
  EXPECT_EQ(std::get<PersonaNode>(persona.node_type.value).source, PersonaSource::UserConfigured);

  auto guard = PlixMemoryNode::new_loop_guard_failure("repeat", std::nullopt, "m", std::nullopt);
  const auto& f = std::get<FailurePayload>(guard.node_type.value).failure;
  EXPECT_EQ(f.source, "loop_guard:repeat");
  EXPECT_GT(f.recorded_at, 0);
  EXPECT_EQ(guard.memory_category, MemoryCategory::Failure);
  std::string gtext = *node_to_json(guard);
  EXPECT_NE(gtext.find(R"("tool_name":null)"), std::string::npos);
  EXPECT_EQ(gtext.find("source_namespace"), std::string::npos);
  EXPECT_EQ(std::get<FailurePayload>(
                PlixMemoryNode::new_agent_loop_precheck_failure("a:b", "t", "m", std::nullopt).node_type.value)
                .failure.source,
            "agent_loop:a:b");
  EXPECT_EQ(std::get<FailurePayload>(
                PlixMemoryNode::new_plix_runtime_graph_validation_failure("m", std::nullopt).node_type.value)
                .failure.source,
            "plix_runtime:graph_validation");
  auto tool = PlixMemoryNode::new_tool_execution_failure_with_source("t", "m", "s", "ns", "st");
  EXPECT_EQ(std::get<FailurePayload>(tool.node_type.value).failure.source, "tool_runner:error");
}

TEST(NodeJson, MissionPayloadNested) {
  contracts::Mission m;
  m.mission_id = contracts::MissionId{"m"};
  m.objective_md = "o";
  m.created_at = *kb::Timestamp::parse_rfc3339("2026-01-01T00:00:00Z");
  PlixMemoryNode n = PlixMemoryNode::new_fact("x", *kb::Uuid::parse(kTurn), 0.5F);
  n.node_type = MissionPayload{m};
  std::string text = *node_to_json(n);
  EXPECT_NE(text.find(R"("node_type":{"type":"mission","mission":{"mission_id":"m")"), std::string::npos) << text;
  auto back = node_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->node_type, n.node_type);
  EXPECT_EQ(category_of(back->node_type), MemoryCategory::Mission);
}

TEST(NodeJson, TrajectoryPayloadDefaultsAndConstructor) {
  auto n = node_from_json(node_with_type(std::string(R"({"type":"trajectory","trajectory":{"episode_id":")") + kTurn +
                                         R"(","recorded_at":3,"outcome":"failure"}})"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n->memory_category, MemoryCategory::Trajectory);
  EXPECT_NE(node_to_json(*n)->find(std::string(R"({"type":"trajectory","trajectory":{"episode_id":")") + kTurn +
                                   R"(","recorded_at":3,"session_id":"","project_id":null,"plix_source_hash":null,)"
                                   R"("outcome":"failure","steps":[],"duration_ms":0}})"),
            std::string::npos);
  const auto& t = std::get<TrajectoryPayload>(n->node_type.value).trajectory;
  auto built = PlixMemoryNode::new_trajectory(t, "a1");
  EXPECT_EQ(built.agent_id, "a1");
  EXPECT_EQ(built.memory_category, MemoryCategory::Trajectory);
  EXPECT_EQ(std::get<TrajectoryPayload>(built.node_type.value).trajectory, t);
}

TEST(NodeJson, EveryKindDerivesItsCategoryAndRoundTrips) {
  const std::string turn = kTurn;
  struct Case {
    std::string node_type;
    std::string kind;
    MemoryCategory category;
  };
  std::vector<Case> cases = {
      {R"({"type":"episode","turn_id":")" + turn + R"(","timestamp":1})", "episode", MemoryCategory::Episodic},
      {R"({"type":"semantic","fact":"f","source_turn_id":")" + turn + R"("})", "semantic", MemoryCategory::Semantic},
      {R"({"type":"procedural","pattern_name":"p"})", "procedural", MemoryCategory::Procedural},
      {R"({"type":"persona","trait_name":"t","strength":0.25})", "persona", MemoryCategory::Persona},
      {R"({"type":"runtime_state","runtime_state":{"agent_id":"a"}})", "runtime_state", MemoryCategory::RuntimeState},
      {R"({"type":"trajectory","trajectory":{"episode_id":")" + turn + R"(","recorded_at":1,"outcome":"aborted"}})",
       "trajectory", MemoryCategory::Trajectory},
      {R"({"type":"failure","failure":{"recorded_at":1,"source":"s","message":"m"}})", "failure",
       MemoryCategory::Failure},
      {R"({"type":"mission","mission":{"mission_id":"m","objective_md":"o","state":{"paused":{}},)"
       R"("created_at":"2026-01-01T00:00:00Z"}})",
       "mission", MemoryCategory::Mission},
      {R"({"type":"feature","feature":{"feature_id":"f","description":"d","status":"pending"}})", "feature",
       MemoryCategory::Feature},
      {R"({"type":"assertion","assertion":{"assertion_id":"a","description":"d","state":"passed"}})", "assertion",
       MemoryCategory::Assertion},
      {R"({"type":"handoff","handoff":{"feature_id":"f","agent_id":"a"}})", "handoff", MemoryCategory::Handoff},
      {R"({"type":"extension","kind":"k","schema_version":1,"payload":[1]})", "extension", MemoryCategory::Extension},
  };
  for (const auto& c : cases) {
    auto n = node_from_json(node_with_type(c.node_type));
    ASSERT_TRUE(n) << c.node_type << ": " << n.error().to_string();
    EXPECT_EQ(n->memory_category, c.category) << c.kind;
    EXPECT_EQ(n->node_type.kind_name(), c.kind);
    kestovan::test::expect_direct_writes_are_the_trees(*n);  // the stored text and bytes as before
    auto text = node_to_json(*n);
    ASSERT_TRUE(text) << text.error();
    auto back = node_from_json(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, *n) << *text;
    auto from_value = node_from_json_value(kb::to_json_value(*n));
    ASSERT_TRUE(from_value) << c.kind;
    EXPECT_EQ(*from_value, *n) << c.kind;
  }
}

TEST(NodeJson, HandoffPayloadNested) {
  auto n = node_from_json(node_with_type(R"({"type":"handoff","handoff":{"feature_id":"f","agent_id":"a"},"x":1})"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n->memory_category, MemoryCategory::Handoff);
  EXPECT_EQ(std::get<HandoffPayload>(n->node_type.value).handoff.agent_id, "a");
  auto bad = node_from_json(node_with_type(R"({"type":"handoff","handoff":{"feature_id":"f"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `agent_id`");
}

}  // namespace
}  // namespace plix::memory
