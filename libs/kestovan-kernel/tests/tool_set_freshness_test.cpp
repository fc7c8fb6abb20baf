// The drivers keep each tool set's written text between requests; a changed skill or MCP
// server must still reach the very next request, never a set written before the change.

#include <gtest/gtest.h>

#include <mutex>

#include "kernel/tool_list_cache.hpp"
#include "kernel/turn_internal.hpp"
#include "kestovan/kernel/mcp_startup.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "mcp_fakes.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

using testing::FakeMcpConnector;
using testing::mcp_server;

class FreshnessIntegrations : public IntegrationRegistry {
 public:
  std::expected<std::size_t, std::string> load_installed() override {
    std::lock_guard lock(mutex);
    return entries.size();
  }
  std::vector<types::McpServerConfigEntry> mcp_server_entries() const override {
    std::lock_guard lock(mutex);
    return entries;
  }
  mutable std::mutex mutex;
  std::vector<types::McpServerConfigEntry> entries;
};

// One offered tool as the OpenAI wire format carries it.
struct OfferedTool {
  std::string name;
  std::string description;
  std::string parameters;
  friend bool operator==(const OfferedTool&, const OfferedTool&) = default;
};

class ToolSetFreshness : public testing::TurnTest {
 protected:
  // The tools of the next request whose names start with `prefix`.
  std::vector<OfferedTool> offered_after_turn(const types::AgentId& id, std::string_view prefix) {
    provider.push(test::FakeReply::text("Done."));
    // Work, not small talk: small talk is answered without tools.
    auto r = send(id, "List the files.");
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    const auto body = provider.body(provider.model_calls().size() - 1);
    std::vector<OfferedTool> out;
    if (!body.contains("tools")) return out;
    for (const auto& t : body["tools"]) {
      const auto& f = t["function"];
      const std::string name = f["name"].get<std::string>();
      if (!name.starts_with(prefix)) continue;
      out.push_back({name, f.value("description", ""), f["parameters"].dump()});
    }
    return out;
  }
  // The kernel's table has no loader in this build; the test writes into it under its lock.
  void install_skill(LoadedSkill skill) {
    std::unique_lock lock(KernelTurn::skills_mutex(*kernel));
    const_cast<SkillRegistry&>(KernelTurn::skills(*kernel)).add(std::move(skill));
  }
};

TEST_F(ToolSetFreshness, ASkillChangeReachesTheNextRequest) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("skilled");
  EXPECT_TRUE(offered_after_turn(id, "note_").empty());

  const nlohmann::json text_arg = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
  install_skill({"notes", "Keeps notes", true, {{"note_add", "Adds a note", text_arg}}, std::nullopt, {}});
  const std::vector<OfferedTool> first{{"note_add", "Adds a note", text_arg.dump()}};
  EXPECT_EQ(offered_after_turn(id, "note_"), first);
  EXPECT_EQ(offered_after_turn(id, "note_"), first);

  // A changed description, a changed schema, a new tool: each is the next request's set.
  install_skill({"notes", "Keeps notes", true, {{"note_add", "Adds one note", text_arg}}, std::nullopt, {}});
  EXPECT_EQ(offered_after_turn(id, "note_"),
            (std::vector<OfferedTool>{{"note_add", "Adds one note", text_arg.dump()}}));
  const nlohmann::json two_args = {{"type", "object"},
                                   {"properties", {{"text", {{"type", "string"}}}, {"pinned", {{"type", "boolean"}}}}}};
  install_skill({"notes",
                 "Keeps notes",
                 true,
                 {{"note_add", "Adds one note", two_args}, {"note_list", "Lists the notes", nlohmann::json::object()}},
                 std::nullopt,
                 {}});
  const auto changed = offered_after_turn(id, "note_");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], (OfferedTool{"note_add", "Adds one note", two_args.dump()}));
  EXPECT_EQ(changed[1].name, "note_list");

  // The agent's skill list leaves the skill out; a disabled skill offers nothing either.
  install_skill({"other", "Something else", true, {}, std::nullopt, {}});
  auto narrowed = kernel->set_agent_skills(id, {"other"});
  ASSERT_TRUE(narrowed) << narrowed.error().to_string();
  EXPECT_TRUE(offered_after_turn(id, "note_").empty());
  ASSERT_TRUE(kernel->set_agent_skills(id, {}));
  EXPECT_EQ(offered_after_turn(id, "note_").size(), 2u);
  install_skill({"notes", "Keeps notes", false, {{"note_add", "Adds one note", two_args}}, std::nullopt, {}});
  EXPECT_TRUE(offered_after_turn(id, "note_").empty());
}

