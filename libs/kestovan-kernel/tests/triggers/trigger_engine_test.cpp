#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/kernel/triggers.hpp"

namespace kestovan::kernel {
namespace {

using P = TriggerPattern;
using Life = types::LifecycleEventAlternatives;
using Sys = types::SystemEventAlternatives;

types::Event event_of(types::EventPayload payload, types::AgentId source = types::AgentId::generate()) {
  return types::Event::create(source, types::EventTarget(types::EventTargetAlternatives::Broadcast{}),
                              std::move(payload));
}
types::Event lifecycle(types::LifecycleEvent e) { return event_of(types::EventPayload(std::move(e))); }
types::Event system(types::SystemEvent e) { return event_of(types::EventPayload(std::move(e))); }
types::Event memory(std::string key) {
  return event_of(types::EventPayload(types::MemoryDelta{types::MemoryOperation::Updated, std::move(key), {}}));
}

TEST(TriggerPatterns, MatchTable) {
  const auto id = types::AgentId::generate();
  const auto spawned = lifecycle(types::LifecycleEvent(Life::Spawned{id, "researcher-2"}));
  const auto crashed = lifecycle(types::LifecycleEvent(Life::Crashed{id, "boom"}));
  const auto started = system(types::SystemEvent(Sys::KernelStarted{}));
  const auto quota = system(types::SystemEvent(Sys::QuotaWarning{id, "tokens", 91.5F}));
  const auto mem = memory("user.prefs.theme");
  struct Case {
    P pattern;
    const types::Event* event;
    bool matches;
  };
  const std::vector<Case> cases = {
      {P{P::AgentSpawned{"*"}}, &spawned, true},
      {P{P::AgentSpawned{""}}, &spawned, true},
      {P{P::AgentSpawned{"research"}}, &spawned, true},
      {P{P::AgentSpawned{"Research"}}, &spawned, false},
      {P{P::AgentSpawned{"*"}}, &crashed, false},
      {P{P::AgentTerminated{}}, &crashed, true},
      {P{P::AgentTerminated{}}, &spawned, false},
      {P{P::Lifecycle{}}, &crashed, true},
      {P{P::Lifecycle{}}, &started, false},
      {P{P::System{}}, &started, true},
      {P{P::SystemKeyword{"QUOTA"}}, &quota, true},
      {P{P::SystemKeyword{"resource"}}, &quota, true},  // field names are part of the rendering
      {P{P::SystemKeyword{"quota"}}, &started, false},
      {P{P::ContentMatch{"KERNEL"}}, &started, true},
      {P{P::ContentMatch{"kernel"}}, &mem, false},
      {P{P::MemoryUpdate{}}, &mem, true},
      {P{P::MemoryKeyPattern{"*"}}, &mem, true},
      {P{P::MemoryKeyPattern{"prefs"}}, &mem, true},
      {P{P::MemoryKeyPattern{"PREFS"}}, &mem, false},
      {P{P::MemoryKeyPattern{"prefs"}}, &started, false},
      {P{P::All{}}, &crashed, true},
      {P{P::OrchestrationTrace{}}, &started, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.to_json().dump() + " on " + describe_event(*c.event));
    EXPECT_EQ(pattern_matches(c.pattern, *c.event, describe_event(*c.event)), c.matches);
  }
}

TEST(TriggerPatterns, Descriptions) {
  const auto id = types::AgentId::generate();
  const std::string ids = id.to_string();
  std::string long_content(150, 'x');
  long_content += std::string(60, 'e') + "é";  // 2-byte character straddling byte 200
  const std::vector<std::pair<types::Event, std::string>> cases = {
      {lifecycle(types::LifecycleEvent(Life::Spawned{id, "bob"})), "Agent 'bob' (id: " + ids + ") was spawned"},
      {lifecycle(types::LifecycleEvent(Life::Terminated{id, "done"})), "Agent " + ids + " terminated: done"},
      {system(types::SystemEvent(Sys::KernelStarted{})), "Kernel started"},
      {system(types::SystemEvent(Sys::QuotaWarning{id, "tokens", 91.25F})),
       "Quota warning: agent " + ids + ", tokens at 91.2%"},
      {system(types::SystemEvent(Sys::QuotaEnforced{id, 1.5, 2.0})),
       "Quota enforced: agent " + ids + ", spent $1.5000 / $2.0000"},
      {system(types::SystemEvent(Sys::CronJobFailed{"j1", "nightly", id, "bad", std::string("plix_run")})),
       "Cron job failed (plix_run): nightly (j1) for agent " + ids + ": bad"},
      {system(types::SystemEvent(Sys::CronJobCompleted{"j1", "nightly", id, "ok", std::nullopt})),
       "Cron job completed: nightly (j1) for agent " + ids + ": ok"},
      {system(types::SystemEvent(Sys::AgentActivity{"thinking", std::nullopt})), "Agent activity: thinking"},
      {event_of(types::EventPayload(types::MemoryDelta{types::MemoryOperation::Created, "k", id})),
       "Memory Created on key 'k' for agent " + ids},
      {event_of(types::EventPayload(types::ToolOutput{"shell", "u1", long_content, false, 12})),
       "Tool 'shell' failed (12ms): " + std::string(150, 'x') + std::string(50, 'e')},
      {event_of(types::EventPayload(base::Bytes{1, 2, 3})), "Custom event (3 bytes)"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(describe_event(event), text);
}

TEST(TriggerPatterns, JsonFormsRoundTripAndUnknownKindsAreRefused) {
  const std::vector<std::string> forms = {
      R"("lifecycle")",
      R"("all")",
      R"({"agent_spawned":{"name_pattern":"*"}})",
      R"({"content_match":{"substring":"deploy"}})",
      R"({"memory_key_pattern":{"key_pattern":"prefs"}})",
      R"({"system_keyword":{"keyword":"quota"}})",
      R"({"orchestration_trace":{"event_types":["agent_failed"],"orchestrator_id":null,"trace_id_substring":"wf:"}})",
  };
  for (const auto& text : forms) {
    auto parsed = nlohmann::json::parse(text);
    auto read = P::from_json(parsed);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(read->to_json(), parsed);
  }
  auto partial = P::from_json(nlohmann::json::parse(R"({"orchestration_trace":{"event_types":[]}})"));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(std::get<P::OrchestrationTrace>(partial->value).orchestrator_id);
  // A variant without fields also reads from its one-key object holding null.
  for (const std::string bare : {"lifecycle", "agent_terminated", "system", "memory_update", "all"}) {
    auto read = P::from_json(nlohmann::json{{bare, nullptr}});
    ASSERT_TRUE(read) << bare;
    EXPECT_EQ(read->to_json(), bare);
  }
  EXPECT_FALSE(P::from_json(nlohmann::json{{"content_match", nullptr}}));
  for (const std::string bad : {R"("Lifecycle")", R"("agentspawned")", R"({"agent_spawned":{}})",
                                R"({"content_match":{"substring":1}})", R"({"a":1,"b":2})", "3"})
    EXPECT_FALSE(P::from_json(nlohmann::json::parse(bad))) << bad;
}

TEST(TriggerPatterns, ProactiveConditions) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"all", "all"},
      {" ALL ", "all"},
      {"event:System", "system"},
      {"event: agent_spawned", "agent_spawned"},
      {"event:memory_update", "memory_update"},
      {"memory:", "memory_key_pattern"},
      {"EVENT:system", std::nullopt},
      {"Memory:key", std::nullopt},
      {"event:crash", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    auto p = P::parse_condition(text);
    ASSERT_EQ(p.has_value(), kind.has_value()) << text;
    if (p) {
      EXPECT_EQ(p->kind(), *kind) << text;
    }
  }
  EXPECT_EQ(std::get<P::AgentSpawned>(P::parse_condition("event:agent_spawned")->value).name_pattern, "*");
}

TEST(TriggerEngine, FiresRendersAndStopsAtItsLimit) {
  LiveTriggerEngine engine;
  const auto agent = types::AgentId::generate();
  const auto once = engine.register_trigger(agent, P{P::All{}}, "saw {{event}} / {{event}}", 1);
  const auto plain = engine.register_trigger(agent, P{P::ContentMatch{"kernel"}}, "no placeholder", 0);
  auto first = engine.evaluate(system(types::SystemEvent(Sys::KernelStarted{})), 5000);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].agent_id, agent);
  EXPECT_EQ(first[0].prompt, "saw Kernel started / Kernel started");
  EXPECT_EQ(first[1].prompt, "no placeholder");
  const auto& ctx = *first[0].context;
  EXPECT_EQ(ctx.trace_id, "trigger-wake-" + once.to_string());
  EXPECT_EQ(ctx.shared_vars.at("trigger_id"), once.to_string());
  EXPECT_EQ(ctx.shared_vars.at("trigger_pattern"), "all");
  EXPECT_EQ(ctx.shared_vars.at("trigger_event_preview"), "Kernel started");
  EXPECT_EQ(ctx.remaining_budget_ms, 5000u);
  // The used-up trigger is switched off by the next event, whatever it is, and stays listed.
  EXPECT_TRUE(engine.evaluate(memory("k"), std::nullopt).empty());
  auto listed = engine.list_agent_triggers(agent);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].enabled);
  EXPECT_EQ(listed[0].fire_count, 1u);
  EXPECT_TRUE(listed[1].enabled);
  EXPECT_TRUE(engine.remove(plain));
  EXPECT_FALSE(engine.remove(plain));
}

