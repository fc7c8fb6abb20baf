#include "kestovan/types/runtime_limits.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kestovan/types/agent.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace base = kestovan::base;
namespace kt = kestovan::types;
using kestovan::test::EnvGuard;
using kt::EffectiveRuntimeLimits;
using kt::RuntimeLimitsConfig;
using nlohmann::json;

namespace {

class RuntimeLimitsTest : public ::testing::Test {
 protected:
  std::size_t warnings() {
    std::istringstream lines(log_.text());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("warning runtime_limits clamped to safe bounds")) ++n;
    return n;
  }

  kestovan::test::LogCapture log_{"types"};
  EnvGuard env_{"KESTOVAN_UNBOUNDED", std::nullopt};
};

TEST_F(RuntimeLimitsTest, WireForms) {
  const std::string defaults_json =
      R"({"max_iterations":80,"max_continuations":5,"max_history_messages":60,"max_agent_call_depth":5,)"
      R"("workflow_max_retained_runs":200,"workflow_run_ttl_secs":null,"allow_unbounded_agent_loop":false,)"
      R"("orchestration_default_budget_ms":null,"snapshot_episodic_window_secs":1800,"snapshot_episodic_max":10,)"
      R"("snapshot_semantic_top_n":20,"snapshot_procedural_top_n":10,"snapshot_persona_top_n":5,)"
      R"("snapshot_non_episodic_window_secs":null,"planner_max_wall_ms":null,"planner_max_replan_calls":null,)"
      R"("planner_max_repair_attempts":null,"context_overflow_soft_bps":7000,"context_overflow_hard_bps":9000})";
  EXPECT_EQ(base::to_json(RuntimeLimitsConfig{}), defaults_json);

  // TOML leaves absent values out; reading takes defaults and does not clamp.
  auto toml = base::from_toml<RuntimeLimitsConfig>(
      "max_iterations = 1000\nsnapshot_episodic_window_secs = -5\nworkflow_run_ttl_secs = 0\nother = true\n");
  ASSERT_TRUE(toml) << toml.error().to_string();
  EXPECT_EQ(toml->max_iterations, 1000u);
  EXPECT_EQ(toml->snapshot_episodic_window_secs, -5);
  EXPECT_EQ(toml->workflow_run_ttl_secs, 0u);
  EXPECT_EQ(toml->max_history_messages, 60u);
  auto written = base::to_toml(RuntimeLimitsConfig{});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("workflow_run_ttl_secs"), std::string::npos);
  EXPECT_NE(written->find("max_iterations = 80"), std::string::npos);

  auto bad = base::from_toml<RuntimeLimitsConfig>("max_iterations = \"many\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: string \"many\", expected u32");
}

TEST_F(RuntimeLimitsTest, DefaultSectionIsClampedWithWarning) {
  RuntimeLimitsConfig s;
  s.clamp_bounds();
  EXPECT_EQ(s.max_iterations, 64u);
  RuntimeLimitsConfig want;
  want.max_iterations = 64;
  EXPECT_EQ(s, want);
  EXPECT_EQ(warnings(), 1u);
  // Clamping an already clamped section says nothing.
  s.clamp_bounds();
  EXPECT_EQ(warnings(), 1u);
}

TEST_F(RuntimeLimitsTest, UnboundedModeNeedsSwitchAndExactVariable) {
  RuntimeLimitsConfig s;
  s.allow_unbounded_agent_loop = true;
  {
    EnvGuard on("KESTOVAN_UNBOUNDED", "1");
    EXPECT_TRUE(kt::unbounded_runtime_mode_active(s));
    RuntimeLimitsConfig c = s;
    c.clamp_bounds();
    EXPECT_EQ(c, s);
    EXPECT_EQ(warnings(), 0u);
    RuntimeLimitsConfig off;  // variable set, switch off
    EXPECT_FALSE(kt::unbounded_runtime_mode_active(off));
  }
  for (const char* value : {"true", "yes", " 1", "1 ", ""}) {
    EnvGuard g("KESTOVAN_UNBOUNDED", value);
    EXPECT_FALSE(kt::unbounded_runtime_mode_active(s)) << "'" << value << "'";
  }
  EXPECT_FALSE(kt::unbounded_runtime_mode_active(s));  // unset
  RuntimeLimitsConfig c = s;
  c.clamp_bounds();
  EXPECT_EQ(c.max_iterations, 64u);
}