TEST_F(ToolSetFreshness, AnMcpServerChangeReachesTheNextRequest) {
  ASSERT_TRUE(boot_fake());
  auto integrations = std::make_shared<FreshnessIntegrations>();
  auto connector = std::make_shared<FakeMcpConnector>();
  kernel->services().integrations = integrations;
  kernel->set_mcp_connector(connector);
  const types::AgentId id = spawn("connected");
  auto names = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& t : offered_after_turn(id, prefix))
      if (t.name != "mcp_resource_read") out.push_back(t.name);  // a built-in tool
    return out;
  };
  auto reload = [&](std::vector<types::McpServerConfigEntry> entries) {
    {
      std::lock_guard lock(integrations->mutex);
      integrations->entries = std::move(entries);
    }
    auto r = test::run(kernel->reload_extension_mcps());
    ASSERT_TRUE(r) << r.error();
  };
  EXPECT_TRUE(names("mcp_").empty());

  reload({mcp_server("alpha", 1)});
  EXPECT_EQ(names("mcp_"), (std::vector<std::string>{"mcp_alpha_t0"}));
  EXPECT_EQ(names("mcp_"), (std::vector<std::string>{"mcp_alpha_t0"}));

  // A second server joins; then the first one goes.
  reload({mcp_server("alpha", 1), mcp_server("beta", 2)});
  EXPECT_EQ(names("mcp_"), (std::vector<std::string>{"mcp_alpha_t0", "mcp_beta_t0", "mcp_beta_t1"}));
  reload({mcp_server("beta", 2)});
  EXPECT_EQ(names("mcp_"), (std::vector<std::string>{"mcp_beta_t0", "mcp_beta_t1"}));

  // The agent's server list narrows what it is offered.
  reload({mcp_server("alpha", 1), mcp_server("beta", 2)});
  types::AgentManifest m = kernel->registry().get(id)->manifest;
  m.mcp_servers = {"alpha"};
  ASSERT_TRUE(kernel->apply_agent_manifest_update(id, m));
  EXPECT_EQ(names("mcp_"), (std::vector<std::string>{"mcp_alpha_t0"}));
}

// The kernel hands each turn the list it made for the agent's turn before when the tools came
// out the same; a changed block list, shell policy or mode makes a new one, which the very
// next request carries (the allow and capability lists: request_bodies_test).
TEST_F(ToolSetFreshness, ABuiltInFilterOrModeChangeReachesTheNextRequest) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("filtered");
  auto offered = [&](std::string_view name) {
    for (const auto& t : offered_after_turn(id, name))
      if (t.name == name) return true;
    return false;
  };
  auto list = [&] { return kernel->turn_tool_list(id, kernel->registry().get(id)->mode, nullptr); };
  auto update = [&](const std::function<void(types::AgentManifest&)>& change) {
    types::AgentManifest m = kernel->registry().get(id)->manifest;
    change(m);
    ASSERT_TRUE(kernel->apply_agent_manifest_update(id, m));
  };
  ASSERT_TRUE(offered("file_list"));
  const runtime::llm::ToolList before = list();
  EXPECT_TRUE(list().same_list(before));
  EXPECT_FALSE(before.empty());

  update([](types::AgentManifest& m) { m.tool_blocklist = {"file_list"}; });
  EXPECT_FALSE(list().same_list(before));
  EXPECT_FALSE(offered("file_list"));
  EXPECT_TRUE(offered("file_read"));
  update([](types::AgentManifest& m) { m.tool_blocklist.clear(); });
  EXPECT_TRUE(offered("file_list"));
  EXPECT_EQ(list().vec(), before.vec());

  update([](types::AgentManifest& m) {
    m.exec_policy = types::ExecPolicy{};
    m.exec_policy->mode = types::ExecSecurityMode::Deny;
  });
  EXPECT_FALSE(offered("shell_exec"));
  EXPECT_TRUE(offered("file_list"));

  ASSERT_TRUE(kernel->registry().set_mode(id, types::AgentMode::Assist));
  EXPECT_FALSE(offered("file_write"));
  EXPECT_TRUE(offered("file_list"));
  ASSERT_TRUE(kernel->registry().set_mode(id, types::AgentMode::Observe));
  EXPECT_TRUE(offered_after_turn(id, "").empty());
  ASSERT_TRUE(kernel->registry().set_mode(id, types::AgentMode::Full));
  EXPECT_TRUE(offered("file_write"));
}

// The cache holds one list per agent and at most its capacity of agents; a list stays shared
// while what picked it is unchanged, down to the content of the definitions that are not
// built in.
TEST(ToolListCacheTest, ListsAreSharedPerAgentWhilePickedTheSameAndTheCacheIsBounded) {
  const std::vector<types::ToolDefinition> table = {{"a", "tool a", nlohmann::json::object()},
                                                    {"b", "tool b", nlohmann::json::object()}};
  const std::vector<const types::ToolDefinition*> both = {&table[0], &table[1]};
  const types::ToolDefinition extra{"mcp_x", "from a server", nlohmann::json::object()};
  ToolListCache cache;
  const auto agent = types::AgentId::generate();
  const auto first = cache.get(agent, types::AgentMode::Full, both, {extra});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(cache.get(agent, types::AgentMode::Full, both, {extra}).same_list(first));

  types::ToolDefinition changed = extra;
  changed.input_schema["type"] = "object";
  const auto second = cache.get(agent, types::AgentMode::Full, both, {changed});
  EXPECT_FALSE(second.same_list(first));
  EXPECT_EQ(second[2].input_schema, changed.input_schema);
  EXPECT_EQ(cache.get(agent, types::AgentMode::Full, {&table[1]}, {changed}).size(), 2u);
  EXPECT_EQ(cache.get(agent, types::AgentMode::Observe, {&table[1]}, {changed}).size(), 0u);
  EXPECT_EQ(cache.size(), 1u);

  for (std::size_t i = 0; i < ToolListCache::kCapacity + 10; ++i)
    (void)cache.get(types::AgentId::generate(), types::AgentMode::Full, both, {});
  EXPECT_EQ(cache.size(), ToolListCache::kCapacity);
}

}  // namespace
}  // namespace kestovan::kernel
