// The PLIX authoring gates over realistic tool calls and results of one batch.
#include "kestovan/runtime/agent_loop/plix_authoring.hpp"

#include <gtest/gtest.h>

#include "kestovan/base/crypto.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using json = nlohmann::json;
using types::ContentBlock;
using types::ToolCall;

// A batch: calls by id, and their results in order.
struct Batch {
  std::vector<ToolCall> calls;
  std::vector<ContentBlock> results;
  PlixToolCallIndex index() const {
    PlixToolCallIndex out;
    for (const auto& c : calls) out[c.id] = &c;
    return out;
  }
  Batch& add(std::string tool, json input, std::string content, bool is_error) {
    std::string id = "toolu_" + std::to_string(calls.size()) + "_abcdefghijkl";
    calls.push_back({id, tool, std::move(input)});
    results.push_back(ContentBlock::ToolResult{id, std::move(tool), std::move(content), is_error});
    return *this;
  }
};

const std::string kOk = R"({"ok": true, "diagnostics": []})";
const std::string kFail = R"({"ok": false, "errors": [{"code": "E101", "message": "unknown node 'fetch'"}]})";

TEST(PlixTarget, ReadsPathCodeAndStrictness) {
  auto t = extract_plix_target_from_tool_call(
      {"1",
       std::string(kPlixValidateTool),
       {{"path", "  flows\\daily.plix "}, {"code", "graph g {}"}, {"strict", true}}});
  EXPECT_EQ(t.path, std::optional<std::string>("flows/daily.plix"));
  EXPECT_EQ(t.code_sha256, std::optional<std::string>(base::sha256_hex("graph g {}")));
  EXPECT_EQ(t.strict, std::optional<bool>(true));
  auto loose = extract_plix_target_from_tool_call({"2", "x", {{"path", "   "}, {"strict", "true"}}});
  EXPECT_EQ(loose.path, std::optional<std::string>(""));
  EXPECT_FALSE(loose.strict);
  EXPECT_EQ(extract_plix_target_from_tool_call({"3", "x", json::array()}), PlixCallTarget{});
}

TEST(PlixNonStrictRequest, Phrases) {
  EXPECT_TRUE(user_explicitly_requested_non_strict("Validate it with STRICT=false please"));
  EXPECT_TRUE(user_explicitly_requested_non_strict("a non-strict check is fine"));
  EXPECT_FALSE(user_explicitly_requested_non_strict("validate strictly"));
  EXPECT_FALSE(user_explicitly_requested_non_strict(""));
}

TEST(PlixFailureDetection, FirstRealFailureOfTheBatch) {
  Batch b;
  b.add(std::string(kPlixValidateTool), {{"code", "x"}},
        R"({"tool_call_error": true})"
        "\n\n[LOOP GUARD] again",
        true)
      .add(std::string(kPlixRunTool), {{"path", "a.plix"}}, R"({"error": "missing required argument: code"})", true)
      .add("shell_exec", {{"command", "ls"}}, "exit 1", true)
      .add(std::string(kPlixValidateTool), {{"path", "flows/a.plix"}, {"strict", true}}, kFail, true)
      .add(std::string(kPlixCompileTool), {{"path", "flows/b.plix"}}, kFail, true);
  auto f = plix_authoring_failure_from_tool_results(b.results, b.index());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tool, kPlixValidateTool);
  EXPECT_EQ(f->tool_use_id, b.calls[3].id);
  EXPECT_EQ(f->path, std::optional<std::string>("flows/a.plix"));
  EXPECT_EQ(f->strict, std::optional<bool>(true));
  EXPECT_EQ(f->error_excerpt, kFail);
  EXPECT_EQ(f->repair_attempts, 0u);

  // Without the calls the target is unknown; the excerpt keeps 1200 characters of the raw text.
  Batch long_error;
  long_error.add(std::string(kPlixRunTool), {}, "  " + std::string(1500, 'e'), true);
  auto g = plix_authoring_failure_from_tool_results(long_error.results, {});
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->path);
  EXPECT_EQ(g->error_excerpt, "  " + std::string(1198, 'e'));
}

