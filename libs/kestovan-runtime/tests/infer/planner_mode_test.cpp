// The planner switches: provider and model tests, the service's base URL, the planner-mode
// resolution order and the turn's eligibility decision with its counter.

#include "kestovan/runtime/infer/planner_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using nlohmann::json;
using types::ModelTier;

struct PlannerEnv {
  test::EnvGuard url{"TESSIK_NATIVE_INFER_URL", std::nullopt};
  test::EnvGuard mode{"TESSIK_PLANNER_MODE", std::nullopt};
  test::EnvGuard large{"TESSIK_PLANNER_LARGE_MODELS", std::nullopt};
  test::EnvGuard medium{"TESSIK_PLANNER_MEDIUM_MODELS", std::nullopt};
};

TEST(PlannerModeTest, ProviderAndModelTests) {
  EXPECT_TRUE(planner_mode::plixlang_native_infer_stack(" PlixLang ", "plixlang"));
  EXPECT_TRUE(planner_mode::plixlang_native_infer_stack("plixlang", " PLIXLANG/small "));
  EXPECT_FALSE(planner_mode::plixlang_native_infer_stack("plixlang", "plixlangx"));
  EXPECT_FALSE(planner_mode::plixlang_native_infer_stack("openai", "plixlang"));

  EXPECT_TRUE(planner_mode::provider_is_plix_inference_server(" Tessik_Inference ", std::nullopt));
  EXPECT_TRUE(planner_mode::provider_is_plix_inference_server("custom", "http://HOST:8787/v1"));
  EXPECT_TRUE(planner_mode::provider_is_plix_inference_server("custom", "http://h/TESSIK/V1"));
  EXPECT_FALSE(planner_mode::provider_is_plix_inference_server("custom", "http://h:8788/v1"));
  EXPECT_FALSE(planner_mode::provider_is_plix_inference_server("custom", std::nullopt));
}

TEST(PlannerModeTest, BaseUrlNormalisedAndTakenFromEnvironmentFirst) {
  PlannerEnv env;
  EXPECT_EQ(planner_mode::normalize_infer_base_url(" http://h:8787/v1/ "), "http://h:8787");
  EXPECT_EQ(planner_mode::normalize_infer_base_url("http://h/tessik/v1/infer/tessik/v1/infer//"), "http://h");
  // Each suffix is removed once its turn comes: "/v1" last.
  EXPECT_EQ(planner_mode::normalize_infer_base_url("http://h/x/tessik/v1/v1"), "http://h/x/tessik");

  const std::optional<std::string> service = "http://svc:8787/tessik/v1/";
  EXPECT_EQ(planner_mode::effective_native_infer_base_url("plixlang", service, "plixlang"), "http://svc:8787");
  // "plixlang" names the service itself, so any provider URL is the service's.
  EXPECT_EQ(planner_mode::effective_native_infer_base_url("plixlang", "http://other/v1", "plixlang"), "http://other");
  EXPECT_FALSE(planner_mode::effective_native_infer_base_url("plixlang", std::nullopt, "plixlang"));
  EXPECT_FALSE(planner_mode::effective_native_infer_base_url("openai", service, "plixlang"));

  test::EnvGuard set{"TESSIK_NATIVE_INFER_URL", "  http://env:9/v1  "};
  EXPECT_EQ(planner_mode::native_infer_base_url(), "http://env:9/v1");
  EXPECT_EQ(planner_mode::effective_native_infer_base_url("plixlang", service, "plixlang"), "http://env:9");
  test::EnvGuard blank{"TESSIK_NATIVE_INFER_URL", "   "};
  EXPECT_FALSE(planner_mode::native_infer_base_url());
}

TEST(PlannerModeTest, ResolutionOrder) {
  struct Case {
    std::optional<std::string> env_mode;
    std::optional<json> metadata;
    std::optional<ModelTier> tier;
    std::optional<std::string> large;
    bool server;
    bool want;
  };
  const std::vector<Case> cases{
      {" ON ", json("off"), ModelTier::Frontier, std::nullopt, false, true},  // environment first
      {"false", json("on"), ModelTier::Fast, std::nullopt, true, false},
      {"maybe", json(" true "), std::nullopt, std::nullopt, false, true},      // invalid env falls through
      {std::nullopt, json(""), ModelTier::Fast, std::nullopt, true, false},    // any other string is off
      {std::nullopt, json("On"), ModelTier::Fast, std::nullopt, true, false},  // case-sensitive
      {std::nullopt, json("auto"), ModelTier::Local, std::nullopt, false, true},
      {std::nullopt, json(true), ModelTier::Custom, "TRUE", false, true},     // non-string falls through
      {std::nullopt, std::nullopt, ModelTier::Frontier, " 1", false, false},  // untrimmed
      {std::nullopt, std::nullopt, ModelTier::Smart, "1", false, false},      // medium switch unset
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, true},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    PlannerEnv env;
    test::EnvGuard mode{"TESSIK_PLANNER_MODE", c.env_mode};
    test::EnvGuard large{"TESSIK_PLANNER_LARGE_MODELS", c.large};
    std::map<std::string, json> metadata;
    if (c.metadata) metadata["planner_mode"] = *c.metadata;
    EXPECT_EQ(planner_mode::resolve_planner_mode(metadata, "plixlang", c.tier, c.server), c.want) << "case " << i;
  }
}

TEST(PlannerModeTest, TheEnvironmentOverride) {
  for (const auto& [value, want] :
       std::vector<std::pair<std::optional<std::string>, std::optional<bool>>>{{" Off ", false},
                                                                               {"TRUE", true},
                                                                               {"1", true},
                                                                               {"0", false},
                                                                               {"yes", std::nullopt},
                                                                               {"", std::nullopt},
                                                                               {std::nullopt, std::nullopt}}) {
    test::EnvGuard mode{"TESSIK_PLANNER_MODE", value};
    EXPECT_EQ(planner_mode::env_planner_override(), want) << value.value_or("(unset)");
  }
}

TEST(PlannerModeTest, EligibilityNeedsEveryPieceAndCountsConversationSkips) {
  PlannerEnv env;
  PlannerEligibilityInputs in;
  in.provider = "plixlang";
  in.model = "plixlang";
  in.provider_url = "http://svc:8787/v1";
  in.graph_memory_present = true;
  auto e = resolve_planner_eligibility(in);
  EXPECT_TRUE(e.eligible);
  EXPECT_EQ(e.native_infer_url, "http://svc:8787");

  const auto skips = planner_metrics().host_planner_skips_conversation.load();
  in.conversation_only = true;
  e = resolve_planner_eligibility(in);
  EXPECT_FALSE(e.eligible);
  EXPECT_EQ(planner_metrics().host_planner_skips_conversation.load(), skips + 1);

  // Without a graph memory the gate is not what kept the planner out: no count.
  in.graph_memory_present = false;
  e = resolve_planner_eligibility(in);
  EXPECT_FALSE(e.eligible);
  EXPECT_EQ(planner_metrics().host_planner_skips_conversation.load(), skips + 1);

  in.graph_memory_present = true;
  in.conversation_only = false;
  in.model = "gpt-4o";
  EXPECT_FALSE(resolve_planner_eligibility(in).eligible);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
