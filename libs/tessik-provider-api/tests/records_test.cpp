#include "tessik/provider_api/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessik::provider_api {
namespace {

const std::string kId = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";

std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// A valid answer with one member replaced (or added) by raw JSON text.
std::string answer_with(const std::string& key, const std::string& raw) {
  Json base = Json::parse(R"({"request_id":")" + kId + R"(","provider_trace_id":")" + kId +
                          R"(","backend":{"kind":"vllm","model":"m","latency_ms":5},"output":{},)"
                          R"("validation":{"schema_ok":true,"tool_calls_ok":true,"repair_attempts":0}})");
  std::string text = base.dump();
  if (key.empty()) return text;
  Json j = base;
  j.erase(key);
  text = j.dump();
  if (raw.empty()) return text;  // the member left out
  text.pop_back();
  return text + ",\"" + key + "\":" + raw + "}";
}

TEST(InferRequestWrite, EmptyRequestHasTwelveMembersInOrder) {
  InferRequest r;
  r.request_id = *base::Uuid::parse(kId);
  EXPECT_EQ(write_infer_request(r),
            R"({"request_id":")" + kId +
                R"(","tenant_id":null,"session":null,"model":{"policy":null,"hint":null},"messages":[],)"
                R"("graph_context":null,"constraints":{"json_schema":null,"grammar":null,"tool_contracts":[]},)"
                R"("policy":{"allow_tools":[],"deny_tools":[],"max_repair_attempts":null},"backend_preference":[],)"
                R"("agent_snapshot":null,"repair_context":null,"planner_context_hints":null})");
}

TEST(InferRequestWrite, EscapesOnlyWhatTheFormFixes) {
  InferRequest r;
  r.request_id = *base::Uuid::parse(kId);
  r.messages.push_back({"user", std::string("a\"b\\c\b\t\n\f\r\x01\x1f/\x7f") + "é"});
  const std::string text = write_infer_request(r);
  EXPECT_NE(text.find(R"("content":"a\"b\\c\b\t\n\f\r\u0001\u001f/)"
                      "\x7f"
                      "é\"}"),
            std::string::npos)
      << text;
}

TEST(InferRequestWrite, FullRequestRoundTrips) {
  InferRequest r;
  r.tenant_id = "t1";
  r.session = SessionRef{"agent", std::nullopt};
  r.model = {"cheap", "small"};
  r.messages = {{"system", "s"}, {"user", "u"}};
  r.graph_context = GraphContext{{"e"}, {}, {"p1", "p2"}};
  r.constraints.json_schema = Json{{"type", "object"}, {"b", 1}, {"a", 2.5}};
  r.constraints.grammar = "root ::= x";
  r.constraints.tool_contracts = {{"file_read", Json{{"type", "object"}}}, {"shell_exec", std::nullopt}};
  r.policy = {{"file_read"}, {"shell_exec"}, 3, true};
  r.backend_preference = {BackendKind::NvidiaNim, BackendKind::OpenAi};
  r.agent_snapshot = Json{{"nodes", Json::array()}};
  r.planner_context_hints = PlannerContextHints{true, "fresh", std::nullopt, false};
  r.tool_surface = Json::array({"x"});
  r.tool_patch_profiles = ToolPatchProfiles{{"z", {"a"}}, {"b", {}}};
  r.mid_workflow = MidWorkflowContext{{{"shell_exec", "exit-1", std::nullopt}}};
  r.sticky_workflow = WorkflowStickyState{true, {"file_read"}, "r", 17, true};
  const std::string text = write_infer_request(r);
  auto back = read_infer_request(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(write_infer_request(*back), text);
  // Generic values are written with their members in key order.
  EXPECT_NE(text.find(R"("json_schema":{"a":2.5,"b":1,"type":"object"})"), std::string::npos);
  EXPECT_NE(text.find(R"("tool_patch_profiles":{"b":[],"z":["a"]})"), std::string::npos);

  // A tool surface holding null is written as null and reads back as no value.
  r.tool_surface = Json(nullptr);
  auto again = read_infer_request(write_infer_request(r));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->tool_surface.has_value());
}

