#include "infer/infer_session_delta.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestovan::runtime::infer_session_delta {
namespace {

using nlohmann::json;

tpa::InferRequest baseline() {
  tpa::InferRequest r;
  r.request_id = *base::Uuid::parse("00000000-0000-4000-8000-00000000000a");
  r.session = tpa::SessionRef{"agent", std::nullopt};
  r.messages = {{"user", "one"}, {"assistant", "two"}, {"user", "three"}};
  r.constraints.tool_contracts = {{"file_read", json{{"type", "object"}}}};
  r.backend_preference = {tpa::BackendKind::LlamaCpp, tpa::BackendKind::Vllm};
  r.graph_context = tpa::GraphContext{{"e"}, {}, {}};
  r.tool_patch_profiles = tpa::ToolPatchProfiles{{"a", {"x"}}, {"b", {"y", "z"}}};
  r.sticky_workflow = tpa::WorkflowStickyState{true, {"file_read"}, "why", std::nullopt, false};
  return r;
}

TEST(InferSessionBaseline, KeepsEverythingButTheMessages) {
  auto text = persist_baseline_json(baseline());
  ASSERT_TRUE(text.has_value());
  auto j = json::parse(*text);
  EXPECT_EQ(j["messages"], json::array());
  EXPECT_EQ(j["request_id"], "00000000-0000-4000-8000-00000000000a");
  EXPECT_TRUE(j.contains("sticky_workflow"));
  auto back = tpa::read_infer_request(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->graph_context, baseline().graph_context);
}

TEST(InferSessionPatch, EachChangeBecomesItsMemberOrFlag) {
  using Edit = std::function<void(tpa::InferRequest&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::function<void(const std::optional<tpa::InferSessionPatchRequest>&)> check;
  };
  const std::vector<Case> cases = {
      {"tenant, messages, request id and mid-workflow alone",
       [](auto& r) {
         r.tenant_id = "t2";
         r.messages.push_back({"user", "four"});
         r.request_id = base::Uuid::v4();
         r.mid_workflow = tpa::MidWorkflowContext{};
       },
       [](const auto& p) { EXPECT_FALSE(p.has_value()); }},
      {"profiles rebuilt in another order",
       [](auto& r) { r.tool_patch_profiles = {{{"b", {"y", "z"}}, {"a", {"x"}}}}; },
       [](const auto& p) { EXPECT_FALSE(p.has_value()); }},
      {"session reference, with the policy too",
       [](auto& r) {
         r.session->agent_id = "other";
         r.policy.allow_tools = {"x"};
       },
       [](const auto& p) { EXPECT_FALSE(p.has_value()); }},
      {"backends reordered", [](auto& r) { std::swap(r.backend_preference[0], r.backend_preference[1]); },
       [](const auto& p) { EXPECT_FALSE(p.has_value()); }},
      {"tool contracts only", [](auto& r) { r.constraints.tool_contracts.push_back({"file_list", std::nullopt}); },
       [](const auto& p) {
         ASSERT_TRUE(p.has_value());
         ASSERT_TRUE(p->tool_contracts.has_value());
         EXPECT_EQ(p->tool_contracts->size(), 2u);
         EXPECT_FALSE(p->constraints.has_value());
       }},
      {"grammar and tool contracts",
       [](auto& r) {
         r.constraints.grammar = "g";
         r.constraints.tool_contracts.clear();
       },
       [](const auto& p) {
         ASSERT_TRUE(p.has_value());
         ASSERT_TRUE(p->constraints.has_value());
         EXPECT_EQ(p->constraints->grammar, "g");
         EXPECT_FALSE(p->tool_contracts.has_value());
       }},
      {"graph context removed", [](auto& r) { r.graph_context.reset(); },
       [](const auto& p) {
         ASSERT_TRUE(p.has_value());
         EXPECT_TRUE(p->clear_graph_context);
         EXPECT_FALSE(p->graph_context.has_value());
         EXPECT_EQ(json::parse(base::to_json(*p))["graph_context"], nullptr);
       }},
      {"agent snapshot added", [](auto& r) { r.agent_snapshot = json{{"nodes", json::array()}}; },
       [](const auto& p) {
         ASSERT_TRUE(p.has_value());
         EXPECT_EQ(p->agent_snapshot, (json{{"nodes", json::array()}}));
         EXPECT_FALSE(p->clear_agent_snapshot);
       }},
      {"a number of another kind in the snapshot", [](auto& r) { r.repair_context = json{{"n", 1.0}}; },
       [](const auto& p) {
         ASSERT_TRUE(p.has_value());
         EXPECT_TRUE(p->repair_context.has_value());
       }},
      {"sticky workflow only", [](auto& r) { r.sticky_workflow->reason = "changed"; },
       [](const auto& p) {
         ASSERT_TRUE(p.has_value());
         EXPECT_EQ(p->sticky_workflow->reason, "changed");
         EXPECT_FALSE(p->constraints || p->tool_contracts || p->policy || p->model || p->graph_context ||
                      p->agent_snapshot || p->repair_context || p->planner_context_hints || p->tool_surface ||
                      p->tool_patch_profiles);
         EXPECT_FALSE(p->clear_graph_context || p->clear_agent_snapshot || p->clear_repair_context ||
                      p->clear_planner_context_hints || p->clear_tool_surface || p->clear_tool_patch_profiles ||
                      p->clear_sticky_workflow);
         EXPECT_EQ(p->previous_bundle_version, 7u);
         EXPECT_EQ(p->tenant_id, "tenant");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tpa::InferRequest b = baseline();
    if (std::string_view(c.name) == "a number of another kind in the snapshot") b.repair_context = json{{"n", 1}};
    tpa::InferRequest current = b;
    c.edit(current);
    c.check(try_build_infer_session_patch(7, "tenant", b, current));
  }
}

TEST(InferSessionPatch, JsonTreesCompareNumbersByKind) {
  EXPECT_FALSE(json_tree_eq(json(1), json(1.0)));
  EXPECT_TRUE(json_tree_eq(json(std::int64_t{3}), json(std::uint64_t{3})));
  EXPECT_FALSE(json_tree_eq(json(-1), json(1)));
  EXPECT_TRUE(
      json_tree_eq(json::parse(R"({"a":[1,{"b":null}],"c":"x"})"), json::parse(R"({"c":"x","a":[1,{"b":null}]})")));
  EXPECT_FALSE(json_tree_eq(json::parse("[1,2]"), json::parse("[2,1]")));
  EXPECT_FALSE(json_tree_eq(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})")));
}

}  // namespace
}  // namespace kestovan::runtime::infer_session_delta