TEST_F(RuntimeLimitsTest, ClampTable) {
  struct Case {
    const char* name;
    void (*set)(RuntimeLimitsConfig&);
    void (*check)(const RuntimeLimitsConfig&, bool unbounded);
  };
  const Case cases[] = {
      {"zero iterations", [](RuntimeLimitsConfig& s) { s.max_iterations = 0; },
       [](const RuntimeLimitsConfig& s, bool) { EXPECT_EQ(s.max_iterations, 1u); }},
      {"history", [](RuntimeLimitsConfig& s) { s.max_history_messages = 100000; },
       [](const RuntimeLimitsConfig& s, bool u) { EXPECT_EQ(s.max_history_messages, u ? 4096u : 1024u); }},
      {"retained runs", [](RuntimeLimitsConfig& s) { s.workflow_max_retained_runs = 20000; },
       [](const RuntimeLimitsConfig& s, bool u) { EXPECT_EQ(s.workflow_max_retained_runs, u ? 10000u : 512u); }},
      {"depth", [](RuntimeLimitsConfig& s) { s.max_agent_call_depth = 9999; },
       [](const RuntimeLimitsConfig& s, bool u) { EXPECT_EQ(s.max_agent_call_depth, u ? 512u : 64u); }},
      {"negative window", [](RuntimeLimitsConfig& s) { s.snapshot_episodic_window_secs = -5; },
       [](const RuntimeLimitsConfig& s, bool) { EXPECT_EQ(s.snapshot_episodic_window_secs, 1800); }},
      {"huge window", [](RuntimeLimitsConfig& s) { s.snapshot_episodic_window_secs = 10'000'000; },
       [](const RuntimeLimitsConfig& s, bool) { EXPECT_EQ(s.snapshot_episodic_window_secs, 7'776'000); }},
      {"ttl zero", [](RuntimeLimitsConfig& s) { s.workflow_run_ttl_secs = 0; },
       [](const RuntimeLimitsConfig& s, bool) { EXPECT_FALSE(s.workflow_run_ttl_secs); }},
      {"ttl huge", [](RuntimeLimitsConfig& s) { s.workflow_run_ttl_secs = 10'000'000; },
       [](const RuntimeLimitsConfig& s, bool) { EXPECT_EQ(s.workflow_run_ttl_secs, 7'776'000u); }},
      {"budget zero", [](RuntimeLimitsConfig& s) { s.orchestration_default_budget_ms = 0; },
       [](const RuntimeLimitsConfig& s, bool) { EXPECT_FALSE(s.orchestration_default_budget_ms); }},
      {"budget huge", [](RuntimeLimitsConfig& s) { s.orchestration_default_budget_ms = 1ull << 40; },
       [](const RuntimeLimitsConfig& s, bool) { EXPECT_EQ(s.orchestration_default_budget_ms, 7'776'000'000u); }},
      {"snapshot counts",
       [](RuntimeLimitsConfig& s) {
         s.snapshot_semantic_top_n = 0;
         s.snapshot_persona_top_n = 5000;
       },
       [](const RuntimeLimitsConfig& s, bool) {
         EXPECT_EQ(s.snapshot_semantic_top_n, 1u);
         EXPECT_EQ(s.snapshot_persona_top_n, 1024u);
       }},
      {"planner untouched",
       [](RuntimeLimitsConfig& s) {
         s.planner_max_replan_calls = 0;
         s.snapshot_non_episodic_window_secs = -1;
       },
       [](const RuntimeLimitsConfig& s, bool) {
         EXPECT_EQ(s.planner_max_replan_calls, 0u);
         EXPECT_EQ(s.snapshot_non_episodic_window_secs, -1);
       }},
  };
  for (bool unbounded : {false, true}) {
    std::optional<EnvGuard> env;
    if (unbounded) env.emplace("KESTOVAN_UNBOUNDED", "1");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unbounded ? " (unbounded)" : ""));
      RuntimeLimitsConfig s;
      s.allow_unbounded_agent_loop = unbounded;
      c.set(s);
      s.clamp_bounds();
      c.check(s, unbounded);
    }
  }
}

TEST_F(RuntimeLimitsTest, ContextOverflowPair) {
  struct Case {
    std::uint32_t soft, hard, want_soft, want_hard;
  };
  const Case cases[] = {
      {0, 0, 7000, 9000},       {9900, 9000, 9800, 9950}, {2000, 1000, 3000, 4000},
      {8000, 7000, 8000, 8500}, {9999, 9999, 9800, 9950}, {7000, 9999, 7000, 9950},
  };
  for (const auto& c : cases) {
    RuntimeLimitsConfig s;
    s.context_overflow_soft_bps = c.soft;
    s.context_overflow_hard_bps = c.hard;
    s.clamp_bounds();
    EXPECT_EQ(s.context_overflow_soft_bps, c.want_soft) << c.soft << "/" << c.hard;
    EXPECT_EQ(s.context_overflow_hard_bps, c.want_hard) << c.soft << "/" << c.hard;
    EXPECT_GT(s.context_overflow_hard_bps, s.context_overflow_soft_bps);
  }
}

