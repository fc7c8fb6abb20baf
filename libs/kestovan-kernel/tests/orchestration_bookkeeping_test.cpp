#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/orchestration_trace.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "support/async.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using types::AgentId;

class Orchestration : public testing::KernelTest {
 protected:
  template <class Awaitable>
  auto run(Awaitable a) {
    return kestovan::test::run_on(pool_, std::move(a));
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  static types::OrchestrationContext context(const AgentId& orchestrator) {
    return types::OrchestrationContext::new_root(
        orchestrator, types::OrchestrationPattern(types::OrchestrationPatternAlternatives::AdHoc{}), std::nullopt);
  }

  asio::thread_pool pool_{4};
};

TEST_F(Orchestration, PoolWorkersSpawnWithinTheLimitAndKilledOnesFreeTheirPlace) {
  const fs::path outside =
      fs::path(home.data_home()).parent_path() / (home.data_home().filename().string() + "-abs.toml");
  write(home.data_home() / "pools" / "coder.toml", "name = \"coder\"\ntags = [\"code\"]\n");
  write(outside, "name = \"absolute\"\n");
  auto config = base_config();
  config.agent_pools = {{"coders", "pools/coder.toml", 2},
                        {"abs", outside, 1},
                        {"closed", "pools/coder.toml", 0},
                        {"missing", "pools/none.toml", 1}};
  auto k = boot(config);
  auto h = k->kernel_handle();

  auto first = run(h->spawn_agent_pool_worker("coders", std::nullopt)).value();
  auto second = run(h->spawn_agent_pool_worker("coders", std::nullopt)).value();
  EXPECT_EQ(first.second, "coder");
  EXPECT_EQ(second.second, "coder-2");  // one manifest, several workers: each needs a name of its own
  EXPECT_EQ(run(h->spawn_agent_pool_worker("coders", std::nullopt)).error(), "Pool coders is at max_instances (2)");
  EXPECT_EQ(h->list_agent_pools()[0].dump(), nlohmann::json({{"agent_ids", {first.first, second.first}},
                                                             {"manifest_path", "pools/coder.toml"},
                                                             {"max_instances", 2},
                                                             {"name", "coders"},
                                                             {"running", 2}})
                                                 .dump());

  ASSERT_TRUE(h->kill_agent(first.first).has_value());
  EXPECT_EQ(h->list_agent_pools()[0]["agent_ids"], nlohmann::json::array({second.first}));
  auto third = run(h->spawn_agent_pool_worker("coders", std::nullopt)).value();
  EXPECT_EQ(third.second, "coder");

  EXPECT_EQ(run(h->spawn_agent_pool_worker("abs", std::nullopt)).value().second, "absolute");
  EXPECT_EQ(run(h->spawn_agent_pool_worker("closed", std::nullopt)).error(), "Pool closed is at max_instances (0)");
  EXPECT_TRUE(run(h->spawn_agent_pool_worker("missing", std::nullopt))
                  .error()
                  .starts_with("read pool manifest " + (home.data_home() / "pools" / "none.toml").string() + ": "));
  EXPECT_EQ(run(h->spawn_agent_pool_worker("Coders", std::nullopt)).error(), "Unknown agent pool: Coders");
  // A failed spawn gives its place back.
  EXPECT_EQ(h->list_agent_pools()[3]["running"], 0);
  write(home.data_home() / "pools" / "none.toml", "name = \"late\"\n");
  EXPECT_TRUE(run(h->spawn_agent_pool_worker("missing", std::nullopt)).has_value());
}

TEST_F(Orchestration, ConcurrentPoolSpawnsStayWithinTheLimit) {
  write(home.data_home() / "pools" / "w.toml", "name = \"w\"\n");
  auto config = base_config();
  config.agent_pools = {{"wide", "pools/w.toml", 3}};
  auto k = boot(config);
  auto h = k->kernel_handle();
  std::vector<std::future<std::expected<runtime::SpawnedAgent, std::string>>> spawns;
  for (int i = 0; i < 12; ++i)
    spawns.push_back(kestovan::test::spawn_future(pool_, h->spawn_agent_pool_worker("wide", std::nullopt)));
  std::size_t made = 0;
  for (auto& f : spawns) made += f.get().has_value() ? 1 : 0;
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, 3u);
  EXPECT_EQ(h->list_agent_pools()[0]["running"], made);
}

