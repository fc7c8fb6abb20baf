#include "kestovan/types/orchestration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/values.hpp"

namespace base = kestovan::base;
namespace kt = kestovan::types;
using kt::AgentId;
using kt::OrchestrationContext;
using kt::OrchestrationPattern;
using nlohmann::json;
using P = OrchestrationPattern;

namespace {

AgentId id(const char* text) { return *AgentId::from_str(text); }

const char* kA = "00000000-0000-4000-8000-000000000001";
const char* kB = "00000000-0000-4000-8000-000000000002";
const char* kC = "00000000-0000-4000-8000-000000000003";

using kestovan::test::hex;
// A MessagePack fixstr: header byte then the text.
std::string s(std::string_view text) {
  std::string out = fmt::format("{:02x}", 0xa0 + text.size());
  for (char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

OrchestrationContext fixed_root() {
  OrchestrationContext ctx;
  ctx.orchestrator_id = id(kA);
  ctx.call_chain = {id(kA)};
  ctx.trace_id = "t";
  ctx.created_at = base::Timestamp::from_unix_seconds(0);
  return ctx;
}

TEST(OrchestrationPatternTest, JsonGoldenForms) {
  auto wf = *kt::OrchestrationWorkflowId::from_str(kC);
  const std::pair<OrchestrationPattern, std::string> cases[] = {
      {P::AdHoc{}, R"("AdHoc")"},
      {P::Workflow{wf, 2, "fetch"},
       R"({"Workflow":{"workflow_id":"00000000-0000-4000-8000-000000000003","step_index":2,"step_name":"fetch"}})"},
      {P::MapReduce{"j", kt::MapReducePhase::Reduce, std::nullopt},
       R"({"MapReduce":{"job_id":"j","phase":"Reduce","item_index":null}})"},
      {P::MapReduce{"j", kt::MapReducePhase::Map, 0}, R"({"MapReduce":{"job_id":"j","phase":"Map","item_index":0}})"},
      {P::Supervisor{id(kB), "review"},
       R"({"Supervisor":{"supervisor_id":"00000000-0000-4000-8000-000000000002","task_type":"review"}})"},
      {P::Delegation{id(kB), "code"},
       R"({"Delegation":{"delegator_id":"00000000-0000-4000-8000-000000000002","capability_required":"code"}})"},
      {P::Coordination{id(kB), "t1"},
       R"({"Coordination":{"coordinator_id":"00000000-0000-4000-8000-000000000002","task_id":"t1"}})"},
  };
  for (const auto& [pattern, text] : cases) {
    EXPECT_EQ(base::to_json(pattern), text);
    auto back = base::from_json<OrchestrationPattern>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, pattern);
  }
  // Extra keys inside a variant are skipped.
  auto extra = base::from_json<OrchestrationPattern>(R"({"Coordination":{"coordinator_id":")" + std::string(kB) +
                                                     R"(","task_id":"t","x":1}})");
  ASSERT_TRUE(extra) << extra.error().to_string();

  auto unknown = base::from_json<OrchestrationPattern>(R"("Pipeline")");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `Pipeline`, expected one of `AdHoc`, `Workflow`, `MapReduce`, `Supervisor`, "
            "`Delegation`, `Coordination`");
  auto missing = base::from_json<OrchestrationPattern>(R"({"Delegation":{"capability_required":"x"}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `delegator_id`");
}

TEST(OrchestrationContextTest, MessagePackNamedGoldenBytes) {
  const std::string id_a =
      "c410"
      "00000000000040008000000000000001";
  const std::string want = "89" + s("orchestrator_id") + id_a + s("call_chain") + "91" + id_a + s("depth") + "00" +
                           s("shared_vars") + "80" + s("pattern") + s("AdHoc") + s("remaining_budget_ms") + "c0" +
                           s("trace_id") + s("t") + s("created_at") + s("1970-01-01T00:00:00Z") + s("efficient_mode") +
                           "c0";
  auto bytes = base::to_msgpack(fixed_root());
  EXPECT_EQ(hex(bytes), want);
  auto back = base::from_msgpack<OrchestrationContext>(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, fixed_root());

  // Delegation pattern with a budget: the pattern's fields are a nested map, ids are bin 16.
  OrchestrationContext ctx = fixed_root();
  ctx.pattern = P::Delegation{id(kB), "c"};
  ctx.remaining_budget_ms = 1500;
  ctx.efficient_mode = "eco";
  ctx.shared_vars["k"] = 1.5;
  auto round = base::from_msgpack<OrchestrationContext>(base::to_msgpack(ctx));
  ASSERT_TRUE(round) << round.error().to_string();
  EXPECT_EQ(*round, ctx);
  EXPECT_NE(hex(base::to_msgpack(ctx)).find("81" + s("Delegation") + "82" + s("delegator_id") + "c410"),
            std::string::npos);
}

