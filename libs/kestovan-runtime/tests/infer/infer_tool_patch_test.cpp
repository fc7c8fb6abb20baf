// The narrowing of a turn's tools: sticky ceiling, the deterministic-mode gate and its
// environment switches, the inference path's patch and the tool loop's allowlist.

#include "kestovan/runtime/infer/infer_tool_patch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace kestovan::runtime::infer_tool_patch {
namespace {

using Names = std::vector<std::string>;
using test::EnvGuard;

tpa::WorkflowStickyState sticky_of(Names names, bool enabled = true) {
  tpa::WorkflowStickyState s;
  s.enabled = enabled;
  s.tool_names = std::move(names);
  return s;
}

tpa::InferRequest request_with(std::vector<tpa::ChatMessage> messages,
                               std::optional<tpa::WorkflowStickyState> sticky = std::nullopt) {
  tpa::InferRequest r;
  r.messages = std::move(messages);
  r.sticky_workflow = std::move(sticky);
  return r;
}

TEST(InferToolPatch, StickyCeilingAndItsStoredForm) {
  Names pool{"shell_exec", "web_fetch", "file_read", "web_fetch"};
  apply_sticky_ceiling_to_pool(pool, sticky_of({"file_read", "web_fetch"}));
  EXPECT_EQ(pool, (Names{"web_fetch", "file_read", "web_fetch"}));
  for (const auto& kept : {std::optional<tpa::WorkflowStickyState>{}, std::optional(sticky_of({"x"}, false)),
                           std::optional(sticky_of({}))}) {
    Names same{"a", "b"};
    apply_sticky_ceiling_to_pool(same, kept);
    EXPECT_EQ(same, (Names{"a", "b"}));
  }
  Names none{"a"};
  apply_sticky_ceiling_to_pool(none, sticky_of({"z"}));
  EXPECT_TRUE(none.empty());

  EXPECT_EQ(parse_sticky_workflow_json(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_sticky_workflow_json(nlohmann::json::array()), std::nullopt);
  EXPECT_EQ(parse_sticky_workflow_json(nlohmann::json{{"enabled", "yes"}}), std::nullopt);
  auto read = parse_sticky_workflow_json(nlohmann::json{{"enabled", true}, {"tool_names", {"a"}}, {"extra", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sticky_of({"a"}));
}

TEST(InferToolPatch, GateWordsAndSwitches) {
  struct Case {
    std::optional<std::string> patterns;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "open MAIN.PLIX please", true},
      {std::nullopt, "run plix, then stop", true},
      {std::nullopt, "plixlang", false},
      {std::nullopt, "call mcp_plix_plix_validate", true},
      {std::nullopt, "écrit plix", true},
      {std::nullopt, "", false},
      {"  deploy , ,  ROLLOUT ", "start the Rollout now", true},
      {"  deploy , ,  ROLLOUT ", "run plix", false},
      {"   ", "run plix", true},
      {",,", "run plix .plix", false},
  };
  for (const auto& c : cases) {
    EnvGuard patterns{"TESSIK_INFER_D_GATE_PATTERNS", c.patterns};
    EXPECT_EQ(infer_d_gate_matches_user_text(c.text), c.matches) << c.text << " / " << c.patterns.value_or("-");
  }
  for (const auto& [value, off] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {" OFF ", true}, {"no", true}, {"0", true}, {"False", true}, {"1", false}, {"true", false}, {"", false},
           {std::nullopt, false}}) {
    EnvGuard sw{"TESSIK_INFER_TOOL_PATCH", value};
    EXPECT_EQ(infer_tool_patch_disabled_via_env(), off) << value.value_or("unset");
  }
}

TEST(InferToolPatch, InferencePathPatchesOnlyForTheLatestUserMessage) {
  EnvGuard patterns{"TESSIK_INFER_D_GATE_PATTERNS", std::nullopt};
  EnvGuard sw{"TESSIK_INFER_TOOL_PATCH", std::nullopt};
  const Names names{"shell_exec", "agent_send", "file_read", "web_fetch"};
  tpa::ToolPatch deterministic;
  deterministic.mode = tpa::ToolPatchMode::Deterministic;

  auto gated = compute_native_infer_tool_patch(request_with({{"user", "fix MAIN.PLIX"}}), names);
  EXPECT_EQ(gated.tool_names, (Names{"shell_exec", "file_read", "web_fetch"}));
  EXPECT_EQ(gated.tool_patch, deterministic);

  // Only the latest user message counts, and only a role spelled "user".
  auto thanked = compute_native_infer_tool_patch(
      request_with({{"user", "fix a.plix"}, {"assistant", "ok"}, {"user", "thanks"}}), names);
  EXPECT_EQ(thanked.tool_names, names);
  EXPECT_FALSE(thanked.tool_patch);
  EXPECT_FALSE(compute_native_infer_tool_patch(request_with({{"User", "a.plix"}}), names).tool_patch);

  // The sticky ceiling applies before the gate, and with the gate switched off.
  auto both = compute_native_infer_tool_patch(
      request_with({{"user", "a.plix"}}, sticky_of({"agent_send", "web_fetch"})), names);
  EXPECT_EQ(both.tool_names, Names{"web_fetch"});
  EXPECT_EQ(both.tool_patch, deterministic);
  {
    EnvGuard off{"TESSIK_INFER_TOOL_PATCH", "off"};
    auto switched =
        compute_native_infer_tool_patch(request_with({{"user", "a.plix"}}, sticky_of({"agent_send"})), names);
    EXPECT_EQ(switched.tool_names, Names{"agent_send"});
    EXPECT_FALSE(switched.tool_patch);
  }
  // A pool without deterministic tools ends empty and still asks for the mode.
  auto bare = compute_native_infer_tool_patch(request_with({{"user", "a.plix"}}), Names{"agent_send"});
  EXPECT_TRUE(bare.tool_names.empty());
  EXPECT_EQ(bare.tool_patch, deterministic);
  // The patch's wire form carries the mode alone.
  EXPECT_EQ(tpa::value_form(deterministic), nlohmann::json({{"mode", "deterministic"}}));
}

TEST(InferToolPatch, ToolLoopAllowlistAndDefinitionFilter) {
  EnvGuard patterns{"TESSIK_INFER_D_GATE_PATTERNS", std::nullopt};
  EnvGuard sw{"TESSIK_INFER_TOOL_PATCH", std::nullopt};
  const Names names{"shell_exec", "agent_send", "file_read"};
  EXPECT_TRUE(effective_legacy_tool_allowlist(true, names, "x", std::nullopt, std::nullopt).empty());
  EXPECT_EQ(effective_legacy_tool_allowlist(false, names, "hello", std::nullopt, std::nullopt), names);
  EXPECT_TRUE(effective_legacy_tool_allowlist(false, names, "hello", Names{}, std::nullopt).empty());
  EXPECT_EQ(effective_legacy_tool_allowlist(false, names, "hello", Names{"file_read", "agent_send"}, std::nullopt),
            (Names{"agent_send", "file_read"}));
  EXPECT_EQ(effective_legacy_tool_allowlist(false, names, "edit x.plix", std::nullopt, std::nullopt),
            (Names{"shell_exec", "file_read"}));
  EXPECT_EQ(effective_legacy_tool_allowlist(false, names, "edit x.plix", std::nullopt, sticky_of({"agent_send"})),
            Names{});

  std::vector<types::ToolDefinition> defs(3);
  defs[0].name = "a";
  defs[1].name = "b";
  defs[2].name = "c";
  auto filtered = filter_tool_definitions_by_allow(defs, {"c", "missing", "a", "c"});
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].name, "a");
  EXPECT_EQ(filtered[1].name, "c");
  EXPECT_TRUE(filter_tool_definitions_by_allow(defs, {}).empty());

