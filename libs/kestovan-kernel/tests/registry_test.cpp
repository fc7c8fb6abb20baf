#include "kestovan/kernel/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kestovan/base/file.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using types::AgentEntry;
using types::AgentId;

AgentEntry entry(std::string name, std::vector<std::string> tags = {}) {
  types::AgentManifest m;
  m.name = name;
  m.tags = std::move(tags);
  return AgentEntry::spawned(AgentId::generate(), std::move(name), std::move(m), types::SessionId::generate(),
                             std::nullopt, base::Timestamp::now());
}

std::vector<nlohmann::json> lifecycle_lines(const fs::path& home) {
  std::vector<nlohmann::json> out;
  std::ifstream in(home / "product_telemetry" / "agent_lifecycle.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

class Registry : public ::testing::Test {
 protected:
  test::TempDir home;
  AgentRegistry registry{home.path()};
};

TEST_F(Registry, OneNameRegisteredFromManyThreadsHasOneWinner) {
  constexpr int kThreads = 16;
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      auto r = registry.register_agent(entry("shared-name"));
      if (r)
        ++winners;
      else if (r.error().to_string() == "Agent already exists: shared-name")
        ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(registry.list().size(), 1u);
  EXPECT_EQ(lifecycle_lines(home.path()).size(), 1u);  // refused registrations write nothing
}

TEST_F(Registry, LifecycleLinesFromManyThreadsStayWholeAndNameNoAgent) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = entry("agent-" + std::to_string(t) + "-" + std::to_string(i));
        e.mode = types::AgentMode::Assist;
        const AgentId id = e.id;
        ASSERT_TRUE(registry.register_agent(std::move(e)));
        ASSERT_TRUE(registry.remove(id));
      }
    });
  for (auto& t : threads) t.join();

  const auto lines = lifecycle_lines(home.path());  // each parses as one object
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kEach));
  std::size_t registers = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.size(), 3u) << l.dump();
    EXPECT_EQ(l["agent_mode"], "assist");
    EXPECT_EQ(l["day"], product_telemetry_jsonl::utc_day_label());
    registers += l["action"] == "register";
  }
  EXPECT_EQ(registers, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(base::read_file(home.path() / "product_telemetry" / "agent_lifecycle.jsonl")->find("agent-"),
            std::string::npos);
}

TEST_F(Registry, RenameMovesTheAgentFolderAndTheIndex) {
  auto a = entry("alpha");
  const AgentId id = a.id;
  ASSERT_TRUE(registry.register_agent(std::move(a)));
  fs::create_directories(home.path() / "agents" / "alpha");
  std::ofstream(home.path() / "agents" / "alpha" / "agent.toml") << "name = \"alpha\"\n";

  ASSERT_TRUE(registry.update_name(id, "beta"));
  EXPECT_FALSE(fs::exists(home.path() / "agents" / "alpha"));
  EXPECT_EQ(base::read_file(home.path() / "agents" / "beta" / "agent.toml").value(), "name = \"alpha\"\n");
  EXPECT_FALSE(registry.find_by_name("alpha"));
  auto found = registry.find_by_name("beta");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->manifest.name, "beta");

  EXPECT_TRUE(registry.update_name(id, "beta"));  // its own name: nothing moves
  EXPECT_TRUE(fs::exists(home.path() / "agents" / "beta"));

  auto other = entry("gamma");
  const AgentId other_id = other.id;
  ASSERT_TRUE(registry.register_agent(std::move(other)));
  EXPECT_EQ(registry.update_name(id, "gamma").error().to_string(), "Agent already exists: gamma");

  fs::create_directories(home.path() / "agents" / "delta");
  EXPECT_EQ(registry.update_name(id, "delta").error().to_string(),
            "Agent already exists: agents/delta already exists on disk");
  EXPECT_TRUE(registry.find_by_name("beta"));  // a failed rename changes nothing

  // Without a folder only the names change.
  ASSERT_TRUE(registry.update_name(other_id, "epsilon"));
  EXPECT_FALSE(fs::exists(home.path() / "agents" / "epsilon"));
  // Nor may an agent without a folder take over a folder someone left behind.
  EXPECT_FALSE(registry.update_name(other_id, "delta"));
  EXPECT_TRUE(registry.find_by_name("epsilon"));
}