TEST(InferRequestRead, CasesOfTheReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  const std::string msgs = R"("messages":[])";
  const std::vector<Case> cases = {
      {"{" + msgs + "}", true, ""},
      {"{}", false, "missing field `messages`"},
      {"{" + msgs + R"(,"policy":{"deny_tools":null}})", false, "deny_tools"},
      {"{" + msgs + R"(,"policy":{}})", true, ""},
      {"{" + msgs + R"(,"model":null})", false, "model"},
      {"{" + msgs + R"(,"backend_preference":null})", false, "backend_preference"},
      {"{" + msgs + "," + msgs + "}", false, "duplicate field `messages`"},
      {"{" + msgs + R"(,"unknown":{"deep":[1,2]}})", true, ""},
      {"{" + msgs + "} x", false, ""},
      {"{" + msgs + R"(,"request_id":"{6F1C2D3E-4B5A-4C6D-8E7F-0123456789AB}"})", true, ""},
      {"{" + msgs + R"(,"request_id":"urn:uuid:6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab"})", true, ""},
      {"{" + msgs + R"(,"request_id":"6f1c2d3e4b5a4c6d8e7f0123456789ab"})", true, ""},
      {"{" + msgs + R"(,"request_id":"6f1c2d3e"})", false, "request_id"},
      {"{" + msgs + R"(,"policy":{"max_repair_attempts":12.0}})", false, "max_repair_attempts"},
      {"{" + msgs + R"(,"policy":{"max_repair_attempts":-1}})", false, "max_repair_attempts"},
      {"{" + msgs + R"(,"policy":{"suppress_tools_for_turn":null}})", true, ""},
      {"{" + msgs + R"(,"backend_preference":["vllm",{"open_ai":null}]})", true, ""},
      {"{" + msgs + R"(,"backend_preference":["VLLM"]})", false, "unknown variant `VLLM`"},
      {"{" + msgs +
           R"(,"planner_context_hints":{"impact_considered_prior_to_run":true,)"
           R"("impact_considered_before_execute":true}})",
       false, "duplicate field"},
      {"{" + msgs + R"(,"mid_workflow":{"failure_events":[{"tool":"t"}]}})", false, "missing field `fingerprint`"},
      // The array form, a trailing member missing.
      {"{" + msgs + R"(,"session":["a"]})", true, ""},
      // 128 levels in all (the request's own object, the member's array and 126 more) read; 129 do not.
      {"{" + msgs + R"(,"tool_surface":)" + nested_arrays(127) + "}", true, ""},
      {"{" + msgs + R"(,"tool_surface":)" + nested_arrays(128) + "}", false, "recursion limit"},
  };
  for (const auto& c : cases) {
    auto r = read_infer_request(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 200);
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(InferRequestRead, AbsentMembersTakeTheirDefaults) {
  auto a = read_infer_request(R"({"messages":[]})");
  auto b = read_infer_request(R"({"messages":[]})");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);  // a fresh version-4 id each time
  EXPECT_EQ(a->request_id.to_string()[14], '4');
  EXPECT_EQ(a->policy, Policy{});
  EXPECT_FALSE(a->session || a->tool_patch_profiles || a->sticky_workflow);

  auto hints =
      read_infer_request(R"({"messages":[],"planner_context_hints":{"impact_considered_before_execute":true}})");
  ASSERT_TRUE(hints);
  ASSERT_TRUE(hints->planner_context_hints);
  EXPECT_EQ(hints->planner_context_hints->impact_considered_prior_to_run, true);
  EXPECT_EQ(base::to_json(*hints->planner_context_hints), R"({"impact_considered_prior_to_run":true})");
  EXPECT_EQ(base::to_json(PlannerContextHints{}), "{}");

  auto sticky = read_infer_request(R"({"messages":[],"sticky_workflow":{}})");
  ASSERT_TRUE(sticky && sticky->sticky_workflow);
  EXPECT_EQ(base::to_json(*sticky->sticky_workflow),
            R"({"enabled":false,"tool_names":[],"clear_on_plain_chat":false})");
}

TEST(InferRequestValueForm, MembersInKeyOrderWithTheSameOmissions) {
  Policy p;
  EXPECT_EQ(value_form(p).dump(), R"({"allow_tools":[],"deny_tools":[],"max_repair_attempts":null})");
  EXPECT_EQ(value_form(BackendKind::OpenRouter).dump(), R"("open_router")");
  EXPECT_EQ(value_form(WorkflowStickyState{}).dump(),
            R"({"clear_on_plain_chat":false,"enabled":false,"tool_names":[]})");
}

TEST(InferResponseRead, CasesOfTheReadingRules) {
  struct Case {
    std::string key, raw;  // raw "" with a key: the member left out
    bool ok;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"", "", true, ""},
      {"output", "", false, "missing field `output`"},
      {"usage", "null", false, "usage"},
      {"decision_log", "null", false, "decision_log"},
      {"usage", R"({"input_tokens":1})", false, "missing field `output_tokens`"},
      {"usage", R"({"input_tokens":-1,"output_tokens":0})", false, "input_tokens"},
      {"usage", R"({"input_tokens":1.5,"output_tokens":0})", false, "input_tokens"},
      {"usage", R"({"input_tokens":12.0,"output_tokens":0})", false, "input_tokens"},
      {"output", R"({"tool_calls":[{"name":"t","args":null}]})", true, ""},
      {"output", R"({"tool_calls":[{"name":"t"}]})", false, "missing field `args`"},
      {"output", R"({"text":"x","extra":{"a":1},"tool_calls":[{"name":"t","args":{},"id":7}]})", true, ""},
      {"backend", R"({"kind":"Open_AI","model":"m","latency_ms":1})", false, "unknown variant `Open_AI`"},
      {"backend", R"({"kind":"open-ai","model":"m","latency_ms":1})", false, "open-ai"},
      {"backend", R"({"kind":{"open_ai":null},"model":"m","latency_ms":1})", true, ""},
      {"backend", R"({"kind":"open_ai","model":"m","latency_ms":-1})", false, "latency_ms"},
      {"validation", R"({"schema_ok":true,"tool_calls_ok":true,"repair_attempts":4294967296})", false,
       "repair_attempts"},
      {"validation",
       R"({"schema_ok":true,"tool_calls_ok":true,"repair_attempts":1,)"
       R"("violation_details":[{"code":"c","message":"m","extra":1}]})",
       true, ""},
      {"validation",
       R"({"schema_ok":true,"tool_calls_ok":true,"repair_attempts":1,)"
       R"("violation_details":[{"code":"c"}]})",
       false, "missing field `message`"},
      {"provider_trace_id", R"("not-a-uuid")", false, "provider_trace_id"},
  };
  for (const auto& c : cases) {
    const std::string text = answer_with(c.key, c.raw);
    auto r = read_infer_response(std::string_view(text));
    EXPECT_EQ(r.has_value(), c.ok) << text;
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    }
    // The parsed-value reader follows the same rules.
    auto from_value = read_infer_response(Json::parse(text));
    EXPECT_EQ(from_value.has_value(), c.ok) << text;
  }
}

