#include "kestovan/runtime/mcp/mcp_plix_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "plix/memory/store.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::mcp::mcp_plix_session {
namespace {

using nlohmann::json;

bool has(const std::optional<std::string>& m, std::string_view part) {
  return m && m->find(part) != std::string::npos;
}

TEST(PlixSoftFailure, RepliesThatCannotShowSuccessAreFailures) {
  EXPECT_FALSE(plix_mcp_soft_failure_message("mcp_github_x", "not json"));
  EXPECT_FALSE(plix_mcp_soft_failure_message("mcp_plix_plix_run", R"( {"ok": true} )"));
  EXPECT_FALSE(plix_mcp_soft_failure_message("mcp_plix_plix_capabilities", "plain text"));
  EXPECT_FALSE(plix_mcp_soft_failure_message("mcp_plix_plix_capabilities", R"({"tools": []})"));

  const auto non_json = plix_mcp_soft_failure_message("mcp_plix_plix_validate", R"({"ok": true} trailing)");
  EXPECT_TRUE(non_json && non_json->starts_with("PLIX MCP tool `mcp_plix_plix_validate` returned a non-JSON body"));
  EXPECT_TRUE(has(non_json, "\nbody_preview: {\"ok\": true} trailing\n\nNext step: retry"));
  const std::string long_body(1000, 'x');
  EXPECT_TRUE(has(plix_mcp_soft_failure_message("mcp_plix_plix_run", long_body),
                  "body_preview: " + std::string(800, 'x') + "\n\n"));

  const auto no_ok = plix_mcp_soft_failure_message("mcp_plix_plix_compile", R"({"ok": "yes", "b": 1, "a": 2})");
  EXPECT_TRUE(has(no_ok, "returned JSON without a boolean `ok` field"));
  EXPECT_TRUE(has(no_ok, R"(body_preview: {"a":2,"b":1,"ok":"yes"})"));
}

TEST(PlixSoftFailure, AFailedReplyBecomesARepairMessage) {
  json errors = json::array();
  for (int i = 1; i <= 25; ++i) errors.push_back("e" + std::to_string(i));
  const json reply = {{"ok", false},
                      {"error", "bad"},
                      {"details", "line 3"},
                      {"errors", errors},
                      {"policy_errors", json::array({json{{"k", 1}}})},
                      {"primary_diagnostic", "diag"},
                      {"agent_repair_steps", json::array({"fix it"})}};
  const auto m = plix_mcp_soft_failure_message("mcp_plix_plix_validate", reply.dump());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->starts_with("plix_validate reports the PLIX source is INVALID. You MUST fix the PLIX source"));
  EXPECT_TRUE(has(m, "\nerror: bad\ndetails: line 3\nerrors:\n  1. e1\n"));
  EXPECT_TRUE(has(m, "  20. e20\n  … (+5 more)\npolicy_errors:\n  1. {\"k\":1}\n"));
  EXPECT_TRUE(has(m, "primary_diagnostic: \"diag\"\nagent_repair_steps:\n  1. fix it\n\nNext step: edit the PLIX"));
  EXPECT_FALSE(has(m, "e21"));

  const auto other = plix_mcp_soft_failure_message("mcp_plix_plix_capabilities", R"({"ok":false})");
  EXPECT_TRUE(other && other->starts_with("PLIX MCP tool reported ok: false. You MUST"));

  // Long messages stop at 4000 characters and say so.
  const json big = {{"ok", false}, {"error", std::string(5000, 'z')}};
  const auto cut = plix_mcp_soft_failure_message("mcp_plix_plix_compile", big.dump());
  ASSERT_TRUE(cut && cut->ends_with("…"));
  EXPECT_EQ(base::utf8::char_count(*cut), 4001u);
}

