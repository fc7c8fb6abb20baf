#include <gtest/gtest.h>

#include <fstream>

#include "kernel_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/kernel/manifest_defaults.hpp"
#include "kestovan/memory/substrate.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using testing::KernelTest;
using types::AgentManifest;
using types::Capability;
using types::CapabilityKind;

std::vector<CapabilityKind> kinds(const std::vector<Capability>& caps) {
  std::vector<CapabilityKind> out;
  for (const auto& c : caps) out.push_back(c.kind);
  return out;
}

TEST(ManifestDefaults, CapabilitiesComeFromTheManifestOrItsProfileInTheFixedOrder) {
  AgentManifest m;
  m.capabilities.network = {"a.example", "b.example"};
  m.capabilities.tools = {"file_read"};
  m.capabilities.agent_spawn = true;
  m.capabilities.memory_read = {"*"};
  m.capabilities.memory_write = {"self.*"};
  const auto caps = manifest_to_capabilities(m);
  EXPECT_EQ(kinds(caps), (std::vector<CapabilityKind>{CapabilityKind::NetConnect, CapabilityKind::NetConnect,
                                                      CapabilityKind::ToolInvoke, CapabilityKind::MemoryRead,
                                                      CapabilityKind::MemoryWrite, CapabilityKind::AgentSpawn}));
  EXPECT_EQ(caps[1].pattern, "b.example");

  AgentManifest profiled;
  profiled.profile = types::ToolProfile::Full;
  const auto from_profile = manifest_to_capabilities(profiled);
  AgentManifest listed;
  listed.capabilities = types::profile_implied_capabilities(types::ToolProfile::Full);
  EXPECT_EQ(from_profile, manifest_to_capabilities(listed));
  profiled.capabilities.network = {"only.example"};
  const auto narrowed = manifest_to_capabilities(profiled);
  const auto nets = std::count_if(narrowed.begin(), narrowed.end(),
                                  [](const Capability& c) { return c.kind == CapabilityKind::NetConnect; });
  EXPECT_EQ(nets, 1);
  profiled.capabilities.tools = {"file_read"};  // a listed tool switches the profile off entirely
  EXPECT_EQ(manifest_to_capabilities(profiled).size(), 2u);
}

TEST(ManifestDefaults, ShellCapabilitiesWidenTheExecPolicy) {
  using Mode = types::ExecSecurityMode;
  struct Case {
    Mode operator_mode;
    std::vector<std::string> tools, shell;
    std::vector<std::string> allowed;
  };
  // The copied operator policy keeps its mode whatever the manifest asks for: deny stays
  // deny, an allowlist only gains the named programs and never becomes full.
  const Case cases[] = {
      {Mode::Deny, {"*"}, {}, {}},
      {Mode::Deny, {"shell_exec"}, {"git"}, {}},
      {Mode::Deny, {}, {"*"}, {}},
      {Mode::Deny, {}, {"**"}, {}},
      {Mode::Deny, {}, {"  cargo build *", "make*", "ls"}, {"cargo", "make"}},  // ls is one of the safe programs
      {Mode::Allowlist, {"*"}, {"git"}, {}},
      {Mode::Allowlist, {"shell_exec"}, {}, {}},
      {Mode::Allowlist, {}, {"*"}, {}},
      {Mode::Allowlist, {}, {"git status", "git log", "npm*"}, {"git", "npm"}},
      {Mode::Full, {}, {"git"}, {"git"}},
  };
  for (const Case& c : cases) {
    AgentManifest m;
    m.capabilities.tools = c.tools;
    m.capabilities.shell = c.shell;
    m.exec_policy = types::ExecPolicy{};
    m.exec_policy->mode = c.operator_mode;
    apply_shell_caps_to_exec_policy(m);
    EXPECT_EQ(m.exec_policy->mode, c.operator_mode);
    EXPECT_EQ(m.exec_policy->allowed_commands, c.allowed) << (c.shell.empty() ? c.tools.front() : c.shell.front());
  }
  AgentManifest no_policy;
  no_policy.capabilities.shell = {"*"};
  apply_shell_caps_to_exec_policy(no_policy);
  EXPECT_FALSE(no_policy.exec_policy);
}