TEST_F(Orchestration, PoolWorkersSpawnUnderTheirParent) {
  write(home.data_home() / "pools" / "w.toml", "name = \"helper\"\n[capabilities]\ntools = [\"shell_exec\"]\n");
  auto config = base_config();
  config.agent_pools = {{"helpers", "pools/w.toml", 2}};
  auto k = boot(config);
  auto h = k->kernel_handle();
  auto lead = run(h->spawn_agent("name = \"lead\"\n[capabilities]\ntools = [\"*\"]\n", std::nullopt)).value();
  auto weak = run(h->spawn_agent("name = \"weak\"\n[capabilities]\ntools = [\"file_read\"]\n", std::nullopt)).value();
  auto worker = run(h->spawn_agent_pool_worker("helpers", lead.first)).value();
  EXPECT_EQ(k->registry().get(*AgentId::from_str(lead.first))->children,
            std::vector<AgentId>{*AgentId::from_str(worker.first)});
  EXPECT_TRUE(
      run(h->spawn_agent_pool_worker("helpers", weak.first)).error().starts_with("Privilege escalation denied"));
  EXPECT_EQ(h->list_agent_pools()[0]["running"], 1);
}

TEST_F(Orchestration, ParkedContextsResolveNamesReplaceEachOtherAndGetTheDefaultBudget) {
  auto config = base_config();
  config.runtime_limits.orchestration_default_budget_ms = 45000;
  auto k = boot(config);
  auto h = k->kernel_handle();
  const auto id = run(h->spawn_agent("name = \"callee\"\n", std::nullopt)).value();
  const auto callee = *AgentId::from_str(id.first);
  auto first = context(callee);
  first.remaining_budget_ms = 5;
  ASSERT_TRUE(h->set_pending_orchestration_ctx("callee", first).has_value());
  auto second = context(callee);
  ASSERT_TRUE(h->set_pending_orchestration_ctx(id.first, second).has_value());
  auto parked = k->take_pending_orchestration_context(callee).value();
  EXPECT_EQ(parked.trace_id, second.trace_id);
  EXPECT_EQ(parked.remaining_budget_ms, 45000u);

  ASSERT_TRUE(h->set_pending_orchestration_ctx("callee", first).has_value());
  EXPECT_EQ(k->take_pending_orchestration_context(callee)->remaining_budget_ms, 5u);
  EXPECT_EQ(h->set_pending_orchestration_ctx("Callee", first).error(), "Agent not found: Callee");
}

TEST_F(Orchestration, TraceEventsAreKeptAndBroadcastOnlyFromTheRuntime) {
  auto k = boot();
  auto h = k->kernel_handle();
  types::OrchestrationTraceEvent event;
  event.trace_id = "t-1";
  event.agent_id = AgentId::generate();
  h->record_orchestration_trace(event);
  EXPECT_EQ(k->orchestration_traces().events_snapshot().size(), 1u);
  auto is_trace = [](const types::Event& e) {
    return e.payload.kind() == types::EventPayload::Kind::OrchestrationTrace;
  };
  auto history = run(k->event_bus()->history(100));
  EXPECT_TRUE(std::none_of(history.begin(), history.end(), is_trace));

  testing::Runtime runtime;
  k->start_background_agents(runtime.executor());
  event.trace_id = "t-2";
  h->record_orchestration_trace(event);
  EXPECT_EQ(k->orchestration_traces().events_snapshot().size(), 2u);
  ASSERT_TRUE(testing::eventually([&] {
    auto seen = run(k->event_bus()->history(100));
    return std::any_of(seen.begin(), seen.end(), is_trace);
  }));
  auto seen = run(k->event_bus()->history(100));
  auto broadcast = std::find_if(seen.begin(), seen.end(), is_trace);
  EXPECT_EQ(std::get<types::OrchestrationTraceEvent>(broadcast->payload.value).trace_id, "t-2");
  EXPECT_EQ(broadcast->source, event.agent_id);
  k->shutdown();
}