TEST(TriggerEngine, TakeRestoreAndReassign) {
  LiveTriggerEngine engine;
  const auto a = types::AgentId::generate();
  const auto b = types::AgentId::generate();
  const auto old_id = engine.register_trigger(a, P{P::System{}}, "x", 0);
  auto taken = engine.take_agent_triggers(a);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(engine.list_agent_triggers(a).empty());
  EXPECT_EQ(engine.restore_triggers(b, taken), 1u);
  auto restored = engine.list_agent_triggers(b);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].id, old_id);
  EXPECT_FALSE(engine.remove(old_id));
  EXPECT_EQ(engine.reassign_agent_triggers(a, b), 0u);
  EXPECT_EQ(engine.reassign_agent_triggers(b, a), 1u);
  EXPECT_EQ(engine.list_agent_triggers(a).at(0).id, restored[0].id);
  EXPECT_EQ(engine.remove_agent_triggers(a), 1u);
}

TEST(TriggerEngine, WokenTurnsWakeOneLevelHigherUpToTheLimit) {
  LiveTriggerEngine engine;
  const auto agent = types::AgentId::generate();
  engine.register_trigger(agent, P{P::All{}}, "again", 0);
  auto from_agent = [&] { return event_of(types::EventPayload(types::SystemEvent(Sys::KernelStarted{})), agent); };
  // An ordinary event of the agent fires its own trigger at level 1.
  auto level = [](const std::vector<TriggerDispatch>& d) {
    return d.at(0).context->shared_vars.at("trigger_wake_level");
  };
  EXPECT_EQ(level(engine.evaluate(from_agent(), std::nullopt)), 1);
  for (std::int64_t running = 1; running < kMaxWakeLevel; ++running) {
    engine.wake_begins(agent, running);
    EXPECT_EQ(level(engine.evaluate(from_agent(), std::nullopt)), running + 1);
    engine.wake_ends(agent, running);
  }
  engine.wake_begins(agent, kMaxWakeLevel);
  EXPECT_TRUE(engine.evaluate(from_agent(), std::nullopt).empty());
  engine.wake_ends(agent, kMaxWakeLevel);
  EXPECT_EQ(engine.evaluate(from_agent(), std::nullopt).size(), 1u);
  // The in-flight slots are bounded.
  std::size_t taken = 0;
  while (engine.take_dispatch_slot()) ++taken;
  EXPECT_EQ(taken, kMaxDispatchesInFlight);
  engine.release_dispatch_slot();
  EXPECT_TRUE(engine.take_dispatch_slot());
}

}  // namespace
}  // namespace kestovan::kernel