TEST(PlixSoftFailure, RunFailuresGetTheirSupplementsAndNextSteps) {
  struct Case {
    json reply;
    std::string_view tool;
    bool registration, not_registered, budget;
    std::string_view next;
  };
  const std::vector<Case> cases = {
      {{{"ok", false}, {"error_kind", "adapter_registration"}}, "mcp_plix_plix_run", true, false, false,
       "Next step: retry `mcp_plix_plix_run`"},
      {{{"ok", false}, {"error", "ADAPTER NOT REGISTERED: http"}}, "mcp_plix_plix_run", false, true, false,
       "Next step: edit the PLIX source"},
      {{{"ok", false}, {"error", "hit max_adapter_calls"}}, "mcp_plix_plix_run", false, false, true,
       "Next step: batch the workflow"},
      {{{"ok", false}, {"error", "HIT MAX_ADAPTER_CALLS"}}, "mcp_plix_plix_run", false, false, true,
       "Next step: edit the PLIX source"},
      {{{"ok", false}, {"error_structured", {{"code", "RUNTIME_MAX_ADAPTER_CALLS"}}}}, "mcp_plix_plix_run", false,
       false, true, "Next step: edit the PLIX source"},
      {{{"ok", false}, {"error_kind", "adapter_registration"}}, "mcp_plix_plix_validate", false, false, false,
       "Next step: edit the PLIX source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    const auto m = plix_mcp_soft_failure_message(c.tool, c.reply.dump());
    ASSERT_TRUE(m);
    EXPECT_EQ(has(m, "Supplement: `error_kind` is `adapter_registration`"), c.registration);
    EXPECT_EQ(has(m, "Supplement: an adapter in the IR is not registered"), c.not_registered);
    EXPECT_EQ(has(m, "Supplement: `max_adapter_calls`"), c.budget);
    EXPECT_TRUE(has(m, c.next));
  }
}

}  // namespace
}  // namespace kestovan::runtime::mcp::mcp_plix_session

namespace kestovan::runtime::mcp::mcp_plix_session {
namespace {

using nlohmann::json;

TEST(PlixSections, WizardHintNeedsItsStageStateAndEightyBytes) {
  EXPECT_FALSE(format_wizard_hint(json{{"wizard_stage", "a"}, {"wizard_state", json::object()}}));
  EXPECT_FALSE(format_wizard_hint(json{{"wizard_stage", std::string(200, 's')}}));
  json checkpoints = json::array({"c1", "c2", "c3", "c4", "c5", "c6"});
  const auto hint = format_wizard_hint(json{{"wizard_stage", "draft"},
                                            {"wizard_state", {{"can_author_now", false}, {"blocking_checkpoints", checkpoints}}},
                                            {"next_wizard_action", {{"tool", "plix_validate"}}},
                                            {"session_id", "s-1"}});
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint,
            "**PLIX wizard state** (from last `mcp_plix_plix_get_started`)\nStage: `draft`\nCan author now: no — "
            "complete blocking checkpoints first\nBlocking checkpoints:\n- `c1`\n- `c2`\n- `c3`\n- `c4`\n- `c5`\n… (+1 "
            "more)\nNext action: `plix_validate` — continue wizard\nSession: `s-1`\n");
  // Lines that would pass 1500 bytes end the hint there.
  const std::string long_name(700, 'x');
  const auto cut = format_wizard_hint(json{{"wizard_stage", "s"},
                                           {"wizard_state", {{"blocking_checkpoints", {long_name, long_name, long_name}}}},
                                           {"session_id", "s-1"}});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->ends_with("`\n…\n"));
  EXPECT_EQ(cut->find("Session"), std::string::npos);
}

TEST(PlixSections, CapabilitiesDigestListsAdaptersAndTheirVerbs) {
  EXPECT_FALSE(format_capabilities_digest(json{{"adapters", json::array()}}));
  const std::string header =
      "**PLIX capabilities snapshot** (from last `mcp_plix_plix_capabilities` in this session)\n";
  EXPECT_EQ(header.size(), 88u);
  EXPECT_EQ(format_capabilities_digest(json{{"adapters", json::object()}}),
            header + "Adapters (for `R adapter.VERB` lines): \n");
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back("v" + std::to_string(i));
  const auto digest = format_capabilities_digest(
      json{{"adapters",
            {{"http", {{"strict_contract", true}, {"verbs", {"get", 3, "post"}}}},
             {"fs", {{"verbs", ten}}},
             {"num", {{"verbs", {1, 2}}}}}},
           {"mcp_resources", {{{"uri", "plix://a"}, {"title", "A"}}, json{{"title", "no uri"}}}}});
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, header +
                         "Adapters (for `R adapter.VERB` lines): fs, http, num\n- `fs`: v0, v1, v2, v3, v4, v5, v6, "
                         "v7 …\n- `http` [strict_contract]: get, post\n- `num`: 2 verbs\nMCP resource URIs (read via "
                         "`mcp_resource_read`):\n- `plix://a` — A\n- `?` — no uri\n");
  json forty = json::object();
  for (int i = 10; i < 50; ++i) forty["a" + std::to_string(i)] = json::object();
  const auto many = format_capabilities_digest(json{{"adapters", forty}});
  ASSERT_TRUE(many);
  EXPECT_NE(many->find(", a41 … (+8 more)\n"), std::string::npos);
  EXPECT_EQ(many->find("a42"), std::string::npos);
  // A strict summary too long for the cap is left out whole; the adapters still follow.
  json huge = json::object();
  for (int i = 0; i < 25; ++i) huge[std::string(100, 'k') + std::to_string(i)] = 1;
  const auto no_block = format_capabilities_digest(
      json{{"adapters", {{"http", json::object()}}}, {"strict_summary", {{"strict_valid_verbs", huge}, {"note", "n"}}}});
  ASSERT_TRUE(no_block);
  EXPECT_EQ(no_block->find("strict_summary"), std::string::npos);
  EXPECT_NE(no_block->find("Adapters (for `R adapter.VERB` lines): http\n"), std::string::npos);
  const auto with_block = format_capabilities_digest(
      json{{"adapters", {{"http", json::object()}}}, {"strict_summary", {{"note", std::string(300, 'n')}}}});
  EXPECT_NE(with_block->find("**strict_summary** (note): " + std::string(200, 'n') + "\nAdapters"), std::string::npos);
}