TEST_F(Orchestration, TheQuotaTreeBillsInheritingChildrenToTheirParent) {
  auto k = boot();
  auto spawn = [&](std::string name, std::optional<AgentId> parent, std::function<void(types::AgentManifest&)> tweak) {
    types::AgentManifest m;
    m.name = std::move(name);
    tweak(m);
    return k->spawn_agent_with_parent(std::move(m), parent).value();
  };
  const auto lead = spawn("lead", std::nullopt, [](types::AgentManifest& m) {
    m.resources.max_llm_tokens_per_hour = 1000;
    m.resources.max_cost_per_hour_usd = 2.5;
    m.resources.max_tool_calls_per_minute = 7;
    m.resources.max_subagents = 3;
  });
  const auto child = spawn("child", lead, [](types::AgentManifest& m) {
    m.metadata["inherit_parent_quota"] = true;
    m.resources.max_llm_tokens_per_hour = 10;
    m.resources.max_subagents = 1;
  });
  const auto grandchild = spawn("grandchild", child, [](types::AgentManifest& m) {
    m.metadata["inherit_parent_quota"] = "true";  // only the boolean counts
    m.resources.max_llm_tokens_per_hour = 20;
  });
  const auto ghost = AgentId::generate();
  k->registry().add_child(lead, ghost);
  types::TokenUsage usage;
  usage.input_tokens = 40;
  usage.output_tokens = 2;
  k->scheduler().record_usage(lead, usage);

  const auto tree = k->orchestration_quota_tree_node(lead).value();
  EXPECT_EQ(tree.quota.active_subagents, 2u);  // the ghost counts, without a node
  EXPECT_EQ(tree.quota.spawn_subtree_height, 2u);
  EXPECT_EQ(tree.quota.used_llm_tokens, 42u);
  EXPECT_FALSE(tree.quota.llm_token_billing_agent_id);
  ASSERT_EQ(tree.children.size(), 1u);
  const auto& c = tree.children[0].quota;
  EXPECT_TRUE(c.inherits_parent);
  EXPECT_EQ(c.max_llm_tokens_per_hour, 1000u);
  EXPECT_EQ(c.max_cost_per_hour_usd, 2.5);
  EXPECT_EQ(c.max_tool_calls_per_minute, 7u);
  EXPECT_EQ(c.used_llm_tokens, 42u);
  EXPECT_EQ(c.llm_token_billing_agent_id, lead);
  EXPECT_EQ(c.max_subagents, 1u);
  const auto& g = tree.children[0].children.at(0);
  EXPECT_EQ(g.agent_id, grandchild);
  EXPECT_FALSE(g.quota.inherits_parent);
  EXPECT_EQ(g.quota.max_llm_tokens_per_hour, 20u);

  const std::string json = base::to_json(tree.children[0].children[0]);
  EXPECT_TRUE(json.starts_with("{\"agent_id\":\"" + grandchild.to_string() +
                               "\",\"name\":\"grandchild\",\"quota\":{"
                               "\"max_llm_tokens_per_hour\":20,\"used_llm_tokens\":0,"))
      << json;
  EXPECT_EQ(json.find("llm_token_billing_agent_id"), std::string::npos);
  EXPECT_FALSE(k->orchestration_quota_tree_node(ghost));
}

}  // namespace
}  // namespace kestovan::kernel