TEST_F(RuntimeLimitsTest, MetadataReaders) {
  const kt::ManifestMetadata meta = {
      {"s12", "12"},
      {"n12", 12},
      {"neg_s", "-3"},
      {"float", 12.5},
      {"float_int", 10.0},
      {"bool", true},
      {"word", "12 apples"},
      {"plus", " +7 "},
      {"lone_plus", "+"},
      {"empty", ""},
      {"big", "4294967296"},
      {"neg_n", -4},
      {"i64min", "-9223372036854775808"},
      {"overflow", "18446744073709551616"},
      {"null", nullptr},
      {"arr", json::array({1})},
  };
  EXPECT_EQ(kt::meta_u32(meta, "s12"), 12u);
  EXPECT_EQ(kt::meta_u32(meta, "n12"), 12u);
  EXPECT_EQ(kt::meta_u32(meta, "plus"), 7u);
  EXPECT_EQ(kt::meta_usize(meta, "big"), 4294967296u);
  EXPECT_EQ(kt::meta_u32(meta, "big"), std::nullopt);
  EXPECT_EQ(kt::meta_i64(meta, "neg_s"), -3);
  EXPECT_EQ(kt::meta_i64(meta, "neg_n"), -4);
  EXPECT_EQ(kt::meta_i64(meta, "i64min"), INT64_MIN);
  for (const char* key : {"neg_s", "float", "float_int", "bool", "word", "lone_plus", "empty", "neg_n", "overflow",
                          "null", "arr", "missing"}) {
    EXPECT_EQ(kt::meta_usize(meta, key), std::nullopt) << key;
  }
  EXPECT_EQ(kt::meta_i64(meta, "overflow"), std::nullopt);
  EXPECT_EQ(kt::meta_i64(meta, "lone_plus"), std::nullopt);
  EXPECT_EQ(kt::meta_i64({{"k", "-"}}, "k"), std::nullopt);
}

TEST_F(RuntimeLimitsTest, MergeWithManifestOverrides) {
  RuntimeLimitsConfig global;
  global.max_iterations = 30;
  global.workflow_run_ttl_secs = 3600;
  global.orchestration_default_budget_ms = 5000;

  auto merged = [&](kt::ManifestMetadata meta) {
    kt::AgentManifest manifest;
    manifest.metadata = std::move(meta);
    return EffectiveRuntimeLimits::from_global_and_manifest(global, manifest);
  };

  EXPECT_EQ(merged({}).max_iterations, 30u);
  EXPECT_EQ(merged({{"runtime_max_iterations", "12"}}).max_iterations, 12u);
  EXPECT_EQ(merged({{"runtime_max_iterations", 12}}).max_iterations, 12u);
  for (json bad : {json("-3"), json(12.5), json(true), json("12 more")}) {
    EXPECT_EQ(merged({{"runtime_max_iterations", bad}}).max_iterations, 30u) << bad.dump();
  }
  EXPECT_EQ(merged({{"runtime_max_iterations", 1000}}).max_iterations, 64u);
  EXPECT_EQ(merged({{"Runtime_max_iterations", 12}}).max_iterations, 30u);  // keys match exactly

  EXPECT_EQ(merged({{"runtime_workflow_run_ttl_secs", "None"}}).workflow_run_ttl_secs, std::nullopt);
  EXPECT_EQ(merged({{"runtime_workflow_run_ttl_secs", " "}}).workflow_run_ttl_secs, std::nullopt);
  EXPECT_EQ(merged({{"runtime_workflow_run_ttl_secs", nullptr}}).workflow_run_ttl_secs, std::nullopt);
  EXPECT_EQ(merged({{"runtime_workflow_run_ttl_secs", "null"}}).workflow_run_ttl_secs, std::nullopt);
  EXPECT_EQ(merged({{"runtime_workflow_run_ttl_secs", "NULL"}}).workflow_run_ttl_secs, 3600u);
  EXPECT_EQ(merged({{"runtime_workflow_run_ttl_secs", 0}}).workflow_run_ttl_secs, std::nullopt);
  EXPECT_EQ(merged({{"runtime_workflow_run_ttl_secs", "120"}}).workflow_run_ttl_secs, 120u);

  EXPECT_EQ(merged({{"runtime_snapshot_episodic_window_secs", "-10"}}).snapshot_episodic_window_secs, 1800);
  EXPECT_EQ(merged({{"runtime_snapshot_non_episodic_window_secs", "-10"}}).snapshot_non_episodic_window_secs, -10);
  EXPECT_EQ(merged({{"runtime_planner_max_wall_ms", 900}}).planner_max_wall_ms, 900u);
  EXPECT_EQ(merged({{"runtime_planner_max_repair_attempts", "2"}}).planner_max_repair_attempts, 2u);

  auto overflow = merged({{"runtime_context_overflow_soft_bps", 8000}, {"runtime_context_overflow_hard_bps", 5000}});
  EXPECT_EQ(overflow.context_overflow_soft_bps, 8000u);
  EXPECT_EQ(overflow.context_overflow_hard_bps, 8500u);

  // The manifest moves limits only within the ceilings of the current mode.
  global.allow_unbounded_agent_loop = true;
  EXPECT_EQ(merged({{"runtime_max_iterations", 1000}}).max_iterations, 64u);
  {
    EnvGuard on("KESTOVAN_UNBOUNDED", "1");
    EXPECT_EQ(merged({{"runtime_max_iterations", 1000}}).max_iterations, 512u);
  }
  EXPECT_EQ(warnings(), 0u);  // merging never logs
}

}  // namespace
