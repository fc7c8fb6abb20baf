#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "kernel_fixture.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/memory/substrate.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using testing::KernelTest;
using types::AgentManifest;

class Restore : public KernelTest {
 protected:
  // Spawns the agents in a first kernel and returns their stored manifests by name.
  std::map<std::string, AgentManifest> first_run(const std::vector<AgentManifest>& agents, types::KernelConfig config) {
    std::map<std::string, AgentManifest> stored;
    auto k = boot(std::move(config));
    for (const AgentManifest& m : agents) {
      auto id = k->spawn_agent_with_parent(m, std::nullopt);
      EXPECT_TRUE(id) << id.error().to_string();
      stored[m.name] = k->registry().get(*id)->manifest;
    }
    k->shutdown();
    return stored;
  }

  void write_agent_toml(const std::string& name, const std::string& text) {
    fs::create_directories(home.data_home() / "agents" / name);
    std::ofstream(home.data_home() / "agents" / name / "agent.toml") << text;
  }

  static std::string toml_of(const AgentManifest& m) { return base::to_toml(m).value(); }

  std::optional<AgentManifest> stored_in_db(const std::shared_ptr<DuskwellKernel>& k, const std::string& name) {
    const auto all = k->memory()->structured().load_all_agents();
    for (const auto& e : all.value())
      if (e.name == name) return e.manifest;
    return std::nullopt;
  }

  static AgentManifest named(std::string name) {
    AgentManifest m;
    m.name = std::move(name);
    m.description = "stored description";
    m.tags = {"keep-me"};
    return m;
  }
};

TEST_F(Restore, AgentTomlFilesAreReconciledWithTheStoredManifests) {
  AgentManifest legacy = named("legacy");
  legacy.plix_runtime_engine = false;
  AgentManifest plix_string = named("plix-string");
  plix_string.plix_runtime_engine = false;
  AgentManifest plix_off = named("plix-off");
  plix_off.plix_runtime_engine = false;
  auto stored = first_run({named("same"), named("module-only"), named("policy"), named("renamed"), named("broken"),
                           legacy, plix_string, plix_off},
                          base_config());

  write_agent_toml("same", toml_of(stored["same"]));
  {
    AgentManifest m = stored["module-only"];
    m.module = "python:other.py";
    m.schedule = types::ScheduleMode::continuous(30);
    write_agent_toml("module-only", toml_of(m));
  }
  {
    AgentManifest m = stored["policy"];
    m.exec_policy->mode = types::ExecSecurityMode::Allowlist;
    m.description = "edited on disk";
    write_agent_toml("policy", toml_of(m));
  }
  {
    AgentManifest m = stored["renamed"];
    m.name = "new-name-on-disk";
    write_agent_toml("renamed", toml_of(m));
  }
  write_agent_toml("broken", "name = [");
  {
    std::string text = toml_of(stored["plix-string"]);
    const auto at = text.find("plix_runtime_engine = false");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 27, "plix_runtime_engine = \"no\"");
    write_agent_toml("plix-string", text);
  }
  write_agent_toml("plix-off", toml_of(stored["plix-off"]));

  test::LogCapture log("kernel");
  auto k = boot();
  const std::string merged =
      "info Agent TOML on disk differs from DB, merging (structural fields from disk, dashboard-held manifest fields "
      "preserved from DB) agent=";
  const std::string migrated =
      "info Migrated legacy agent to plix_runtime_engine=true (no explicit on-disk setting found) agent=";
  EXPECT_TRUE(log.has("info Restored 9 agent(s) from persistent storage")) << log.text();

  EXPECT_FALSE(log.has(merged + "same"));
  EXPECT_FALSE(log.has(merged + "module-only"));
  EXPECT_EQ(k->registry().find_by_name("module-only")->manifest.module, "builtin:chat");

  EXPECT_TRUE(log.has(merged + "policy"));
  const auto policy = k->registry().find_by_name("policy")->manifest;
  EXPECT_EQ(policy.exec_policy->mode, types::ExecSecurityMode::Allowlist);  // its own policy stays
  EXPECT_EQ(policy.description, "stored description");                      // dashboard-held
  EXPECT_EQ(stored_in_db(k, "policy")->exec_policy->mode, types::ExecSecurityMode::Allowlist);

  EXPECT_TRUE(log.has(merged + "renamed"));
  EXPECT_EQ(k->registry().find_by_name("renamed")->manifest.name, "renamed");

  EXPECT_TRUE(log.has("warning Invalid agent TOML on disk, using DB version: ")) << log.text();
  EXPECT_TRUE(k->registry().find_by_name("broken"));

  EXPECT_TRUE(log.has(migrated + "legacy"));
  EXPECT_TRUE(log.has(migrated + "plix-string"));
  EXPECT_TRUE(stored_in_db(k, "plix-string")->plix_runtime_engine);
  EXPECT_FALSE(log.has(migrated + "plix-off"));
  EXPECT_FALSE(k->registry().find_by_name("plix-off")->manifest.plix_runtime_engine);

  for (const auto& e : k->registry().list()) {
    EXPECT_EQ(e.state, types::AgentState::Running) << e.name;
    EXPECT_EQ(e.tags, e.manifest.tags) << e.name;
    EXPECT_TRUE(k->capabilities().granted(e.id)) << e.name;
  }
}

