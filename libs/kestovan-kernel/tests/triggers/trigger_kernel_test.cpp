#include <gtest/gtest.h>

#include "../turn_fixture.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "support/async.hpp"

namespace kestovan::kernel::testing {
namespace {

class TriggerKernelTest : public TurnTest {};

TEST_F(TriggerKernelTest, ASpawnWakesTheAgentSpawnedTriggerThroughTheBus) {
  ASSERT_TRUE(boot_fake());
  auto engine = std::dynamic_pointer_cast<LiveTriggerEngine>(kernel->services().triggers);
  ASSERT_TRUE(engine);
  const auto watcher = spawn("watcher");
  const auto stranger = types::AgentId::generate();
  auto refused = kernel->register_trigger(stranger, TriggerPattern{TriggerPattern::All{}}, "x", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Agent not found: " + stranger.to_string());
  ASSERT_TRUE(kernel->register_trigger(watcher, TriggerPattern{TriggerPattern::AgentSpawned{"helper"}},
                                       "Noticed: {{event}}", 0));
  kernel->start_background_agents(rt.executor());
  provider.push(test::FakeReply::text("welcome"));
  const auto helper = spawn("helper-1");
  ASSERT_TRUE(eventually([&] { return provider.model_calls().size() == 1; }));
  EXPECT_NE(provider.body(0).dump().find("Noticed: Agent 'helper-1' (id: " + helper.to_string() + ") was spawned"),
            std::string::npos);
  // The spawn is on the bus too.
  ASSERT_TRUE(eventually([&] {
    auto k = kernel;
    auto events = kestovan::test::run_on(rt.executor(), k->event_bus()->history(100));
    for (const auto& e : events)
      if (const auto* life = std::get_if<types::LifecycleEvent>(&e.payload.value))
        if (const auto* s = std::get_if<types::LifecycleEventAlternatives::Spawned>(&life->value))
          if (s->agent_id == helper) return true;
    return false;
  }));
  EXPECT_EQ(engine->list_agent_triggers(watcher).at(0).fire_count, 1u);
  kernel->shutdown();
}

}  // namespace
}  // namespace kestovan::kernel::testing