TEST(PlixSections, ContractNoteAndRecommendedEcho) {
  EXPECT_FALSE(format_contract_alignment_note(json{{"ok", false}, {"contract_alignment", {{"items", {json::object()}}}}}));
  EXPECT_FALSE(format_contract_alignment_note(
      json{{"ok", true}, {"contract_alignment", {{"mismatched_calls", 1}, {"items", {json::object()}}}}}));
  const auto note = format_contract_alignment_note(
      json{{"ok", true},
           {"contract_alignment", {{"items", {{{"adapter", "http"}, {"verb", "fetch"}, {"line", 4}}, json{{"line", -1}}}}}}});
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->ends_with("(warning only; compiler may still be ok):\n- `http.fetch` (line 4)\n- `?.?` (line 0)\n"));
  EXPECT_EQ(note->size(), 268u + 23u + 18u);

  EXPECT_EQ(format_recommended_next_tools_echo(json{{"recommended_next_tools", nullptr}}),
            "**Last PLIX MCP `recommended_next_tools` (this session)**\n```json\nnull\n```");
  EXPECT_EQ(format_recommended_next_tools_echo(json{{"recommended_next_tools", {{"b", json::array()}, {"a", 1}}}}),
            "**Last PLIX MCP `recommended_next_tools` (this session)**\n```json\n{\n  \"a\": 1,\n  \"b\": []\n}\n```");
  const std::string exact(898, 'x');  // with its quotes: 900 bytes
  EXPECT_EQ(format_recommended_next_tools_echo(json{{"recommended_next_tools", exact}})->find("truncated"),
            std::string::npos);
  EXPECT_NE(format_recommended_next_tools_echo(json{{"recommended_next_tools", exact + "y"}})->find("truncated"),
            std::string::npos);
}

types::SessionId fresh_session() { return types::SessionId::generate(); }

TEST(PlixSessionCache, StoresChangesPerSessionAndForgetsAfterADay) {
  const auto s = fresh_session();
  const std::string caps = R"({"adapters": {"http": {"verbs": ["get"]}}, "recommended_next_tools": ["plix_validate"]})";
  auto first = on_mcp_plix_tool_result(s, "mcp_plix_plix_capabilities", caps);
  EXPECT_TRUE(first.capabilities && first.recommended_next_tools && !first.wizard_state);
  auto again = on_mcp_plix_tool_result(s, "mcp_plix_plix_capabilities", caps);
  EXPECT_FALSE(again.capabilities || again.recommended_next_tools);
  // The hash covers the raw text: a member the digest ignores still counts as a change.
  EXPECT_TRUE(on_mcp_plix_tool_result(s, "mcp_plix_plix_capabilities",
                                      R"({"adapters": {"http": {"verbs": ["get"]}}, "x": 1})")
                  .capabilities);
  EXPECT_FALSE(on_mcp_plix_tool_result(s, "mcp_plixfoo", caps).capabilities);
  EXPECT_FALSE(on_mcp_plix_tool_result(s, "mcp_plix_plix_capabilities", "not json").capabilities);

  on_mcp_plix_tool_result(s, "mcp_plix_plix_validate",
                          R"({"ok": true, "contract_alignment": {"items": [{"adapter": "fs", "verb": "zap", "line": 2}]},
                              "wizard_state_json": {"step": 3}})");
  const auto extras = session_prompt_extras(s);
  EXPECT_TRUE(extras.capabilities_digest && extras.recommended_next_echo && extras.contract_alignment_note);
  EXPECT_FALSE(extras.wizard_hint);
  EXPECT_FALSE(session_prompt_extras(fresh_session()).capabilities_digest);

  json args = {{"code", "x"}, {"wizard_state_json", nullptr}};
  inject_cached_wizard_state_json(s, "mcp_plix_plix_run", args);
  EXPECT_EQ(args["wizard_state_json"], json({{"step", 3}}));
  json own = {{"wizard_state_json", {{"step", 9}}}};
  inject_cached_wizard_state_json(s, "mcp_plix_plix_run", own);
  EXPECT_EQ(own["wizard_state_json"], json({{"step", 9}}));
  json report = json::object();
  inject_cached_wizard_state_json(s, "mcp_plix_plix_security_report", report);
  EXPECT_FALSE(report.contains("wizard_state_json"));

  age_session_cache_for_test(std::chrono::hours(24));
  EXPECT_FALSE(session_prompt_extras(s).contract_alignment_note);
}