TEST(PlixResolution, SameToolSameTargetSameStrictness) {
  PendingPlixAuthoringFailure pending{
      std::string(kPlixValidateTool), "toolu_x", std::string("flows/a.plix"), std::nullopt, kFail, true, 0};
  struct C {
    const char* label;
    std::string tool;
    json input;
    bool non_strict;
    bool resolved;
  };
  const C cases[] = {
      {"same path, strict", std::string(kPlixValidateTool), {{"path", "flows\\a.plix"}, {"strict", true}}, false, true},
      {"non-strict retry", std::string(kPlixValidateTool), {{"path", "flows/a.plix"}, {"strict", false}}, false, false},
      {"non-strict asked for",
       std::string(kPlixValidateTool),
       {{"path", "flows/a.plix"}, {"strict", false}},
       true,
       true},
      {"strict omitted", std::string(kPlixValidateTool), {{"path", "flows/a.plix"}}, false, false},
      {"other path", std::string(kPlixValidateTool), {{"path", "flows/b.plix"}, {"strict", true}}, false, false},
      {"compile never resolves validate",
       std::string(kPlixCompileTool),
       {{"path", "flows/a.plix"}, {"strict", true}},
       false,
       false},
  };
  for (const auto& c : cases) {
    Batch b;
    b.add(c.tool, c.input, kOk, false);
    EXPECT_EQ(plix_authoring_success_in_tool_results(b.results, pending, b.index(), c.non_strict), c.resolved)
        << c.label;
  }
  // A failure without identity is resolved by any success of its tool, even without the calls.
  PendingPlixAuthoringFailure anonymous{
      std::string(kPlixRunTool), "toolu_y", std::nullopt, std::nullopt, kFail, std::nullopt, 0};
  Batch run;
  run.add(std::string(kPlixRunTool), {{"code", "other"}}, kOk, false);
  EXPECT_TRUE(plix_authoring_success_in_tool_results(run.results, anonymous, {}, false));
  // "ok" must be the boolean true.
  Batch not_ok;
  not_ok.add(std::string(kPlixRunTool), {}, R"({"ok": "true"})", false);
  EXPECT_FALSE(plix_authoring_success_in_tool_results(not_ok.results, anonymous, {}, false));
  EXPECT_TRUE(plix_authoring_success_in_tool_results(run.results, std::nullopt, {}, false));
}

TEST(PlixGateAndProof, StrictValidateOpensTheRunGate) {
  const std::string source = "graph daily { step fetch }";
  LastStrictValidateGate gate;
  Batch b;
  b.add(std::string(kPlixValidateTool), {{"code", source}, {"strict", true}}, kOk, false)
      .add(std::string(kPlixValidateTool), {{"path", "flows/a.plix"}}, kOk, false);  // no "strict": no gate
  update_last_strict_validate_gate(gate, b.results, b.index());
  EXPECT_FALSE(gate.path);
  EXPECT_EQ(gate.code_sha256, std::optional<std::string>(base::sha256_hex(source)));
  auto proof = plix_proof_from_tool_results(b.results, b.index());
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->tool_use_id, b.calls[1].id);  // the latest success
  EXPECT_EQ(proof->category, PlixProofCategory::StrictValidRealFile);

  ToolCall same_source{"r1", std::string(kPlixRunTool), {{"path", "elsewhere.plix"}, {"code", source}}};
  ToolCall that_path{"r2", std::string(kPlixRunTool), {{"path", "flows/a.plix"}}};
  ToolCall no_target{"r3", std::string(kPlixRunTool), {{"adapters", json::object()}}};
  EXPECT_FALSE(plix_run_requires_strict_validate_first(same_source, &gate, false));
  auto blocked = plix_run_requires_strict_validate_first(that_path, &gate, false);
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->starts_with("Blocked: `mcp_plix_plix_run` requires a successful strict validate of the same"));
  EXPECT_FALSE(plix_run_requires_strict_validate_first(no_target, nullptr, false));
  EXPECT_FALSE(plix_run_requires_strict_validate_first(that_path, nullptr, true));
  EXPECT_EQ(plix_run_requires_strict_validate_first(that_path, nullptr, false),
            "Blocked: `mcp_plix_plix_run` requires a successful strict validate first. Call `mcp_plix_plix_validate` "
            "with `{path: <file>}` or `{code: <full source>, strict: true}` and only then re-run with the same `path` "
            "or `code`.");

  // The blocked run's error result is itself recorded as the pending failure.
  Batch refused;
  refused.add(std::string(kPlixRunTool), {{"path", "flows/a.plix"}}, *blocked, true);
  auto f = plix_authoring_failure_from_tool_results(refused.results, refused.index());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tool, kPlixRunTool);
}

TEST(PlixProof, Categories) {
  struct C {
    std::string tool;
    json input;
    PlixProofCategory category;
  };
  const C cases[] = {
      {std::string(kPlixValidateTool), {{"path", "a"}, {"strict", true}}, PlixProofCategory::StrictValidRealFile},
      {std::string(kPlixCompileTool), {{"code", "x"}}, PlixProofCategory::MockValidOnlyStrict},
      {std::string(kPlixValidateTool), {{"path", "a"}, {"strict", false}}, PlixProofCategory::NonStrictValidRealFile},
      {std::string(kPlixCompileTool), {{"code", "x"}, {"strict", false}}, PlixProofCategory::MockValidOnly},
      {std::string(kPlixRunTool), {{"path", "a"}}, PlixProofCategory::RunCompletedRealFile},
      {std::string(kPlixRunTool), {{"code", "x"}}, PlixProofCategory::RunCompletedMockOnly},
  };
  for (const auto& c : cases) {
    Batch b;
    b.add(c.tool, c.input, kOk, false);
    auto p = plix_proof_from_tool_results(b.results, b.index());
    ASSERT_TRUE(p) << c.input;
    EXPECT_EQ(p->category, c.category) << c.input;
  }
  Batch unknown_id;
  unknown_id.add(std::string(kPlixRunTool), {{"path", "a"}}, kOk, false);
  EXPECT_FALSE(plix_proof_from_tool_results(unknown_id.results, {}));
}