TEST_F(Restore, ExecPolicyBudgetAndDefaultModelFollowTheRunningConfiguration) {
  AgentManifest own = named("own-policy");
  own.exec_policy = types::ExecPolicy{};
  own.exec_policy->mode = types::ExecSecurityMode::Deny;
  AgentManifest capped = named("capped");
  capped.resources.max_cost_per_day_usd = 2.0;
  types::KernelConfig first = base_config();
  first.default_model = {"groq", "model-a", "GROQ_API_KEY", std::nullopt};
  first_run({own, named("uncapped"), capped, named("no-policy")}, first);  // also spawns the default assistant
  {
    // A row written before agents carried their own policy.
    auto k = boot(first);
    auto all = k->memory()->structured().load_all_agents();
    for (types::AgentEntry& e : all.value()) {
      if (e.name != "no-policy") continue;
      e.manifest.exec_policy.reset();
      ASSERT_TRUE(k->memory()->structured().save_agent(e));
    }
  }

  types::KernelConfig second = base_config();
  second.default_model = {"anthropic", "model-b", "ANTHROPIC_API_KEY", std::nullopt};
  second.exec_policy.mode = types::ExecSecurityMode::Allowlist;
  second.budget.max_daily_usd = 5.0;
  second.budget.default_max_llm_tokens_per_hour = 1000;
  auto k = boot(second);

  EXPECT_EQ(k->registry().find_by_name("own-policy")->manifest.exec_policy->mode, types::ExecSecurityMode::Deny);
  const auto legacy = k->registry().find_by_name("no-policy")->manifest.exec_policy;
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->mode, types::ExecSecurityMode::Allowlist);  // only a manifest without one takes the global
  EXPECT_EQ(k->registry().find_by_name("uncapped")->manifest.resources.max_cost_per_day_usd, 5.0);
  EXPECT_EQ(k->registry().find_by_name("capped")->manifest.resources.max_cost_per_day_usd, 2.0);
  EXPECT_EQ(k->registry().find_by_name("capped")->manifest.resources.max_llm_tokens_per_hour, 1000u);

  auto assistant = k->registry().find_by_name("assistant");
  ASSERT_TRUE(assistant);
  EXPECT_EQ(assistant->manifest.model.provider, "anthropic");
  EXPECT_EQ(assistant->manifest.model.model, "model-b");
  EXPECT_EQ(stored_in_db(k, "assistant")->model.model, "model-a");  // not written back
  EXPECT_EQ(k->registry().list().size(), 5u);                       // no second assistant
}

// Boot removes the temporary siblings a killed writer left where the kernel and the API write
// (the home's files, the agents' folders, the workspaces, also one outside the workspaces
// root), before any agent.toml is read; files of the user that merely end in ".tmp" stay.
TEST_F(Restore, BootRemovesTheStaleTemporaryFilesItOwnsAndNothingElse) {
  const fs::path elsewhere = home.home() / "elsewhere";
  AgentManifest outside = named("outside");
  outside.workspace = elsewhere.string();
  auto stored = first_run({named("kept"), outside}, base_config());

  const fs::path data = home.data_home();
  const fs::path ws = data / "workspaces" / "kept";
  fs::create_directories(data / "agents" / "kept");
  fs::create_directories(data / "agents" / "gone");
  const std::vector<fs::path> ours = {data / "agents" / "kept" / "agent.toml.tmp",
                                      data / "agents" / "gone" / "agent.toml.0123456789abcdef.tmp",
                                      data / "config.toml.tmp",
                                      data / "daemon.json.tmp",
                                      ws / "SOUL.md.00000000000000aa.tmp",
                                      ws / "AGENT.json.tmp",
                                      elsewhere / "IDENTITY.md.tmp"};
  const std::vector<fs::path> theirs = {ws / "notes.tmp", ws / "data" / "SOUL.md.tmp", elsewhere / "draft.tmp",
                                        data / "agents" / "kept" / "agent.toml.bak.tmp"};
  for (const auto& p : ours) std::ofstream(p) << "description = \"half writ";
  for (const auto& p : theirs) std::ofstream(p) << "mine";

  auto k = boot();
  ASSERT_TRUE(k);
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : theirs) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(data / "agents" / "kept" / "agent.toml"));
  EXPECT_EQ(k->registry().find_by_name("kept")->manifest.description, "stored description");
  EXPECT_TRUE(fs::exists(ws / "SOUL.md"));
}

}  // namespace
}  // namespace kestovan::kernel