TEST(ManifestDefaults, DefaultServersAndToolsJoinOnlyRestrictedLists) {
  std::vector<std::string> none, one = {"github"}, plix = {"PLIX"};
  merge_default_agent_mcp_servers(none);
  merge_default_agent_mcp_servers(one);
  merge_default_agent_mcp_servers(plix);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(one, (std::vector<std::string>{"github", "plix", "google-workspace-mcp"}));
  EXPECT_EQ(plix, (std::vector<std::string>{"PLIX", "google-workspace-mcp"}));

  std::vector<std::string> allow = {"FILE_READ"};
  merge_default_agent_allowlist_tools(allow);
  EXPECT_EQ(allow.size(), 42u);  // 41 appended
  EXPECT_EQ(allow.front(), "FILE_READ");
  EXPECT_EQ(allow.back(), "a2a_send");
}

class Spawn : public KernelTest {};

TEST_F(Spawn, IdentityFilesAreSeededOnceAndNeverOverwritten) {
  auto k = boot();
  const fs::path ws = home.data_home() / "workspaces" / "writer";
  fs::create_directories(ws);
  std::ofstream(ws / "SOUL.md") << "my own soul";
  AgentManifest m;
  m.name = "writer";
  m.autonomous = types::AutonomousConfig{};
  ASSERT_TRUE(k->spawn_agent_with_parent(m, std::nullopt));
  EXPECT_EQ(base::read_file(ws / "SOUL.md").value(), "my own soul");
  for (const char* f :
       {"USER.md", "TOOLS.md", "MEMORY.md", "AGENTS.md", "BOOTSTRAP.md", "IDENTITY.md", "HEARTBEAT.md", "AGENT.json"})
    EXPECT_TRUE(fs::exists(ws / f)) << f;
  for (const char* d : {"data", "output", "sessions", "skills", "logs", "memory"})
    EXPECT_TRUE(fs::is_directory(ws / d));
  const std::pair<const char*, std::string> texts[] = {
      {"USER.md",
       "# User\n<!-- Updated by the agent as it learns about the user -->\n- Name:\n- Timezone:\n- Preferences:\n"},
      {"TOOLS.md", "# Tools & Environment\n<!-- Agent-specific environment notes (not synced) -->\n"},
      {"MEMORY.md", "# Long-Term Memory\n<!-- Curated knowledge the agent preserves across sessions -->\n"},
      {"IDENTITY.md",
       "---\nname: writer\narchetype: assistant\nvibe: helpful\nemoji:\navatar_url:\ngreeting_style: "
       "warm\ncolor:\n---\n"
       "# Identity\n<!-- Visual identity and personality at a glance. Edit these fields freely. -->\n"},
      {"BOOTSTRAP.md",
       "# First-Run Bootstrap\n\nOn your FIRST conversation with a new user, follow this protocol:\n\n"
       "1. **Greet** \u2014 Introduce yourself as writer with a one-line summary of your specialty.\n"
       "2. **Discover** \u2014 Ask the user's name and one key preference relevant to your domain.\n"
       "3. **Store** \u2014 Use memory_store to save: user_name, their preference, and today's date as "
       "first_interaction.\n"
       "4. **Orient** \u2014 Briefly explain what you can help with (2-3 bullet points, not a wall of text).\n"
       "5. **Serve** \u2014 If the user included a request in their first message, handle it immediately after steps "
       "1-3.\n\nAfter bootstrap, this protocol is complete. Focus entirely on the user's needs.\n"},
      {"HEARTBEAT.md",
       "# Heartbeat Checklist\n<!-- Proactive reminders to check during heartbeat cycles -->\n\n## Every Heartbeat\n"
       "- [ ] Check for pending tasks or messages\n- [ ] Review memory for stale items\n\n## Daily\n"
       "- [ ] Summarize today's activity for the user\n\n## Weekly\n- [ ] Archive old sessions and clean up memory\n"},
  };
  for (const auto& [file, text] : texts) EXPECT_EQ(base::read_file(ws / file).value(), text) << file;
  const std::string agents = base::read_file(ws / "AGENTS.md").value();
  EXPECT_EQ(agents.size(), 1595u);
  EXPECT_TRUE(agents.starts_with("# Agent Behavioral Guidelines\n\n## Core Principles\n"));
  EXPECT_TRUE(agents.ends_with("- If a task fails, explain what went wrong and suggest alternatives.\n"));
  EXPECT_EQ(k->registry().find_by_name("writer")->manifest.workspace, ws.string());

  AgentManifest quiet;
  quiet.name = "quiet";
  quiet.description = "";
  quiet.generate_identity_files = false;
  ASSERT_TRUE(k->spawn_agent_with_parent(quiet, std::nullopt));
  const fs::path qws = home.data_home() / "workspaces" / "quiet";
  EXPECT_TRUE(fs::exists(qws / "AGENT.json"));
  EXPECT_FALSE(fs::exists(qws / "SOUL.md"));

  AgentManifest plain;
  plain.name = "plain";
  ASSERT_TRUE(k->spawn_agent_with_parent(plain, std::nullopt));
  EXPECT_EQ(base::read_file(home.data_home() / "workspaces" / "plain" / "SOUL.md").value(),
            "# Soul\nYou are plain. You are a helpful AI agent.\nBe genuinely helpful. Have opinions. Be resourceful "
            "before asking.\nTreat user data with respect \u2014 you are a guest in their life.\n");
  EXPECT_FALSE(fs::exists(home.data_home() / "workspaces" / "plain" / "HEARTBEAT.md"));
}

