// The PLIX runtime-engine prelude and its approval step, over fakes of the engine bridge,
// the kernel, the graph writer and the learning recorder.
#include <gtest/gtest.h>

#include "agent_loop/fakes.hpp"
#include "kestovan/runtime/agent_loop/plix_runtime_prelude.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using test::EnvGuard;
using test::run;

using fakes::FakeBridge;
using fakes::FakeEngine;

class PreludeTest : public ::testing::Test {
 protected:
  EnvGuard kill{"KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE", std::nullopt};
  EnvGuard global{"PLIX_RUNTIME_ENGINE", std::nullopt};
  FakeEngine engine;
  fakes::FakeGates gates;
  fakes::FakeRecorder recorder;
  std::shared_ptr<fakes::FakeGraphWriter> writer = std::make_shared<fakes::FakeGraphWriter>();
  types::AgentManifest manifest;
  types::EffectiveRuntimeLimits limits;
  memory::Session session = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  // Each test uses an agent id of its own, so the process-wide bridge cache starts empty.
  std::string agent = types::AgentId::generate().to_string();

  void SetUp() override { manifest.name = "helper"; }
  std::optional<PlixBridgeTelemetry> prelude(const types::OrchestrationContext* o = nullptr) {
    return run(run_plix_runtime_engine_prelude("summarise my notes", agent, manifest, writer, limits, o, session,
                                               {engine, gates, recorder}));
  }
};

TEST_F(PreludeTest, SwitchReadsManifestEnvironmentAndKillSwitch) {
  manifest.plix_runtime_engine = false;
  EXPECT_FALSE(plix_runtime_engine_switch_active(manifest));
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {" 1", false}, {"true", false}, {"yes", false}}) {
    EnvGuard g("PLIX_RUNTIME_ENGINE", value);
    EXPECT_EQ(plix_runtime_engine_switch_active(manifest), on) << value;
  }
  manifest.plix_runtime_engine = true;
  EXPECT_TRUE(plix_runtime_engine_switch_active(manifest));
  EnvGuard off("KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE", " On ");
  EXPECT_FALSE(plix_runtime_engine_switch_active(manifest));
  EXPECT_FALSE(prelude());
  EXPECT_EQ(engine.constructed, 0);
}

TEST_F(PreludeTest, SuccessfulTurnReturnsTelemetryAndReusesTheBridge) {
  PlixBridgeTelemetry t;
  t.turn_status = PlixBridgeTurnStatus::StepLimitExceeded;
  t.steps_executed = 7;
  engine.bridge->answer = TurnOutcome{t};
  types::OrchestrationContext o;
  o.trace_id = "trace-1";
  auto before = plix_runtime_bridge_metrics();

  EXPECT_EQ(prelude(&o), t);
  EXPECT_EQ(prelude(), t);
  EXPECT_EQ(engine.constructed, 1);
  auto after = plix_runtime_bridge_metrics();
  EXPECT_EQ(after.cache_misses, before.cache_misses + 1);
  EXPECT_EQ(after.cache_hits, before.cache_hits + 1);
  EXPECT_EQ(writer->hooks(), (std::vector<std::string>{"episode", "episode"}));
  EXPECT_EQ(engine.logged, (std::vector<std::string>{"helper", "helper"}));
  EXPECT_EQ(engine.bridge->traces[0], (nlohmann::json{{"agent_id", agent}, {"trace_id", "trace-1"}}));
  EXPECT_EQ(engine.bridge->traces[1], (nlohmann::json{{"agent_id", agent}}));

  // Another cap is another bridge; a removed agent's bridges are built afresh.
  limits.max_agent_call_depth = 9;
  prelude();
  EXPECT_EQ(engine.constructed, 2);
  forget_plix_runtime_bridges(agent);
  limits.max_agent_call_depth = 5;
  prelude();
  EXPECT_EQ(engine.constructed, 3);
}

TEST_F(PreludeTest, SkipsAndFailuresOnlyLog) {
  test::LogCapture log("runtime");
  gates.conversation_only = true;
  EXPECT_FALSE(prelude());
  EXPECT_NE(log.text().find("debug plix-runtime-engine: skipping prelude for conversation-only turn agent=helper"),
            std::string::npos);
  gates.conversation_only = false;

  writer.reset();
  EXPECT_FALSE(prelude());
  EXPECT_NE(log.text().find("plix-runtime-engine: graph memory unavailable; continuing with Duskwell loop"),
            std::string::npos);
  writer = std::make_shared<fakes::FakeGraphWriter>();

  auto before = plix_runtime_bridge_metrics();
  engine.construct_error = "GraphMemoryWriter mutex is held; cannot construct bridge synchronously";
  EXPECT_FALSE(prelude());
  EXPECT_FALSE(prelude());  // not cached: tried again
  EXPECT_EQ(plix_runtime_bridge_metrics().construct_failures, before.construct_failures + 2);
  EXPECT_NE(log.text().find("failed to construct bridge; continuing with Duskwell loop agent=helper error="
                            "GraphMemoryWriter mutex is held"),
            std::string::npos);
  engine.construct_error.reset();

  engine.bridge->answer = std::unexpected(std::string("Graph validation failed: cycle"));
  EXPECT_FALSE(prelude());
  EXPECT_TRUE(recorder.validation_failures.empty());  // capital G: not the phrase
  engine.bridge->answer = std::unexpected(std::string("engine: graph validation failed: cycle"));
  EXPECT_FALSE(prelude());
  EXPECT_EQ(recorder.validation_failures, (std::vector<std::string>{"engine: graph validation failed: cycle"}));
  EXPECT_EQ(plix_runtime_bridge_metrics().run_failures, before.run_failures + 2);
  EXPECT_TRUE(writer->hooks().empty());
}

TEST_F(PreludeTest, ApprovalStep) {
  fakes::FakeKernel kernel;
  test::LogCapture log("runtime");
  EXPECT_TRUE(run(plix_runtime_engine_approval(nullptr, manifest, agent, "hi")));
  EXPECT_TRUE(run(plix_runtime_engine_approval(&kernel, manifest, agent, "hi")));  // not required
  kernel.approval_required = true;
  EXPECT_TRUE(run(plix_runtime_engine_approval(&kernel, manifest, agent, "h\u00e9llo")));
  EXPECT_EQ(kernel.approvals().back(),
            agent + "|plix_runtime_engine|helper requests plix-runtime-engine (message 6 chars)");  // bytes
  kernel.approval_answer = false;
  EXPECT_FALSE(run(plix_runtime_engine_approval(&kernel, manifest, agent, "hi")));
  EXPECT_NE(log.text().find("plix-runtime-engine: human approval denied \u2014 continuing with Duskwell loop "
                            "agent=helper"),
            std::string::npos);
  kernel.approval_answer = std::unexpected(std::string("approval queue closed"));
  EXPECT_FALSE(run(plix_runtime_engine_approval(&kernel, manifest, agent, "hi")));
  EXPECT_NE(log.text().find("approval request failed \u2014 continuing with Duskwell loop agent=helper "
                            "error=approval queue closed"),
            std::string::npos);
  manifest.plix_runtime_engine = false;  // an inactive switch asks nobody
  auto asked = kernel.approvals().size();
  EXPECT_TRUE(run(plix_runtime_engine_approval(&kernel, manifest, agent, "hi")));
  EXPECT_EQ(kernel.approvals().size(), asked);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
