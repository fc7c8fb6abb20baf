// The agent-setting routes over loopback: every change is read back from the registry and
// from the agent.toml on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../ws/chat_kernel.hpp"
#include "api_fixture.hpp"
#include "kestovan/base/value.hpp"
#include "kestovan/types/tool_profile.hpp"

namespace kestovan::api::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The test kernel with installed skills, MCP servers and a tool view the tests choose.
class SettingsKernel : public TestKernel {
 public:
  using TestKernel::TestKernel;
  std::vector<types::ToolDefinition> mcp_tools;
  std::vector<types::ToolDefinition> llm_tools;
  std::vector<types::ToolDefinition> connected_mcp_tools() const override { return mcp_tools; }
  std::optional<std::vector<types::ToolDefinition>> effective_llm_tool_definitions(const types::AgentId& id) override {
    if (!registry().get(id)) return std::nullopt;
    return types::filter_tools(registry().get(id)->mode, llm_tools);
  }
};

class AgentSettings : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<SettingsKernel> kernel = std::make_shared<SettingsKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;
  types::AgentId agent;

  void SetUp() override {
    RouterOptions o;
    o.rate_limit.burst = 1'000'000;
    server = std::make_unique<ApiServer>(kernel, std::move(o));
    agent = kernel->add_agent("scout");
  }
  std::string base(const types::AgentId& id) const { return "/api/agents/" + id.to_string(); }
  ClientResponse send(std::string method, std::string target, const std::string& body) {
    HttpClient c("127.0.0.1", server->port());
    return c.send({std::move(method), std::move(target), {{"content-type", "application/json"}}, body});
  }
  ClientResponse send(std::string method, std::string target, const Json& body) {
    return send(std::move(method), std::move(target), body.dump());
  }
  types::AgentEntry entry() const { return *kernel->registry().get(agent); }
  fs::path toml_path(const std::string& name) const { return home.data_home() / "agents" / name / "agent.toml"; }
  // The agent's agent.toml as JSON, read from disk; null when there is none.
  Json toml(const std::string& name = "scout") const {
    std::ifstream in(toml_path(name));
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = base::parse_toml(ss.str());
    EXPECT_TRUE(parsed) << ss.str();
    return parsed ? *base::to_json_value(*parsed) : Json();
  }
  void write_toml(const std::string& name, const std::string& text) {
    fs::create_directories(toml_path(name).parent_path());
    std::ofstream(toml_path(name)) << text;
  }
  // What the database holds for the agent.
  std::optional<types::AgentEntry> stored() const {
    auto all = kernel->memory()->structured().load_all_agents();
    if (!all) return std::nullopt;
    for (auto& e : *all)
      if (e.id == agent) return e;
    return std::nullopt;
  }
};

void expect_settings_error(const ClientResponse& r, unsigned status, std::string_view error, std::string_view path,
                           std::optional<std::string_view> detail = std::nullopt) {
  EXPECT_EQ(r.status, status) << r.body;
  if (status == 422 || r.status == 422) return;
  auto j = r.json();
  EXPECT_EQ(j["error"], error) << r.body;
  EXPECT_EQ(j["path"], path) << r.body;
  if (detail) {
    EXPECT_EQ(j["detail"], *detail) << r.body;
  }
}