TEST_F(Spawn, ParentLimitsAreEnforced) {
  auto k = boot();
  AgentManifest parent;
  parent.name = "parent";
  parent.resources.max_subagents = 2;
  auto pid = k->spawn_agent_with_parent(parent, std::nullopt);
  ASSERT_TRUE(pid);
  for (const char* name : {"c1", "c2"}) {
    AgentManifest c;
    c.name = name;
    ASSERT_TRUE(k->spawn_agent_with_parent(c, *pid));
  }
  AgentManifest c3;
  c3.name = "c3";
  auto refused = k->spawn_agent_with_parent(c3, *pid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Resource quota exceeded: Parent agent " + pid->to_string() + " reached max_subagents (2)");

  AgentManifest deep;
  deep.name = "deep";
  deep.resources.max_spawn_depth = 1;
  auto did = k->spawn_agent_with_parent(deep, std::nullopt);
  AgentManifest child;
  child.name = "deep-child";
  auto cid = k->spawn_agent_with_parent(child, *did);
  ASSERT_TRUE(cid);
  AgentManifest sibling;
  sibling.name = "deep-sibling";
  EXPECT_TRUE(k->spawn_agent_with_parent(sibling, *did));  // projected height 1
  AgentManifest grandchild;
  grandchild.name = "grandchild";
  ASSERT_TRUE(k->spawn_agent_with_parent(grandchild, *cid));
  AgentManifest another;
  another.name = "another";
  auto too_deep = k->spawn_agent_with_parent(another, *did);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(),
            "Resource quota exceeded: Spawn would exceed max_spawn_depth (1) under parent " + did->to_string() +
                " (projected height 2)");

  auto missing = k->spawn_agent_with_parent(another, types::AgentId::generate());
  EXPECT_TRUE(missing.error().to_string().starts_with("Agent not found: "));
}

TEST_F(Spawn, TheManifestIsCompletedWithTheSystemDefaults) {
  types::KernelConfig c = base_config();
  c.default_model = {"groq", "llama-default", "MY_GROQ_KEY", std::nullopt};
  c.budget.max_hourly_usd = 3.0;
  c.budget.default_max_llm_tokens_per_hour = 777;
  c.exec_policy.extra_allowed_path_prefixes = {"/srv/shared"};
  auto k = boot(std::move(c));

  AgentManifest defaulted;
  defaulted.name = "defaulted";
  defaulted.resources.max_llm_tokens_per_hour = 5;
  auto id = k->spawn_agent_with_parent(defaulted, std::nullopt);
  ASSERT_TRUE(id);
  const auto m = k->registry().get(*id)->manifest;
  EXPECT_EQ(m.model.provider, "groq");
  EXPECT_EQ(m.model.model, "llama-default");
  EXPECT_EQ(m.model.api_key_env, "MY_GROQ_KEY");
  EXPECT_EQ(m.resources.max_cost_per_hour_usd, 3.0);
  EXPECT_EQ(m.resources.max_llm_tokens_per_hour, 777u);
  EXPECT_EQ(m.exec_policy->extra_allowed_path_prefixes, std::vector<std::string>{"/srv/shared"});

  AgentManifest prefixed;
  prefixed.name = "prefixed";
  prefixed.model.provider = "anthropic";
  prefixed.model.model = "anthropic/claude-custom";
  prefixed.exec_policy = types::ExecPolicy{};
  prefixed.exec_policy->mode = types::ExecSecurityMode::Allowlist;
  prefixed.capabilities.shell = {"*"};
  auto pid = k->spawn_agent_with_parent(prefixed, std::nullopt);
  const auto pm = k->registry().get(*pid)->manifest;
  EXPECT_EQ(pm.model.model, "claude-custom");
  EXPECT_EQ(pm.model.api_key_env, "ANTHROPIC_API_KEY");
  EXPECT_EQ(pm.exec_policy->mode, types::ExecSecurityMode::Allowlist);  // its own policy is not widened
  EXPECT_EQ(pm.exec_policy->extra_allowed_path_prefixes, std::vector<std::string>{"/srv/shared"});
  EXPECT_TRUE(k->memory()->structured().load_all_agents()->size() >= 3u);
}