TEST(PlixAdapterRegistration, Markers) {
  EXPECT_TRUE(looks_like_plix_adapter_registration_failure("{\"ERROR_KIND\":\"adapter_registration\"}"));
  EXPECT_TRUE(looks_like_plix_adapter_registration_failure("Adapter Not Registered: fs (see SUGGESTED_ADAPTERS)"));
  EXPECT_TRUE(looks_like_plix_adapter_registration_failure("missing_mcp_configurable: http.allow_hosts"));
  EXPECT_FALSE(looks_like_plix_adapter_registration_failure("adapter not registered"));
  EXPECT_FALSE(looks_like_plix_adapter_registration_failure(""));
}

TEST(PlixTexts, RepairPromptAndSummary) {
  PendingPlixAuthoringFailure f{std::string(kPlixRunTool),
                                "toolu_0123456789abcdef",
                                std::string("flows/a.plix"),
                                base::sha256_hex("src"),
                                "adapter not registered: fs; suggested_adapters: {...}",
                                false,
                                1};
  const std::string h12 = base::sha256_hex("src").substr(0, 12);
  EXPECT_EQ(
      plix_authoring_repair_required_prompt(f),
      "[System: `mcp_plix_plix_run` reported an PLIX execution failure (target: tool_use_id=toolu_012345, "
      "path=flows/a.plix, code_sha256=" +
          h12 +
          ", strict=false). You may not claim the workflow is fixed, ready, "
          "executed, scheduled, or successful yet. Do not downgrade to strict=false or call the strict failure "
          "\"non-blocking\". You must use file_read/file_write/apply_patch as needed to fix the diagnostic, then call "
          "`mcp_plix_plix_run` again with the updated source/arguments. Continue this repair \u2192 retry loop until "
          "`mcp_plix_plix_run` returns `ok: true`.\n\nLast PLIX execution failure:\nadapter not registered: fs; "
          "suggested_adapters: {...}\n\nSupplement: If the JSON mentions `suggested_adapters` / "
          "`adapter_registration_error`, this is a **host configuration** gap, not an PLIX syntax bug. Retry "
          "`mcp_plix_plix_run` with the same `code` and pass the suggested `adapters` object (fill in absolute "
          "`fs.root`, `http.allow_hosts`, etc.). Do not strip `fs`/`http`/`cache`/`sqlite` usage from the program "
          "just to obtain `ok:true` unless the user explicitly narrows the task.]");

  PendingPlixAuthoringFailure v{
      std::string(kPlixValidateTool), std::nullopt, std::nullopt, std::nullopt, "E101", std::nullopt, 0};
  EXPECT_EQ(plix_authoring_repair_required_prompt(v).find("(target:"), std::string::npos);
  PlixProof mock{
      std::string(kPlixValidateTool),        "toolu_abcdefghijklmnop", std::nullopt, base::sha256_hex("x"), true,
      PlixProofCategory::MockValidOnlyStrict};
  EXPECT_EQ(
      plix_authoring_unresolved_summary(v, mock),
      "I could not complete the task because `mcp_plix_plix_validate` still reports an PLIX validation failure. I "
      "will not claim it ran successfully until that tool returns `ok: true`.\n\nLast PLIX validation failure:\n"
      "E101\n\nNote: the failing tool call did not include a resolvable `path` or `code` identity \u2014 a later "
      "`ok:true` on a different snippet does **not** clear this obligation until you re-run the same tool with "
      "the real file source in `code`.\n\n\nLast proven PLIX status (provenance):\ntool=mcp_plix_plix_validate, "
      "tool_use_id=toolu_abcdef, path=<none>, code_sha256=" +
          base::sha256_hex("x").substr(0, 12) + ", strict=true, category=mock_valid_only_strict");

  // A real-file validate failure against a mock-only proof says so; a run failure does not.
  v.path = "flows/a.plix";
  EXPECT_NE(plix_authoring_unresolved_summary(v, mock).find("**mock-only**"), std::string::npos);
  EXPECT_EQ(plix_authoring_unresolved_summary(f, mock).find("**mock-only**"), std::string::npos);
  EXPECT_EQ(plix_authoring_unresolved_summary(v, std::nullopt).find("provenance"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