TEST(InferResponseRead, DefaultsAndValues) {
  auto r = read_infer_response(
      std::string_view(answer_with("usage", R"({"input_tokens":3,"output_tokens":4,"cost_usd":3})")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->usage.cost_usd, 3.0);
  EXPECT_EQ(r->output.text, "");
  EXPECT_TRUE(r->output.tool_calls.empty());
  EXPECT_FALSE(r->output.structured);
  EXPECT_EQ(r->backend.kind, BackendKind::Vllm);

  auto no_usage = read_infer_response(std::string_view(answer_with("", "")));
  ASSERT_TRUE(no_usage);
  EXPECT_EQ(no_usage->usage, TokenUsage{});
  EXPECT_TRUE(no_usage->decision_log.empty());

  auto bad =
      read_infer_response(std::string_view(answer_with("backend", R"({"kind":"gpt","model":"m","latency_ms":1})")));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("`llama_cpp`, `vllm`, `open_router`, `anthropic`, `open_ai`, `nvidia_nim`"),
            std::string::npos)
      << bad.error().to_string();

  Json deep = Json::parse(answer_with("", ""));
  Json v = 1;
  for (int i = 0; i < 130; ++i) v = Json::array({v});
  deep["output"]["structured"] = v;
  EXPECT_FALSE(read_infer_response(deep));
}

}  // namespace
}  // namespace tessik::provider_api