TEST_F(Spawn, ADuplicateNameFailsAtRegistrationAndLeavesTheFirstAgentsFilesAlone) {
  auto k = boot();
  AgentManifest m;
  m.name = "twin";
  ASSERT_TRUE(k->spawn_agent_with_parent(m, std::nullopt));
  const fs::path soul = home.data_home() / "workspaces" / "twin" / "SOUL.md";
  std::ofstream(soul) << "edited";
  auto again = k->spawn_agent_with_parent(m, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Agent already exists: twin");
  EXPECT_EQ(base::read_file(soul).value(), "edited");
}

TEST_F(Spawn, RefusedNamesCreateNothing) {
  auto k = boot();
  AgentManifest first;
  first.name = "taken";
  ASSERT_TRUE(k->spawn_agent_with_parent(first, std::nullopt));
  const auto agents_before = k->registry().list().size();
  const auto rows_before = k->memory()->structured().load_all_agents()->size();
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/abs", "taken"}) {
    AgentManifest m;
    m.name = name;
    auto r = k->spawn_agent_with_parent(m, std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(k->registry().list().size(), agents_before) << name;
  }
  EXPECT_EQ(k->memory()->structured().load_all_agents()->size(), rows_before);
  EXPECT_FALSE(fs::exists(home.data_home() / "escape"));
  EXPECT_FALSE(fs::exists(home.data_home() / "workspaces" / "a"));
}

struct RecordingAudit : AuditLog {
  std::vector<std::string> lines;
  std::string record(std::string_view agent, AuditAction, std::string_view detail, std::string_view outcome) override {
    lines.push_back(fmt::format("{}|{}|{}", agent, detail, outcome));
    return {};
  }
};

TEST_F(Spawn, RestrictionsAreKeptAsWrittenAndTheSpawnIsAudited) {
  auto k = boot();
  auto audit = std::make_shared<RecordingAudit>();
  k->services().audit = audit;
  AgentManifest parent;
  parent.name = "lead";
  parent.tool_allowlist = {"file_read"};
  parent.mcp_servers = {"github"};
  auto pid = k->spawn_agent_with_parent(parent, std::nullopt);
  ASSERT_TRUE(pid);
  const auto m = k->registry().get(*pid)->manifest;
  EXPECT_EQ(m.tool_allowlist, std::vector<std::string>{"file_read"});
  EXPECT_EQ(m.mcp_servers, std::vector<std::string>{"github"});
  EXPECT_EQ(k->capabilities().granted(*pid), manifest_to_capabilities(m));
  const auto rows = k->memory()->structured().load_all_agents().value();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const types::AgentEntry& e) { return e.id == *pid; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->name, "lead");
  EXPECT_EQ(row->session_id, k->registry().get(*pid)->session_id);
  EXPECT_EQ(row->manifest.workspace, m.workspace);
  EXPECT_EQ(row->manifest.tool_allowlist, m.tool_allowlist);
  AgentManifest child;
  child.name = "helper";
  auto cid = k->spawn_agent_with_parent(child, *pid);
  ASSERT_TRUE(cid);
  EXPECT_EQ(audit->lines, (std::vector<std::string>{
                              pid->to_string() + "|name=lead, parent=None|ok",
                              cid->to_string() + "|name=helper, parent=Some(AgentId(" + pid->to_string() + "))|ok",
                          }));
}

}  // namespace
}  // namespace kestovan::kernel