TEST_F(Registry, RenameRefusesNamesThatAreNotOneFolderComponent) {
  auto a = entry("alpha");
  const AgentId id = a.id;
  ASSERT_TRUE(registry.register_agent(std::move(a)));
  fs::create_directories(home.path() / "agents" / "alpha");
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../escape", "sub/dir", "/abs", std::string("nul\0x", 5), "back\\slash",
                                "   ", std::string(256, 'n')}) {
    SCOPED_TRACE(bad);
    auto r = registry.update_name(id, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid input: ")) << r.error();
  }
  EXPECT_TRUE(registry.update_name(id, std::string(255, 'n')));  // the longest folder name
  EXPECT_TRUE(registry.update_name(id, "alpha"));
  EXPECT_TRUE(fs::is_directory(home.path() / "agents" / "alpha"));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "agents"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
  EXPECT_TRUE(registry.find_by_name("alpha"));
}

TEST_F(Registry, RemovedNamesAreFreeAgainAndUnknownIdsAreNotFound) {
  auto a = entry("alpha", {"t1", "t2"});
  const AgentId id = a.id;
  ASSERT_TRUE(registry.register_agent(std::move(a)));
  std::string seen;
  EXPECT_TRUE(registry.contains(id));
  EXPECT_TRUE(registry.visit(id, [&](const AgentEntry& e) { seen = e.name; }));
  EXPECT_EQ(seen, "alpha");
  auto removed = registry.remove(id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "alpha");
  EXPECT_FALSE(registry.contains(id));
  EXPECT_FALSE(registry.visit(id, [&](const AgentEntry&) { ADD_FAILURE() << "visited a removed agent"; }));
  EXPECT_FALSE(registry.find_by_name("alpha"));
  EXPECT_TRUE(registry.register_agent(entry("alpha")));

  const AgentId ghost = AgentId::generate();
  const std::string not_found = "Agent not found: " + ghost.to_string();
  EXPECT_EQ(registry.remove(ghost).error().to_string(), not_found);
  EXPECT_EQ(registry.set_state(ghost, types::AgentState::Suspended).error().to_string(), not_found);
  EXPECT_EQ(registry.update_name(ghost, "x").error().to_string(), not_found);
  EXPECT_EQ(registry.update_model(ghost, "m").error().to_string(), not_found);
  EXPECT_FALSE(registry.get(ghost));
}

TEST_F(Registry, ManifestUpdatesReplaceOnlyTheirFields) {
  auto a = entry("alpha", {"old"});
  a.manifest.tool_allowlist = {"keep"};
  a.manifest.metadata["other"] = 1;
  const AgentId id = a.id;
  ASSERT_TRUE(registry.register_agent(std::move(a)));

  ASSERT_TRUE(registry.update_tool_filters(id, std::nullopt, std::vector<std::string>{"shell_exec"}));
  ASSERT_TRUE(registry.update_max_iterations(id, 12));
  ASSERT_TRUE(registry.update_native_planner_mode(id, false));
  ASSERT_TRUE(registry.update_resources(id, 2.5, std::nullopt, std::nullopt, 1000));
  ASSERT_TRUE(registry.update_model_provider_config(id, "m", "p", std::nullopt, "http://b"));
  auto e = registry.get(id).value();
  EXPECT_EQ(e.manifest.tool_allowlist, std::vector<std::string>{"keep"});
  EXPECT_EQ(e.manifest.tool_blocklist, std::vector<std::string>{"shell_exec"});
  ASSERT_TRUE(e.manifest.autonomous);
  EXPECT_EQ(e.manifest.autonomous->max_iterations, 12u);
  EXPECT_EQ(e.manifest.autonomous->heartbeat_interval_secs, 30u);
  EXPECT_EQ(e.manifest.autonomous->max_restarts, 10u);
  EXPECT_EQ(e.manifest.metadata["planner_mode"], "off");
  EXPECT_EQ(e.manifest.metadata["other"], 1);
  EXPECT_EQ(e.manifest.resources.max_cost_per_hour_usd, 2.5);
  EXPECT_EQ(e.manifest.resources.max_cost_per_day_usd, 0.0);
  EXPECT_EQ(e.manifest.resources.max_llm_tokens_per_hour, 1000u);
  // The quota read alone matches the entry's; an unknown agent has none.
  const auto quota = registry.resources(id);
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->max_cost_per_hour_usd, 2.5);
  EXPECT_EQ(quota->max_llm_tokens_per_hour, 1000u);
  EXPECT_FALSE(registry.resources(AgentId::generate()));
  EXPECT_EQ(e.manifest.model.model, "m");
  EXPECT_EQ(e.manifest.model.provider, "p");
  EXPECT_FALSE(e.manifest.model.api_key_env);
  EXPECT_EQ(e.manifest.model.base_url, "http://b");

  types::AgentManifest next;
  next.name = "other-name";
  next.tags = {"new"};
  ASSERT_TRUE(registry.replace_manifest(id, next));
  auto replaced = registry.get(id).value();
  EXPECT_EQ(replaced.tags, std::vector<std::string>{"new"});
  EXPECT_EQ(replaced.name, "alpha");  // the name index does not follow the manifest
  EXPECT_TRUE(registry.find_by_name("alpha"));
}