std::string repeated_text(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- configuration patch -------------------------------------------------------------------

TEST_F(AgentSettings, ConfigPatchAppliesEveryFieldRenamesAndWritesBack) {
  write_toml("scout", "zeta_unknown = 1\nname = \"scout\"\n[model]\nextra = \"kept\"\n");
  Json body{{"name", "ranger"},
            {"description", "walks far"},
            {"system_prompt", "Be brief."},
            {"emoji", "\xf0\x9f\xa6\x8a"},
            {"color", "#zz"},  // only the first character is checked
            {"avatar_url", "data:image/png;base64,AA"},
            {"model", "gpt-4o"},
            {"provider", "openai"},
            {"fallback_models", Json::array({{{"provider", "groq"}, {"model", "llama"}}})},
            {"max_iterations", 12},
            {"plix_runtime_engine", true},
            {"native_planner_enabled", true},
            {"api_key_env", "IGNORED"},
            {"unknown_field", 1}};
  auto r = send("PATCH", base(agent) + "/config", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"agent_id", agent.to_string()}, {"status", "ok"}}));

  auto e = entry();
  EXPECT_EQ(e.name, "ranger");
  EXPECT_EQ(e.manifest.model.provider, "openai");
  EXPECT_EQ(e.manifest.model.model, "gpt-4o");
  EXPECT_EQ(e.manifest.fallback_models.size(), 1u);
  ASSERT_TRUE(e.manifest.autonomous);
  EXPECT_EQ(e.manifest.autonomous->max_iterations, 12u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->name, "ranger");

  // The folder moved with the name: one agent.toml, with the old unknown keys.
  EXPECT_FALSE(fs::exists(home.data_home() / "agents" / "scout"));
  auto t = toml("ranger");
  EXPECT_EQ(t["zeta_unknown"], 1);
  EXPECT_EQ(t["name"], "ranger");
  EXPECT_EQ(t["description"], "walks far");
  EXPECT_EQ(t["model"]["extra"], "kept");
  EXPECT_EQ(t["model"]["system_prompt"], "Be brief.");
  EXPECT_EQ(t["model"]["model"], "gpt-4o");
  EXPECT_EQ(t["identity"]["color"], "#zz");
  EXPECT_EQ(t["identity"]["avatar_url"], "data:image/png;base64,AA");
  EXPECT_EQ(t["autonomous"]["max_iterations"], 12);
  EXPECT_EQ(t["fallback_models"][0]["provider"], "groq");
  EXPECT_EQ(t["plix_runtime_engine"], true);
  EXPECT_EQ(t["metadata"]["planner_mode"], "on");

  // Null is absent.
  ASSERT_EQ(send("PATCH", base(agent) + "/config", Json{{"name", nullptr}, {"emoji", nullptr}}).status, 200);
  EXPECT_EQ(entry().name, "ranger");
  EXPECT_EQ(entry().identity.emoji, "\xf0\x9f\xa6\x8a");
  // An empty identity text clears the field; provider without model changes nothing.
  r = send("PATCH", base(agent) + "/config", Json{{"color", ""}, {"provider", "anthropic"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(entry().identity.color);
  EXPECT_EQ(entry().manifest.model.provider, "openai");
  EXPECT_FALSE(toml("ranger")["identity"].contains("color"));
}

TEST_F(AgentSettings, ConfigPatchRefusalsComeBeforeAnyChange) {
  const std::string path = "/api/agents/:id/config";
  struct Case {
    Json body;
    unsigned status;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {{{"name", repeated_text("\xc3\xa9", 257)}}, 413, "Name too long"},
      {{{"description", repeated_text("d", 4097)}}, 413, "Description too long"},
      {{{"system_prompt", repeated_text("p", 65537)}}, 413, "System prompt too long"},
      {{{"color", "red"}}, 400, "Invalid color"},
      {{{"avatar_url", "HTTPS://x.test/a.png"}}, 400, "Invalid avatar URL"},
      {{{"avatar_url", "ftp://x"}}, 400, "Invalid avatar URL"},
      // The range check holds the whole request back: the valid description is not applied.
      {{{"description", "changed"}, {"max_iterations", 0}}, 400, "Invalid max_iterations"},
      {{{"name", "changed"}, {"max_iterations", 10001}}, 400, "Invalid max_iterations"},
      {{{"name", 5}}, 422, ""},
      {{{"max_iterations", -1}}, 422, ""},
      {{{"max_iterations", 1.5}}, 422, ""},
      {{{"max_iterations", 4294967296LL}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto r = send("PATCH", base(agent) + "/config", c.body);
    expect_settings_error(r, c.status, c.error, path);
    EXPECT_EQ(entry().name, "scout") << c.body;
    EXPECT_EQ(entry().manifest.description, std::string()) << c.body;
  }
  EXPECT_TRUE(toml().is_null());  // nothing was written back

  expect_settings_error(send("PATCH", "/api/agents/not-a-uuid/config", Json::object()), 400, "Invalid agent ID", path,
                        "Agent id must be a valid UUID.");
  EXPECT_FALSE(send("PATCH", "/api/agents/not-a-uuid/config", Json::object()).json().contains("hint"));
  // The name becomes a folder: 254 bytes pass, 256 characters of two bytes each do not.
  expect_settings_error(send("PATCH", base(agent) + "/config", Json{{"name", repeated_text("\xc3\xa9", 256)}}), 409,
                        "Name update failed", path);
  EXPECT_EQ(send("PATCH", base(agent) + "/config", Json{{"name", repeated_text("\xc3\xa9", 127)}}).status, 200);

  auto ghost = types::AgentId::generate();
  expect_settings_error(send("PATCH", base(ghost) + "/config", Json{{"name", "x"}}), 409, "Name update failed", path);
  auto r = send("PATCH", base(ghost) + "/config", Json{{"description", "x"}});
  expect_settings_error(r, 404, "Agent not found", path, "No agent registered for id " + ghost.to_string() + ".");
  EXPECT_EQ(r.json()["hint"], "Use GET /api/agents to list agents.");
}

// ---- identity patch ------------------------------------------------------------------------

TEST_F(AgentSettings, IdentityPatchMergesAndClears) {
  ASSERT_TRUE(kernel->registry().update_identity(agent, {.emoji = "*", .color = "#111", .vibe = "calm"}));
  auto r = send("PATCH", base(agent) + "/identity", Json{{"vibe", "bold"}, {"emoji", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(entry().identity.vibe, "bold");
  EXPECT_EQ(entry().identity.color, "#111");
  EXPECT_FALSE(entry().identity.emoji);
  auto t = toml();
  EXPECT_EQ(t["identity"], (Json{{"color", "#111"}, {"vibe", "bold"}}));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->identity.vibe, "bold");

  EXPECT_EQ(send("PATCH", base(agent) + "/identity", Json::object()).status, 200);
  EXPECT_EQ(entry().identity.vibe, "bold");

  const std::string path = "/api/agents/:id/identity";
  expect_settings_error(send("PATCH", base(agent) + "/identity", Json{{"color", "blue"}}), 400, "Invalid color", path);
  expect_settings_error(send("PATCH", base(agent) + "/identity", Json{{"avatar_url", "ftp://a"}}), 400,
                        "Invalid avatar URL", path);
  EXPECT_EQ(entry().identity.color, "#111");
  // The body is read before the id is looked at.
  EXPECT_EQ(send("PATCH", "/api/agents/bad/identity", Json{{"color", 5}}).status, 422);
  auto ghost = send("PATCH", base(types::AgentId::generate()) + "/identity", Json{{"vibe", "x"}});
  expect_settings_error(ghost, 404, "Agent not found", path);
  EXPECT_EQ(ghost.json()["hint"], "Use GET /api/agents to list agents.");
}

// ---- agent patch and manifest replacement --------------------------------------------------

TEST_F(AgentSettings, AgentPatchTakesStringFieldsAndRenamesSafely) {
  std::string upper = agent.to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = send("PATCH", "/api/agents/" + upper, Json{{"name", 5}, {"provider", "p"}, {"system_prompt", "S"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"agent_id", agent.to_string()}, {"name", "scout"}, {"status", "ok"}}));
  EXPECT_EQ(entry().manifest.model.system_prompt, "S");
  EXPECT_EQ(entry().manifest.model.provider, "default");  // a provider alone changes nothing
  EXPECT_EQ(toml()["model"]["system_prompt"], "S");

  // A model with a provider prefix settles provider and model.
  r = send("PATCH", base(agent), Json{{"model", "groq/llama-3"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(entry().manifest.model.provider, "groq");
  EXPECT_EQ(entry().manifest.model.model, "llama-3");
  EXPECT_EQ(send("PATCH", base(agent), std::string("[1,2]")).status, 200);  // not an object: nothing to apply

  // A name is one folder name: anything else is refused and no file appears elsewhere.
  const std::string path = "/api/agents/:id";
  for (const char* bad : {"../escape", "a/b", "..", ""}) {
    r = send("PATCH", base(agent), Json{{"name", bad}});
    expect_settings_error(r, 400, "Agent name update failed", path);
    EXPECT_EQ(r.json()["hint"], "Check naming rules and uniqueness.");
  }
  EXPECT_FALSE(fs::exists(home.data_home() / "escape"));
  kernel->add_agent("taken");
  expect_settings_error(send("PATCH", base(agent), Json{{"name", "taken"}}), 400, "Agent name update failed", path);

  r = send("PATCH", base(agent), Json{{"name", "ranger"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], "ranger");
  std::size_t tomls = 0;
  for (const auto& f : fs::recursive_directory_iterator(home.data_home() / "agents"))
    tomls += f.path().filename() == "agent.toml";
  EXPECT_EQ(tomls, 1u);
  EXPECT_EQ(toml("ranger")["name"], "ranger");
  // A folder left behind (by a killed agent) is not taken over with its agent.toml.
  write_toml("leftover", "name = \"leftover\"\n[capabilities]\nshell = [\"*\"]\n");
  expect_settings_error(send("PATCH", base(agent), Json{{"name", "leftover"}}), 400, "Agent name update failed", path);
  EXPECT_EQ(entry().name, "ranger");
  EXPECT_EQ(toml("leftover")["name"], "leftover");

  expect_settings_error(send("PATCH", "/api/agents/xyz", Json::object()), 400, "Invalid agent ID", path);
  auto ghost = send("PATCH", base(types::AgentId::generate()), Json::object());
  expect_settings_error(ghost, 404, "Agent not found", path);
  EXPECT_EQ(ghost.json()["hint"], "Spawn an agent or pick a valid id from GET /api/agents.");
}

TEST_F(AgentSettings, ManifestReplacementWritesTheWholeManifest) {
  write_toml("scout", "name = \"scout\"\nkeep_me = \"yes\"\nmodule = \"old\"\n");
  const std::string manifest =
      "name = \"scout\"\ndescription = \"replaced\"\nmodule = \"builtin:chat\"\n"
      "[capabilities]\ntools = [\"file_read\"]\nnetwork = [\"api.example.test\"]\n";
  const std::string braced = "{" + agent.to_string() + "}";
  auto r = send("PUT", "/api/agents/" + braced + "/update", Json{{"manifest_toml", manifest}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["agent_id"], braced);
  EXPECT_EQ(j["name"], "scout");
  EXPECT_TRUE(j["note"].get<std::string>().starts_with("Manifest applied to the running kernel and persisted."));
  EXPECT_EQ(entry().manifest.description, "replaced");
  EXPECT_EQ(entry().manifest.capabilities.tools, std::vector<std::string>{"file_read"});
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->manifest.description, "replaced");
  auto t = toml();
  EXPECT_EQ(t["keep_me"], "yes");
  EXPECT_EQ(t["module"], "builtin:chat");
  EXPECT_EQ(t["capabilities"]["network"], Json::array({"api.example.test"}));

  const std::string path = "/api/agents/:id/update";
  r = send("PUT", base(agent) + "/update", Json{{"manifest_toml", "name = \"other\"\n"}});
  expect_settings_error(r, 400, "Manifest rejected", path,
                        "manifest name 'other' must match the agent's registered name 'scout'");
  EXPECT_EQ(r.json()["hint"], "The manifest name must match the agent. Use PATCH /api/agents/:id to rename.");
  // Without a name the default one is compared, and refused.
  expect_settings_error(send("PUT", base(agent) + "/update", Json{{"manifest_toml", "description = \"x\"\n"}}), 400,
                        "Manifest rejected", path);
  r = send("PUT", base(agent) + "/update", Json{{"manifest_toml", "name = ["}});
  expect_settings_error(r, 400, "Invalid manifest", path);
  EXPECT_EQ(r.json()["hint"], "Fix agent.toml syntax and retry.");
  EXPECT_EQ(entry().manifest.description, "replaced");
  EXPECT_EQ(send("PUT", base(agent) + "/update", Json::object()).status, 422);
  expect_settings_error(send("PUT", base(types::AgentId::generate()) + "/update", Json{{"manifest_toml", manifest}}),
                        404, "Agent not found", path);
}

// ---- tool filters, tool view, capabilities ---------------------------------------------------

TEST_F(AgentSettings, ToolFiltersAreStoredAsGivenAndWrittenBack) {
  const std::string path = "/api/agents/:id/tools";
  auto r = send("PUT", base(agent) + "/tools", Json{{"tool_allowlist", Json::array({"FILE_READ", 3, nullptr, "x_*"})}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"status", "ok"}}));
  // The texts given, as written: an allowlist is a restriction the default tools must not widen.
  const std::vector<std::string> allow{"FILE_READ", "x_*"};
  EXPECT_EQ(entry().manifest.tool_allowlist, allow);
  EXPECT_EQ(toml()["tool_allowlist"], Json(allow));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->manifest.tool_allowlist, allow);

  // An empty blocklist clears it and leaves the allowlist; an empty allowlist stays empty.
  ASSERT_EQ(send("PUT", base(agent) + "/tools", Json{{"tool_blocklist", Json::array({"shell_exec"})}}).status, 200);
  auto got = send("GET", base(agent) + "/tools", std::string()).json();
  EXPECT_EQ(got["tool_blocklist"], Json::array({"shell_exec"}));
  EXPECT_EQ(got["tool_allowlist"], Json(allow));
  ASSERT_EQ(send("PUT", base(agent) + "/tools", Json{{"tool_allowlist", Json::array()}}).status, 200);
  EXPECT_TRUE(entry().manifest.tool_allowlist.empty());
  EXPECT_FALSE(toml().contains("tool_allowlist"));
  EXPECT_EQ(toml()["tool_blocklist"], Json::array({"shell_exec"}));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->manifest.tool_blocklist, std::vector<std::string>{"shell_exec"});

  for (const char* body : {R"({"tool_allowlist":"file_read"})", "{}", "[]", "null"})
    expect_settings_error(send("PUT", base(agent) + "/tools", std::string(body)), 400, "Missing tool filters", path);
  auto ghost = types::AgentId::generate();
  expect_settings_error(send("PUT", base(ghost) + "/tools", Json{{"tool_blocklist", Json::array()}}), 500,
                        "Update tool filters failed", path, "Agent not found: " + ghost.to_string());
  expect_settings_error(send("GET", base(ghost) + "/tools", std::string()), 404, "Agent not found", path);
  expect_settings_error(send("GET", "/api/agents/nope/tools", std::string()), 400, "Invalid agent ID", path);
  EXPECT_EQ(send("PUT", "/api/agents/nope/tools", std::string("{bad")).status, 400);  // the body first
}

TEST_F(AgentSettings, ToolViewAndCapabilities) {
  kernel->llm_tools = {{"mcp_github_search", "finds", Json{{"type", "object"}}},
                       {"MCP_Loud", "caps", Json::object()},
                       {"file_read", "reads", Json{{"type", "object"}, {"required", Json::array({"path"})}}}};
  std::string upper = agent.to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto j = send("GET", "/api/agents/" + upper + "/llm-tools", std::string()).json();
  EXPECT_EQ(j["agent_id"], upper);
  EXPECT_EQ(j["agent_name"], "scout");
  EXPECT_EQ(j["mode"], "full");
  EXPECT_EQ(j["tool_count"], 3);
  EXPECT_EQ(j["tools"][0]["source"], "mcp");
  EXPECT_FALSE(j["tools"][1].contains("source"));
  EXPECT_EQ(j["tools"][2], (Json{{"description", "reads"},
                                 {"input_schema", {{"type", "object"}, {"required", {"path"}}}},
                                 {"name", "file_read"}}));
  EXPECT_TRUE(j["hint"].get<std::string>().starts_with("This is the set passed to the LLM"));
  ASSERT_TRUE(kernel->registry().set_mode(agent, types::AgentMode::Observe));
  j = send("GET", base(agent) + "/llm-tools", std::string()).json();
  EXPECT_EQ(j["tool_count"], 0);
  EXPECT_EQ(j["tools"], Json::array());

  types::AgentManifest m = entry().manifest;
  m.capabilities.tools = {"file_*"};
  m.capabilities.network = {"*.example.test"};
  m.metadata["planner_mode"] = " On ";
  ASSERT_TRUE(kernel->registry().replace_manifest(agent, m));
  auto c = send("GET", base(agent) + "/capabilities", std::string()).json();
  EXPECT_EQ(c, (Json{{"agent_id", agent.to_string()},
                     {"agent_name", "scout"},
                     {"mission", {{"enabled", false}}},
                     {"mode", "observe"},
                     {"native_planner_enabled", true},
                     {"network", {"*.example.test"}},
                     {"tools", {"file_*"}}}));
  for (const char* route : {"/llm-tools", "/capabilities"}) {
    auto r = send("GET", base(types::AgentId::generate()) + route, std::string());
    expect_settings_error(r, 404, "Agent not found", std::string("/api/agents/:id") + route);
    EXPECT_FALSE(r.json().contains("hint"));
    r = send("GET", std::string("/api/agents/zz") + route, std::string());
    EXPECT_EQ(r.json()["hint"], "Use GET /api/agents to list ids.");
  }
}

// ---- skills and MCP servers ------------------------------------------------------------------

TEST_F(AgentSettings, SkillAssignmentsAreCheckedAndNeverWidenedByAccident) {
  kernel->skills = std::vector<SkillSummary>{{"Writer", ""}, {"alpha", ""}};
  const std::string path = "/api/agents/:id/skills";
  auto g = send("GET", base(agent) + "/skills", std::string()).json();
  EXPECT_EQ(g, (Json{{"assigned", Json::array()}, {"available", {"Writer", "alpha"}}, {"mode", "all"}}));

  auto r = send("PUT", base(agent) + "/skills", Json{{"skills", {"Writer"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"skills", {"Writer"}}, {"status", "ok"}}));
  EXPECT_EQ(send("GET", base(agent) + "/skills", std::string()).json()["mode"], "allowlist");
  EXPECT_EQ(toml()["skills"], Json::array({"Writer"}));

  // Exact names only; a refused list changes nothing.
  r = send("PUT", base(agent) + "/skills", Json{{"skills", {"alpha", "writer"}}});
  expect_settings_error(r, 400, "Set agent skills failed", path, "Internal error: Unknown skill: writer");
  EXPECT_EQ(r.json()["hint"], "Use names from GET /api/agents/:id/skills available list.");
  // A missing or malformed list is refused, not read as "every skill".
  for (const char* body : {"{}", R"({"skills":null})", R"({"skills":"alpha"})", R"({"skills":["alpha",3]})", "[]"})
    expect_settings_error(send("PUT", base(agent) + "/skills", std::string(body)), 400, "Set agent skills failed",
                          path);
  EXPECT_EQ(entry().manifest.skills, std::vector<std::string>{"Writer"});

  ASSERT_EQ(send("PUT", base(agent) + "/skills", Json{{"skills", Json::array()}}).status, 200);
  EXPECT_EQ(send("GET", base(agent) + "/skills", std::string()).json()["mode"], "all");
  EXPECT_FALSE(toml().contains("skills"));

  auto ghost = types::AgentId::generate();
  expect_settings_error(send("PUT", base(ghost) + "/skills", Json{{"skills", Json::array()}}), 400,
                        "Set agent skills failed", path, "Agent not found: " + ghost.to_string());
  expect_settings_error(send("GET", base(ghost) + "/skills", std::string()), 404, "Agent not found", path);
}

TEST_F(AgentSettings, McpServerAssignmentsAreStoredAsGivenAndMatchNormalisedNames) {
  const std::string path = "/api/agents/:id/mcp_servers";
  auto configure = [&](std::vector<std::string> names) {
    kernel->edit_config([&](types::KernelConfig& c) {
      c.mcp_servers.clear();
      for (auto& n : names) c.mcp_servers.push_back(types::McpServerConfigEntry{.name = n});
    });
  };
  // Only the names given are checked: the default servers the host lacks are not asked for.
  configure({"github"});
  auto r = send("PUT", base(agent) + "/mcp_servers", Json{{"mcp_servers", {"github"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(entry().manifest.mcp_servers, std::vector<std::string>{"github"});
  r = send("PUT", base(agent) + "/mcp_servers", Json{{"mcp_servers", {"github", "plix"}}});
  expect_settings_error(r, 400, "Set MCP servers failed", path,
                        "Internal error: Unknown MCP server: plix (not in host MCP config)");
  EXPECT_EQ(r.json()["hint"], "Use server names from connected MCP tools.");
  EXPECT_EQ(entry().manifest.mcp_servers, std::vector<std::string>{"github"});

  // The list is a restriction: it keeps the caller's spelling and gains no default servers.
  configure({"my_server", "plix", "google_workspace_mcp", "github"});
  r = send("PUT", base(agent) + "/mcp_servers", Json{{"mcp_servers", {"My-Server"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"mcp_servers", {"My-Server"}}, {"status", "ok"}}));
  const std::vector<std::string> want{"My-Server"};
  EXPECT_EQ(entry().manifest.mcp_servers, want);
  EXPECT_EQ(toml()["mcp_servers"], Json(want));
  for (const char* body : {"{}", R"({"mcp_servers":{"a":1}})"})
    expect_settings_error(send("PUT", base(agent) + "/mcp_servers", std::string(body)), 400, "Set MCP servers failed",
                          path);
  EXPECT_EQ(entry().manifest.mcp_servers, want);

  EXPECT_EQ(send("GET", base(agent) + "/mcp_servers", std::string()).json()["available"], Json::array());
  kernel->mcp_tools = {{"mcp_github_search", "", {}},
                       {"mcp_github_issue", "", {}},
                       {"mcp_stray_x", "", {}},
                       {"mcp_my_server_go", "", {}}};
  auto g = send("GET", base(agent) + "/mcp_servers", std::string()).json();
  EXPECT_EQ(g, (Json{{"assigned", want}, {"available", {"github", "my_server"}}, {"mode", "allowlist"}}));
}

// ---- model, mode, stop -----------------------------------------------------------------------

TEST_F(AgentSettings, ModelSwitchIsWrittenBack) {
  const std::string path = "/api/agents/:id/model";
  for (const char* body : {R"({"model":""})", R"({"model":5})", R"({"model":null})", "{}", R"(["model"])"}) {
    auto r = send("PUT", base(agent) + "/model", std::string(body));
    expect_settings_error(r, 400, "Missing model", path, "JSON body must include non-empty 'model'.");
    EXPECT_EQ(r.json()["hint"], "Optional 'provider' overrides resolution.");
  }
  auto r = send("PUT", base(agent) + "/model", Json{{"model", "claude-x"}, {"provider", "anthropic"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"model", "claude-x"}, {"provider", "anthropic"}, {"status", "ok"}}));
  EXPECT_EQ(toml()["model"]["provider"], "anthropic");
  EXPECT_EQ(toml()["model"]["model"], "claude-x");
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->manifest.model.model, "claude-x");

  // Spaces are a model; a provider that is not a text is absent; an empty one is kept.
  r = send("PUT", base(agent) + "/model", Json{{"model", "  "}, {"provider", 5}});
  EXPECT_EQ(r.json()["model"], "  ");
  EXPECT_EQ(r.json()["provider"], "anthropic");
  r = send("PUT", base(agent) + "/model", Json{{"model", "m"}, {"provider", ""}});
  EXPECT_EQ(r.json()["provider"], std::string());

  auto ghost = types::AgentId::generate();
  r = send("PUT", base(ghost) + "/model", Json{{"model", "m"}});
  expect_settings_error(r, 500, "Set model failed", path, "Agent not found: " + ghost.to_string());
  EXPECT_EQ(r.json()["hint"], "Verify the model exists in GET /api/models.");
  expect_settings_error(send("PUT", "/api/agents/1/model", Json{{"model", "m"}}), 400, "Invalid agent ID", path);
}

TEST_F(AgentSettings, ModeAndStop) {
  const std::string braced = "{" + agent.to_string() + "}";
  auto r = send("PUT", "/api/agents/" + braced + "/mode", Json{{"mode", "assist"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"agent_id", braced}, {"mode", "assist"}, {"status", "updated"}}));
  EXPECT_EQ(entry().mode, types::AgentMode::Assist);
  for (const char* mode : {"Observe", "bogus"})
    EXPECT_EQ(send("PUT", "/api/agents/bad/mode", Json{{"mode", mode}}).status, 422) << mode;
  EXPECT_EQ(send("PUT", base(agent) + "/mode", Json::object()).status, 422);
  auto ghost = send("PUT", base(types::AgentId::generate()) + "/mode", Json{{"mode", "full"}});
  expect_settings_error(ghost, 404, "Agent not found", "/api/agents/:id/mode");
  EXPECT_EQ(ghost.json()["hint"], "Spawn an agent or pick a valid id from GET /api/agents.");

  r = send("POST", base(types::AgentId::generate()) + "/stop", std::string());
  EXPECT_EQ(r.json(), (Json{{"message", "No active run"}, {"status", "ok"}}));
  expect_settings_error(send("POST", "/api/agents/x/stop", std::string()), 400, "Invalid agent ID",
                        "/api/agents/:id/stop");
}

TEST(AgentStopRoute, CancelsTheRunningTurnOnce) {
  kestovan::test::TempHome home;
  auto kernel = std::make_shared<ChatKernel>(home.data_home());
  ApiServer server(kernel);
  auto agent = kernel->add_agent("runner");
  kernel->turns_to_hold = 1;
  auto turn = kernel->start_streaming(ApiKernel::TurnRequest{.agent = agent, .text = "hi"});
  ASSERT_TRUE(turn);
  HttpClient c("127.0.0.1", server.port());
  const std::string stop = "/api/agents/" + agent.to_string() + "/stop";
  EXPECT_EQ(c.send({"POST", stop, {}, ""}).json(), (Json{{"message", "Run cancelled"}, {"status", "ok"}}));
  EXPECT_EQ(c.send({"POST", stop, {}, ""}).json()["message"], "No active run");
}

}  // namespace
}  // namespace kestovan::api::test