TEST(OrchestrationContextTest, ReadingRules) {
  json full = base::to_json_value(fixed_root());
  json no_mode = full;
  no_mode.erase("efficient_mode");
  no_mode.erase("remaining_budget_ms");
  no_mode["unknown"] = 1;
  auto ok = base::from_json_value<OrchestrationContext>(no_mode);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_FALSE(ok->efficient_mode);

  for (const char* key :
       {"orchestrator_id", "call_chain", "depth", "shared_vars", "pattern", "trace_id", "created_at"}) {
    json j = full;
    j.erase(key);
    auto r = base::from_json_value<OrchestrationContext>(j);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, fmt::format("missing field `{}`", key));
  }
}

TEST(OrchestrationContextTest, RootChildAndMerge) {
  auto root = OrchestrationContext::new_root(id(kA), P::AdHoc{}, std::nullopt);
  EXPECT_EQ(root.depth, 0u);
  EXPECT_EQ(root.call_chain, std::vector<AgentId>{id(kA)});
  EXPECT_EQ(root.orchestrator_id, id(kA));
  ASSERT_EQ(root.trace_id.size(), 36u);
  EXPECT_EQ(root.trace_id[14], '4');
  EXPECT_TRUE(root.shared_vars.empty());
  EXPECT_FALSE(root.remaining_budget_ms);

  auto child = root.child(id(kB));
  EXPECT_EQ(child.depth, 1u);
  EXPECT_EQ(child.call_chain, (std::vector<AgentId>{id(kA), id(kB)}));
  EXPECT_EQ(child.trace_id, root.trace_id);
  EXPECT_EQ(child.created_at, root.created_at);
  child.shared_vars["x"] = 1;
  EXPECT_TRUE(root.shared_vars.empty());

  auto grandchild = child.child(id(kA));
  EXPECT_EQ(grandchild.depth, 2u);
  EXPECT_EQ(grandchild.call_chain, (std::vector<AgentId>{id(kA), id(kB), id(kA)}));

  OrchestrationContext ctx = fixed_root();
  ctx.shared_vars = {{"a", 0}, {"b", 2}};
  ctx.merge_shared_vars({{"a", 1}});
  EXPECT_EQ(ctx.shared_vars, (kt::SharedVars{{"a", 1}, {"b", 2}}));
  ctx.merge_shared_vars({});
  EXPECT_EQ(ctx.shared_vars.size(), 2u);
}

TEST(OrchestrationContextTest, SystemPromptAppendix) {
  OrchestrationContext child = fixed_root().child(id(kB));
  child.pattern = P::Delegation{id(kA), "code"};
  child.remaining_budget_ms = 0;
  child.shared_vars["k"] = "v";
  EXPECT_EQ(child.system_prompt_appendix(5),
            "You are operating as part of a larger orchestration (trace_id=t).\n"
            "- Orchestrator: 00000000-0000-4000-8000-000000000001\n"
            "- Your role: Delegation for capability \"code\" from delegator 00000000-0000-4000-8000-000000000001.\n"
            "- Call depth: 1/5\n"
            "- Parent agent: 00000000-0000-4000-8000-000000000001\n"
            "- Orchestration wall-clock budget remaining (approx.): 0 ms\n"
            "- Shared variables: 1 entries (merge via orchestration tools as needed)\n");

  // A root has no parent line even with two agents in its chain; nor does a stored
  // context whose chain holds one agent.
  OrchestrationContext root = fixed_root();
  root.call_chain.push_back(id(kB));
  EXPECT_EQ(root.system_prompt_appendix(64),
            "You are operating as part of a larger orchestration (trace_id=t).\n"
            "- Orchestrator: 00000000-0000-4000-8000-000000000001\n"
            "- Your role: Ad-hoc delegation (no formal orchestration pattern).\n"
            "- Call depth: 0/64\n");
  OrchestrationContext odd = fixed_root();
  odd.depth = 3;
  EXPECT_EQ(odd.system_prompt_appendix(5).find("Parent agent"), std::string::npos);
}