TEST_F(Registry, ForEachVisitsTheEntriesListCopiesInItsOrder) {
  AgentId gone;
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    auto e = entry(name);
    if (std::string_view(name) == "a2") gone = e.id;
    ASSERT_TRUE(registry.register_agent(std::move(e)));
  }
  ASSERT_TRUE(registry.remove(gone));
  std::vector<std::string> listed, visited;
  for (const auto& e : registry.list()) listed.push_back(e.name);
  registry.for_each([&](const AgentEntry& e) { visited.push_back(e.name); });
  EXPECT_EQ(visited, listed);
  EXPECT_EQ(visited.size(), 3u);
}

TEST_F(Registry, TurnStatisticsAreRunningTotals) {
  auto a = entry("alpha");
  const AgentId id = a.id;
  ASSERT_TRUE(registry.register_agent(std::move(a)));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(registry.record_turn_success(id, 120, "fallback", 10, 20));
  ASSERT_TRUE(registry.record_turn_failure(id, "boom"));
  const auto s = registry.get(id)->turn_stats;
  EXPECT_EQ(s.turns_ok, 10u);
  EXPECT_EQ(s.turns_err, 1u);
  EXPECT_EQ(s.last_latency_ms, 120u);
  EXPECT_EQ(s.last_input_tokens, 10u);
  EXPECT_EQ(s.last_error_summary, "boom");
  EXPECT_TRUE(s.last_success_at && s.last_error_at);
}

TEST_F(Registry, SpawnHeightsFollowTheChildLinksAndEndOnACycle) {
  auto root = entry("root");
  auto child = entry("child");
  auto grandchild = entry("grandchild");
  const AgentId r = root.id, c = child.id, g = grandchild.id;
  ASSERT_TRUE(registry.register_agent(std::move(root)));
  ASSERT_TRUE(registry.register_agent(std::move(child)));
  ASSERT_TRUE(registry.register_agent(std::move(grandchild)));
  EXPECT_EQ(registry.spawn_height_if_add_leaf(r), 1u);
  registry.add_child(r, c);
  registry.add_child(c, g);
  registry.add_child(AgentId::generate(), r);  // unknown parent: ignored
  EXPECT_EQ(registry.spawn_subtree_height(r), 2u);
  EXPECT_EQ(registry.spawn_height_if_add_leaf(r), 2u);
  EXPECT_EQ(registry.spawn_subtree_height(g), 0u);
  EXPECT_FALSE(registry.spawn_height_if_add_leaf(AgentId::generate()));

  registry.add_child(g, r);  // a cycle of links
  EXPECT_EQ(registry.spawn_subtree_height(r), 3u);
}

}  // namespace
}  // namespace kestovan::kernel
