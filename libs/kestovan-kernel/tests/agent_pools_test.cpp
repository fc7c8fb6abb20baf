#include "kestovan/kernel/agent_pools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/registry.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

types::AgentEntry worker(std::string name) {
  types::AgentManifest m;
  m.name = name;
  return types::AgentEntry::spawned(types::AgentId::generate(), std::move(name), std::move(m),
                                    types::SessionId::generate(), std::nullopt, base::Timestamp::now());
}

TEST(AgentPools, ListsEveryConfiguredPoolWithItsRegisteredWorkers) {
  test::TempDir dir;
  AgentRegistry registry(dir.path());
  AgentPoolWorkers recorded;
  auto a = worker("w-a"), b = worker("w-b"), c = worker("w-c");
  for (auto* w : {&a, &b, &c}) ASSERT_TRUE(registry.register_agent(*w));
  recorded.record("coders", a.id);
  recorded.record("coders", b.id);
  recorded.record("coders", c.id);
  ASSERT_TRUE(registry.remove(b.id));  // killed: neither listed nor counted, still recorded
  recorded.record("gone", worker("never-registered").id);

  const std::vector<types::AgentPoolConfigEntry> pools = {
      {"coders", "pools/coder.toml", 4}, {"idle", "pools/idle.toml", 2}, {"gone", "g.toml", 1}};
  auto listed = list_agent_pools(pools, recorded, registry);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].dump(), nlohmann::json({{"agent_ids", {a.id.to_string(), c.id.to_string()}},
                                              {"manifest_path", "pools/coder.toml"},
                                              {"max_instances", 4},
                                              {"name", "coders"},
                                              {"running", 2}})
                                  .dump());
  EXPECT_EQ(listed[1].dump(),
            R"({"agent_ids":[],"manifest_path":"pools/idle.toml","max_instances":2,"name":"idle","running":0})");
  EXPECT_EQ(listed[2]["running"], 0);
  EXPECT_EQ(recorded.workers("coders").size(), 3u);  // the listing filters a copy only
  EXPECT_TRUE(list_agent_pools({}, recorded, registry).empty());
}

class KernelPools : public testing::KernelTest {};

TEST_F(KernelPools, TheKernelListsItsConfiguredPools) {
  auto config = base_config();
  config.agent_pools = {{"coders", "pools/coder.toml", 3}};
  auto kernel = boot(std::move(config));
  ASSERT_TRUE(kernel);
  auto assistant = kernel->registry().list().at(0).id;
  kernel->agent_pool_workers().record("coders", assistant);
  auto listed = kernel->list_agent_pools();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["agent_ids"], nlohmann::json::array({assistant.to_string()}));
}

}  // namespace
}  // namespace kestovan::kernel