TEST(OrchestrationPatternTest, DescriptionForPrompt) {
  auto wf = *kt::OrchestrationWorkflowId::from_str(kC);
  const std::pair<OrchestrationPattern, std::string> cases[] = {
      {P::Workflow{wf, 3, "summarise"},
       "Workflow step 3 (summarise); workflow id 00000000-0000-4000-8000-000000000003."},
      {P::MapReduce{"job", kt::MapReducePhase::Map, std::nullopt}, "Map-reduce job job, map phase."},
      {P::MapReduce{"job", kt::MapReducePhase::Reduce, 0}, "Map-reduce job job, reduce phase, item 0."},
      {P::Supervisor{id(kB), "review"},
       "Supervised task (review) under supervisor 00000000-0000-4000-8000-000000000002."},
      {P::Coordination{id(kB), "t9"},
       "Coordinated task \"t9\" under coordinator 00000000-0000-4000-8000-000000000002."},
  };
  for (const auto& [p, text] : cases) EXPECT_EQ(p.description_for_prompt(), text);
}

TEST(OrchestrationContextTest, FromClaimedTask) {
  const AgentId claimer = id(kB);
  auto task = [](json orchestration) {
    return json{{"id", "task-1"},         {"title", "Fix"},
                {"description", "Do it"}, {"status", "in_progress"},
                {"created_by", kC},       {"payload", {{"orchestration", std::move(orchestration)}}}};
  };

  auto ctx = kt::orchestration_context_from_claimed_task(task({{"trace_id", "tr"}, {"orchestrator_id", kA}}), claimer);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->trace_id, "tr");
  EXPECT_EQ(ctx->depth, 1u);
  EXPECT_EQ(ctx->call_chain, (std::vector<AgentId>{id(kA), claimer}));
  EXPECT_EQ(ctx->pattern, OrchestrationPattern(P::AdHoc{}));
  EXPECT_EQ(ctx->shared_vars,
            (kt::SharedVars{
                {"task_queue_task_id", "task-1"}, {"task_queue_title", "Fix"}, {"task_queue_description", "Do it"}}));

  // A malformed orchestrator falls back to created_by.
  auto fallback =
      kt::orchestration_context_from_claimed_task(task({{"trace_id", "tr"}, {"orchestrator_id", "x"}}), claimer);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->orchestrator_id, id(kC));

  // No usable orchestrator at all: a root owned by the claimer.
  json t = task({{"trace_id", "tr"}, {"orchestrator_id", "not-a-uuid"}});
  t.erase("created_by");
  t["title"] = 5;
  auto own = kt::orchestration_context_from_claimed_task(t, claimer);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->depth, 0u);
  EXPECT_EQ(own->orchestrator_id, claimer);
  EXPECT_EQ(own->trace_id, "tr");
  EXPECT_FALSE(own->shared_vars.contains("task_queue_title"));

  // The orchestrator is the claimer: a root.
  auto self = kt::orchestration_context_from_claimed_task(task({{"trace_id", "tr"}, {"orchestrator_id", kB}}), claimer);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->depth, 0u);

  EXPECT_FALSE(kt::orchestration_context_from_claimed_task(task({{"orchestrator_id", kA}}), claimer));
  EXPECT_FALSE(kt::orchestration_context_from_claimed_task(task({{"trace_id", 5}}), claimer));
  EXPECT_FALSE(kt::orchestration_context_from_claimed_task(json{{"payload", "x"}}, claimer));
  EXPECT_FALSE(kt::orchestration_context_from_claimed_task(json::array(), claimer));
}

TEST(DelegateSelectionOptionsTest, FromToolInput) {
  auto d = kt::DelegateSelectionOptions::from_tool_input(json::object());
  EXPECT_EQ(d, kt::DelegateSelectionOptions{});
  EXPECT_EQ(d.auto_spawn_threshold, 1u);
  EXPECT_TRUE(d.semantic_ranking);

  auto nested = kt::DelegateSelectionOptions::from_tool_input(json::parse(
      R"({"auto_spawn_pool":"top","delegate_options":{"auto_spawn_pool":"p","auto_spawn_threshold":3,"semantic_ranking":false}})"));
  EXPECT_EQ(nested, (kt::DelegateSelectionOptions{"p", 3, false}));

  auto top = kt::DelegateSelectionOptions::from_tool_input(
      json::parse(R"({"auto_spawn_pool":7,"auto_spawn_threshold":-2,"semantic_ranking":"no"})"));
  EXPECT_EQ(top, kt::DelegateSelectionOptions{});
  auto low_bits = kt::DelegateSelectionOptions::from_tool_input(json::parse(R"({"auto_spawn_threshold":4294967298})"));
  EXPECT_EQ(low_bits.auto_spawn_threshold, 2u);
  auto frac = kt::DelegateSelectionOptions::from_tool_input(json::parse(R"({"auto_spawn_threshold":2.5})"));
  EXPECT_EQ(frac.auto_spawn_threshold, 1u);
}

}  // namespace