TEST(PlixSessionCache, ArgumentShapesAreRepaired) {
  struct Case {
    std::string_view tool;
    json in, out;
  };
  const std::vector<Case> cases = {
      {"mcp_plix_plix_validate", {{"source", "s"}}, {{"code", "s"}}},
      {"mcp_plix_plix_validate", {{"code", ""}, {"source", "s"}}, {{"code", "s"}}},
      {"mcp_plix_plix_validate", {{"code", "c"}, {"source", "s"}}, {{"code", "c"}}},
      {"mcp_plix_plix_validate", {{"source", ""}}, json::object()},
      {"mcp_plix_plix_get_started", {{"source", "s"}}, {{"source", "s"}}},
      {"mcp_plix_plix_run", {{"code", "c"}, {"input", {{"a", 1}}}}, {{"code", "c"}, {"frame", {{"a", 1}}}}},
      {"mcp_plix_plix_run", {{"frame", 5}, {"input", {{"a", 1}}}}, {{"frame", {{"a", 1}}}}},
      {"mcp_plix_plix_run", {{"input", 5}}, json::object()},
  };
  for (const Case& c : cases) {
    json args = c.in;
    normalize_mcp_plix_arg_shape(c.tool, args);
    EXPECT_EQ(args, c.out) << c.tool << " " << c.in.dump();
  }
  EXPECT_EQ(content_sha16("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace kestovan::runtime::mcp::mcp_plix_session

namespace kestovan::runtime::mcp::mcp_plix_session {
namespace {

TEST(PlixPromptExtras, GraphFactsWinOverTheSessionsTexts) {
  test::TempHome home;
  const auto session = types::SessionId::generate();
  on_mcp_plix_tool_result(session, "mcp_plix_plix_capabilities",
                          R"({"adapters": {"http": {}}, "recommended_next_tools": ["plix_run"]})");
  on_mcp_plix_tool_result(session, "mcp_plix_plix_compile",
                          R"({"ok": true, "contract_alignment": {"mismatched_calls": [{"adapter": "fs"}]}})");
  const PlixPromptExtras cached = session_prompt_extras(session);
  ASSERT_TRUE(cached.capabilities_digest && cached.recommended_next_echo && cached.contract_alignment_note);

  // A brand-new agent has no graph database: the session's texts, and no database made.
  const std::string fresh = types::AgentId::generate().to_string();
  const auto only_session = resolve_plix_mcp_prompt_extras(session, fresh);
  EXPECT_EQ(only_session.capabilities_digest, cached.capabilities_digest);
  EXPECT_FALSE(std::filesystem::exists(graph::db_path(fresh).value()));

  const std::string agent = types::AgentId::generate().to_string();
  const auto path = graph::db_path(agent).value();
  std::filesystem::create_directories(path.parent_path());
  {
    auto store = plix::memory::SqliteGraphStore::open(path.string());
    ASSERT_TRUE(store) << store.error();
    auto node = plix::memory::PlixMemoryNode::new_fact("digest from the graph", base::Uuid::v4(), 0.9F);
    node.agent_id = agent;
    node.node_type.get_if<plix::memory::SemanticNode>()->tags = {std::string(kCapabilitiesFactTag), "v:0123"};
    ASSERT_TRUE((*store)->write_node(node));
  }
  const auto mixed = resolve_plix_mcp_prompt_extras(session, agent);
  EXPECT_EQ(mixed.capabilities_digest, "digest from the graph");
  EXPECT_EQ(mixed.recommended_next_echo, cached.recommended_next_echo);
  EXPECT_EQ(mixed.contract_alignment_note, cached.contract_alignment_note);
  EXPECT_FALSE(mixed.wizard_hint);
  EXPECT_EQ(resolve_plix_mcp_prompt_extras(session, std::nullopt).capabilities_digest, cached.capabilities_digest);
}

}  // namespace
}  // namespace kestovan::runtime::mcp::mcp_plix_session