  auto stub = infer_request_registry_stub({"x", "y"});
  EXPECT_TRUE(stub.request_id.is_nil());
  ASSERT_EQ(stub.constraints.tool_contracts.size(), 2u);
  EXPECT_EQ(stub.constraints.tool_contracts[1].name, "y");
  EXPECT_FALSE(stub.constraints.tool_contracts[1].input_schema);
  EXPECT_TRUE(stub.messages.empty());
}

TEST(InferToolPatch, TheStickyCommandsCheckKeepsEveryToolInOrder) {
  std::vector<types::ToolDefinition> defs(3);
  defs[0].name = "web_fetch";
  defs[1].name = "agent_send";  // outside the deterministic set: the default patch keeps it
  defs[2].name = "file_read";
  const auto& check = registry_tool_patch();
  EXPECT_EQ(&check, &registry_tool_patch());
  EXPECT_EQ(check.default_patch_allowlist(defs), (Names{"web_fetch", "agent_send", "file_read"}));
  EXPECT_EQ(check.default_patch_allowlist({}), Names{});
}

TEST(InferToolPatch, FloorProfilesAreSharedAndComplete) {
  const auto& profiles = named_floor_profiles();
  EXPECT_EQ(&profiles, &named_floor_profiles());
  EXPECT_EQ(profiles.size(), 13u);
  EXPECT_EQ(profiles.at("CODE_DEBUG_FLOOR"), profiles.at("PLIX_DETERMINISTIC_FLOOR"));
  EXPECT_EQ(profiles.at("CODE_DEBUG_FLOOR").size(), tpa::DETERMINISTIC_MODE_TOOLS.size());
  EXPECT_EQ(profiles.at("MISSION_FLOOR").back(), "git_rollback");
}

}  // namespace
}  // namespace kestovan::runtime::infer_tool_patch
