#include "tessik/provider_api/infer_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace tessik::provider_api {
namespace {

InferRequest request_with_tools(std::vector<std::string> names) {
  InferRequest r;
  r.request_id = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
  r.messages = {{"user", "hi"}};
  for (auto& n : names) r.constraints.tool_contracts.push_back({std::move(n), Json{{"type", "object"}}});
  return r;
}

TEST(SessionCreateBody, ToolContractsMoveIntoTheRegistry) {
  auto none = std::get<SessionBundleBody>(infer_session_create_body_from_infer_request(request_with_tools({})));
  EXPECT_FALSE(none.static_bundle.tool_registry);
  const std::string text = write_create_body(none);
  EXPECT_EQ(text.find("tool_registry"), std::string::npos);
  EXPECT_EQ(text.find("tool_surface"), std::string::npos);
  EXPECT_EQ(text.find("tool_patch_profiles"), std::string::npos);
  EXPECT_NE(text.find(R"("tool_contracts":[])"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("messages":[{"role":"user","content":"hi"}],)"
                             R"("request_id":"00000000-0000-4000-8000-000000000001"})"))
      << text;

  auto three =
      std::get<SessionBundleBody>(infer_session_create_body_from_infer_request(request_with_tools({"c", "a", "b"})));
  ASSERT_TRUE(three.static_bundle.tool_registry);
  std::vector<std::string> names;
  for (const auto& c : *three.static_bundle.tool_registry) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(three.static_bundle.constraints.tool_contracts.empty());
  // The registry stands between the constraints and the policy.
  const std::string t3 = write_create_body(three);
  EXPECT_LT(t3.find("\"constraints\""), t3.find("\"tool_registry\""));
  EXPECT_LT(t3.find("\"tool_registry\""), t3.find("\"policy\":{\"allow_tools\""));

  // The full form is the request as it is written.
  InferSessionCreateBody full = request_with_tools({"x"});
  EXPECT_EQ(write_create_body(full), write_infer_request(std::get<InferRequest>(full)));
}

TEST(StaticFingerprint, CanonicalTextHasThirteenSortedMembers) {
  const std::string text = static_fingerprint_text(request_with_tools({}));
  EXPECT_EQ(
      text,
      R"({"agent_snapshot":null,"backend_preference":[],)"
      R"("constraints":{"grammar":null,"json_schema":null,"tool_contracts":[]},"graph_context":null,)"
      R"("model":{"hint":null,"policy":null},"planner_context_hints":null,)"
      R"("policy":{"allow_tools":[],"deny_tools":[],"max_repair_attempts":null},"repair_context":null,)"
      R"("session":null,"sticky_workflow":null,"tenant_id":null,"tool_patch_profiles":null,"tool_surface":null})");
}

TEST(StaticFingerprint, ChangesWithTheStaticPartOnly) {
  const InferRequest base_request = request_with_tools({"file_read"});
  const std::string fp = infer_request_static_fingerprint(base_request);
  ASSERT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  InferRequest other_turn = base_request;
  other_turn.request_id = base::Uuid::v4();
  other_turn.messages.push_back({"assistant", "hello"});
  other_turn.mid_workflow = MidWorkflowContext{{{"t", "f", "d"}}};
  EXPECT_EQ(infer_request_static_fingerprint(other_turn), fp);

  InferRequest sticky = base_request;
  sticky.sticky_workflow = WorkflowStickyState{};
  EXPECT_NE(infer_request_static_fingerprint(sticky), fp);

  InferRequest p1 = base_request, p2 = base_request;
  p1.tool_patch_profiles = ToolPatchProfiles{};
  (*p1.tool_patch_profiles)["b"] = {"x"};
  (*p1.tool_patch_profiles)["a"] = {"y"};
  p2.tool_patch_profiles = ToolPatchProfiles{};
  (*p2.tool_patch_profiles)["a"] = {"y"};
  (*p2.tool_patch_profiles)["b"] = {"x"};
  EXPECT_EQ(infer_request_static_fingerprint(p1), infer_request_static_fingerprint(p2));
  EXPECT_NE(infer_request_static_fingerprint(p1), fp);

  // Pinned values: the hash, its key and the canonical text may never drift, since stored
  // control planes compare against them.
  EXPECT_EQ(fp, infer_request_static_fingerprint(request_with_tools({"file_read"})));
  EXPECT_EQ(infer_request_static_fingerprint(request_with_tools({})), "1dc995b94cba9c3a");
  EXPECT_EQ(fp, "fdf4988e4f8507ea");

  // Sixteen digits also when the hash has leading zero nibbles.
  std::set<std::size_t> sizes;
  for (int i = 0; i < 300; ++i) {
    InferRequest r = base_request;
    r.tenant_id = std::to_string(i);
    sizes.insert(infer_request_static_fingerprint(r).size());
  }
  EXPECT_EQ(sizes, std::set<std::size_t>{16});
}

// The canonical text of the static members built the plain way: each member's value form in a
// sorted JSON object.
std::string canonical_of_value_forms(const InferRequest& r) {
  auto opt = [](const auto& m) { return m ? value_form(*m) : Json(nullptr); };
  Json c = Json::object();
  c["tenant_id"] = opt(r.tenant_id);
  c["session"] = opt(r.session);
  c["model"] = value_form(r.model);
  c["graph_context"] = opt(r.graph_context);
  c["constraints"] = value_form(r.constraints);
  c["policy"] = value_form(r.policy);
  c["backend_preference"] = value_form(r.backend_preference);
  c["agent_snapshot"] = r.agent_snapshot.value_or(nullptr);
  c["repair_context"] = r.repair_context.value_or(nullptr);
  c["planner_context_hints"] = opt(r.planner_context_hints);
  c["tool_surface"] = r.tool_surface.value_or(nullptr);
  c["tool_patch_profiles"] = opt(r.tool_patch_profiles);
  c["sticky_workflow"] = opt(r.sticky_workflow);
  return canonical_json_text(c);
}

TEST(StaticFingerprint, TheDirectTextEqualsTheCanonicalFormOfEveryMember) {
  InferRequest r = request_with_tools({"file_read", "tab\there", "quote\"d"});
  r.tenant_id = "ténant\n\x01";
  r.session = SessionRef{"agent", std::nullopt};
  r.model = {"balanced", "plixlang"};
  r.graph_context = GraphContext{{"e"}, {}, {"p"}};
  r.constraints.grammar = "root ::= x";
  r.constraints.json_schema = Json{{"type", "object"}, {"b", 1.5}, {"a", {1, "two", nullptr}}};
  r.constraints.tool_contracts.push_back({"no_schema", std::nullopt});
  r.policy = {{"a"}, {"b"}, 3, true};
  r.backend_preference = {BackendKind::Vllm};
  r.agent_snapshot = Json{{"nodes", {{{"z", 1}, {"a", "\xff bad utf-8"}}}}};
  r.repair_context = Json{{"attempt", 2}};
  r.planner_context_hints = PlannerContextHints{};
  r.tool_surface = Json::array({"x"});
  r.tool_patch_profiles = ToolPatchProfiles{{"b", {"2", "1"}}, {"a", {}}, {"B", {"\\"}}};
  r.sticky_workflow = WorkflowStickyState{true, {"file_read"}, "why", 5, false};
  EXPECT_EQ(static_fingerprint_text(r), canonical_of_value_forms(r));
  const InferRequest empty = request_with_tools({});
  EXPECT_EQ(static_fingerprint_text(empty), canonical_of_value_forms(empty));
}

TEST(StaticFingerprint, NumbersInTheirShortestForm) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(2.0), "2.0"},
      {Json(0.1), "0.1"},
      {Json(1e16), "1e16"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(1e-5), "0.00001"},
      {Json(1.2345e-6), "1.2345e-6"},
      {Json(1e15), "1000000000000000.0"},
      {Json(123456.789), "123456.789"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
      {Json(-2.5e300), "-2.5e300"},
      {Json(static_cast<double>(3.25f)), "3.25"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(std::int64_t{-7}), "-7"},
      {Json("a/\x7f\x01"), "\"a/\x7f\\u0001\""},
      {Json("q\"b\\\b\f\n\r\t\x1f é"), R"("q\"b\\\b\f\n\r\t\u001f é")"},
      {Json::parse(R"({"b":[1,{"d":1,"c":2}],"a":true})"), R"({"a":true,"b":[1,{"c":2,"d":1}]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical_json_text(value), text) << value.dump();
}

TEST(ToolPatchAllowlist, RulesInOrder) {
  InferRequest r = request_with_tools({"web_search", "file_read", "Custom", "file_read"});
  r.tool_patch_profiles = ToolPatchProfiles{{"research", {"web_search", "file_read"}}, {"bad", {"nope"}}};
  using K = ToolPatchError::Kind;
  using Names = std::vector<std::string>;
  struct Case {
    ToolPatch patch;
    std::expected<Names, ToolPatchError> want;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, ToolPatchMode::Freestyle, "research", Names{}}, Names{}},
      {{std::nullopt, ToolPatchMode::Deterministic, std::nullopt, Names{"Custom", "Custom"}},
       Names{"Custom", "Custom"}},
      {{std::nullopt, ToolPatchMode::Freestyle, std::nullopt, Names{"custom"}},
       std::unexpected(ToolPatchError{K::UnknownTool, "custom"})},
      {{std::nullopt, ToolPatchMode::Deterministic, "research", std::nullopt}, Names{"web_search", "file_read"}},
      {{std::nullopt, ToolPatchMode::Freestyle, "missing", std::nullopt},
       std::unexpected(ToolPatchError{K::UnknownProfile, "missing"})},
      {{std::nullopt, ToolPatchMode::Freestyle, "bad", std::nullopt},
       std::unexpected(ToolPatchError{K::UnknownTool, "nope"})},
      {{std::nullopt, ToolPatchMode::Deterministic, std::nullopt, std::nullopt}, Names{"web_search", "file_read"}},
      {{std::nullopt, ToolPatchMode::Heuristic, std::nullopt, std::nullopt},
       Names{"web_search", "file_read", "Custom"}},
      {{std::nullopt, ToolPatchMode::Freestyle, std::nullopt, std::nullopt},
       Names{"web_search", "file_read", "Custom"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(resolve_tool_patch_allowlist(r, cases[i].patch), cases[i].want) << i;

  InferRequest no_profiles = request_with_tools({"Custom"});
  EXPECT_EQ(
      resolve_tool_patch_allowlist(no_profiles, {std::nullopt, ToolPatchMode::Freestyle, "research", std::nullopt}),
      std::unexpected(ToolPatchError{K::UnknownProfile, "research"}));
  EXPECT_EQ(resolve_tool_patch_allowlist(no_profiles,
                                         {std::nullopt, ToolPatchMode::Deterministic, std::nullopt, std::nullopt}),
            Names{});
}

TEST(SessionRecords, WireForms) {
  auto ok = read_session_create_response(
      R"({"session_id":"6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab","bundle_version":2,"expires_at":"x","bundle_content_hash":"h","more":1})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->bundle_version, 2u);
  EXPECT_FALSE(ok->snapshot_content_hash || ok->infer_protocol_version);
  auto no_expiry = read_session_create_response(
      R"({"session_id":"6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab","bundle_version":2,"bundle_content_hash":"h"})");
  ASSERT_FALSE(no_expiry);
  EXPECT_NE(no_expiry.error().to_string().find("expires_at"), std::string::npos);
  EXPECT_FALSE(read_session_create_response(
      R"({"session_id":"x","bundle_version":2,"expires_at":"x","bundle_content_hash":"h"})"));
  EXPECT_FALSE(read_session_create_response(
      R"({"session_id":"6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab","bundle_version":-2,"expires_at":"x","bundle_content_hash":"h"})"));

  InferSessionTurnRequest turn;
  turn.messages = {{"user", "u"}};
  turn.tool_patch = ToolPatch{std::nullopt, ToolPatchMode::Heuristic, std::nullopt, std::vector<std::string>{"a"}};
  EXPECT_EQ(base::to_json(turn),
            R"({"tenant_id":null,"messages":[{"role":"user","content":"u"}],"request_id":null,)"
            R"("conversation_tail_hash":null,"expected_bundle_version":null,"bundle_content_hash":null,)"
            R"("tool_patch":{"mode":"heuristic","allowed_tools":["a"]}})");

  InferSessionPatchRequest patch;
  patch.previous_bundle_version = 4;
  patch.clear_sticky_workflow = true;
  EXPECT_EQ(base::to_json(patch),
            R"({"previous_bundle_version":4,"constraints":null,"tool_contracts":null,"policy":null,"model":null,)"
            R"("graph_context":null,"agent_snapshot":null,"repair_context":null,"planner_context_hints":null,)"
            R"("tool_surface":null,"tenant_id":null,"clear_graph_context":false,"clear_agent_snapshot":false,)"
            R"("clear_repair_context":false,"clear_planner_context_hints":false,"clear_tool_surface":false,)"
            R"("clear_tool_patch_profiles":false,"clear_sticky_workflow":true})");

  EXPECT_EQ(base::to_json(MidWorkflowContext{{{"t", "f", std::nullopt}}}),
            R"({"failure_events":[{"tool":"t","fingerprint":"f","last_detail":null}]})");
  auto mid = base::from_json<MidWorkflowContext>("{}");
  ASSERT_TRUE(mid);
  EXPECT_TRUE(mid->failure_events.empty());
}

}  // namespace
}  // namespace tessik::provider_api
