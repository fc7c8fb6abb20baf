// The agent detail, template, profile, clone, kill and restart routes over loopback, on
// real files in a temp data home.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "../ws/chat_kernel.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/record.hpp"
#include "routes/agent_detail.hpp"
#include "routes/agent_templates.hpp"

namespace kestovan::api::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Spawns give the agent a workspace of its own with a fresh SOUL.md and TOOLS.md, and kills
// remove it from the registry, as the kernel does.
class LifecycleKernel : public ChatKernel {
 public:
  using ChatKernel::ChatKernel;
  std::expected<types::AgentId, std::string> spawn_agent(types::AgentManifest manifest) override {
    if (!manifest.workspace) {
      auto ws = config()->home_dir / "workspaces" / ("ws-" + std::to_string(++spawned_));
      fs::create_directories(ws);
      std::ofstream(ws / "SOUL.md") << "fresh soul";
      std::ofstream(ws / "TOOLS.md") << "fresh tools";
      manifest.workspace = ws.string();
    }
    return ChatKernel::spawn_agent(std::move(manifest));
  }
  std::expected<void, std::string> kill_agent(const types::AgentId& id) override {
    if (auto removed = registry().remove(id); !removed) return std::unexpected(removed.error().to_string());
    return {};
  }

 private:
  int spawned_ = 0;
};

std::string upper_case(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AgentLifecycleRoutes : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<LifecycleKernel> kernel = std::make_shared<LifecycleKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;

  void SetUp() override {
    RouterOptions o;
    o.rate_limit.burst = 1'000'000;
    server = std::make_unique<ApiServer>(kernel, std::move(o));
  }
  ClientResponse call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    HttpClient c("127.0.0.1", server->port());
    ClientRequest r{std::move(method), std::move(target), {}, body.value_or("")};
    if (body) r.headers.emplace_back("Content-Type", "application/json");
    return c.send(r);
  }
  Json detail(const std::string& id, const std::string& query = "") {
    auto r = call("GET", "/api/agents/" + id + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json();
  }
};

TEST_F(AgentLifecycleRoutes, DetailShowsTheEntryManifestAndTurnFigures) {
  auto plain = kernel->add_agent("plain");
  auto d = detail(plain.to_string());
  EXPECT_EQ(d.size(), 31u) << d.dump();
  EXPECT_TRUE(d["turn_stats"]["error_rate"].is_null());
  EXPECT_EQ(d["turn_stats"]["turns_ok"], 0);
  EXPECT_TRUE(d["turn_stats"]["last_turn_at"].is_null());
  EXPECT_TRUE(d["max_iterations"].is_null());
  EXPECT_TRUE(d["profile"].is_null());
  EXPECT_EQ(d["skills_mode"], "all");
  EXPECT_EQ(d["mcp_servers_mode"], "all");
  EXPECT_EQ(d["model"], (Json{{"model", "default"}, {"provider", "default"}}));  // as stored, unlike the list
  EXPECT_EQ(d["scheduled_plix_host_adapter"]["source"], "none");
  EXPECT_EQ(d["state"], "Running");

  types::AgentManifest m;
  m.name = "rich";
  m.description = "does things";
  m.tags = {"b", "a"};
  m.skills = {"summarise"};
  m.mcp_servers = {"github"};
  m.tool_allowlist = {"file_read"};
  m.capabilities.network = {"api.example.com"};
  m.profile = types::ToolProfile::Coding;
  m.autonomous = types::AutonomousConfig{};
  m.autonomous->max_iterations = 7;
  m.metadata["planner_mode"] = " On";
  m.fallback_models = {{"groq", "llama", std::nullopt, std::nullopt}, {"openai", "gpt", "KEY_ENV", "http://x"}};
  auto made = kernel->spawn_agent(m);
  ASSERT_TRUE(made);
  auto& reg = kernel->registry();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg.record_turn_success(*made, 120, std::nullopt, 10, 4));
  ASSERT_TRUE(reg.record_turn_failure(*made, "provider down"));
  ASSERT_TRUE(reg.set_mode(*made, types::AgentMode::Assist));

  auto r = detail(upper_case(made->to_string()));
  EXPECT_EQ(r["id"], made->to_string());  // created ids are lower-case whatever the path said
  EXPECT_EQ(r["mode"], "assist");
  EXPECT_EQ(r["profile"], "coding");
  EXPECT_EQ(r["max_iterations"], 7);
  EXPECT_EQ(r["skills_mode"], "allowlist");
  EXPECT_EQ(r["mcp_servers_mode"], "allowlist");
  EXPECT_TRUE(r["native_planner_enabled"]);
  EXPECT_EQ(r["tags"], (Json{"b", "a"}));
  EXPECT_EQ(r["capabilities"], (Json{{"network", {"api.example.com"}}, {"tools", Json::array()}}));
  EXPECT_EQ(r["fallback_models"][0],
            (Json{{"api_key_env", nullptr}, {"base_url", nullptr}, {"model", "llama"}, {"provider", "groq"}}));
  EXPECT_EQ(r["fallback_models"][1]["base_url"], "http://x");
  EXPECT_EQ(r["scheduled_plix_host_adapter"]["source"], "default_online");
  const auto& stats = r["turn_stats"];
  EXPECT_EQ(stats["error_rate"], 0.25);
  EXPECT_EQ(stats["turns_ok"], 3);
  EXPECT_EQ(stats["turns_err"], 1);
  EXPECT_EQ(stats["last_error_summary"], "provider down");
  EXPECT_EQ(stats["last_latency_ms"], 120);
  EXPECT_TRUE(stats["last_error_at"].get<std::string>().ends_with("+00:00"));
  auto reparsed = base::from_toml<types::AgentManifest>(r["manifest_toml"].get<std::string>());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(reparsed->skills, m.skills);
  EXPECT_EQ(reparsed->fallback_models, m.fallback_models);

  // Only the exact key, once trimmed, leaves the TOML out.
  for (auto [query, present] : std::vector<std::pair<std::string, bool>>{{"?omit=manifest_toml", false},
                                                                         {"?omit=tags,%20manifest_toml", false},
                                                                         {"?omit=MANIFEST_TOML", true},
                                                                         {"?omit=tags", true},
                                                                         {"?omit=", true},
                                                                         {"?other=manifest_toml", true}})
    EXPECT_EQ(detail(made->to_string(), query).contains("manifest_toml"), present) << query;
  EXPECT_EQ(call("GET", "/api/agents/" + made->to_string() + "?omit=a&omit=b").status, 400u);
}

TEST_F(AgentLifecycleRoutes, RefusalsOfTheDetailCloneKillAndRestartRoutes) {
  const auto unknown = upper_case(types::AgentId::generate().to_string());
  const auto known = kernel->add_agent("known").to_string();
  const std::string bad = "/api/agents/nope", gone = "/api/agents/" + unknown, here = "/api/agents/" + known;
  const std::string clone = R"({"new_name":"copy"})";
  const std::string invalid = "Invalid agent ID", not_found = "Agent not found";
  const std::string uuid = "Agent id must be a valid UUID.", ids = "Use GET /api/agents to list ids.";
  const std::string spawn_hint = "Spawn an agent or pick a valid id from GET /api/agents.";
  const std::string unregistered = "No agent registered for id " + unknown + ".";
  const std::string too_long = "Name exceeds max length (256 chars).";
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    unsigned status;
    std::string error, path, detail;
    std::optional<std::string> hint;
  };
  const std::string long_name = Json{{"new_name", std::string(257, 'a')}}.dump();
  const std::string blanks = Json{{"new_name", std::string(300, ' ')}}.dump();
  const std::string blank = Json{{"new_name", " \t "}}.dump();
  const std::string kill_404 = "Agent not found or already terminated", killed_id = base::ascii_lower(unknown);
  const std::string kill_hint = "The agent may have exited; refresh GET /api/agents.";
  const std::string clone_path = "/api/agents/:id/clone", restart_path = "/api/agents/:id/restart";
  const std::vector<Case> cases = {
      {"GET", bad, {}, 400, invalid, "/api/agents/:id", uuid, ids},
      {"GET", gone, {}, 404, not_found, "/api/agents/:id", unregistered, spawn_hint},
      {"DELETE", bad, {}, 400, invalid, "/api/agents/:id", uuid, ids},
      {"DELETE", gone, {}, 404, kill_404, "/api/agents/:id", "Agent not found: " + killed_id, kill_hint},
      {"POST", bad + "/restart", {}, 400, invalid, restart_path, uuid, ids},
      {"POST", bad + "/start", {}, 400, invalid, restart_path, uuid, ids},
      {"POST", gone + "/start", {}, 404, not_found, restart_path, unregistered, spawn_hint},
      {"POST", bad + "/clone", clone, 400, invalid, clone_path, uuid, {}},
      {"POST", gone + "/clone", clone, 404, not_found, clone_path, unregistered, "Use GET /api/agents to list agents."},
      {"POST", here + "/clone", long_name, 413, "Name too long", clone_path, too_long, {}},
      {"POST", here + "/clone", blanks, 413, "Name too long", clone_path, too_long, {}},  // length before blanks
      {"POST", here + "/clone", blank, 400, "Invalid new_name", clone_path, "new_name cannot be empty.", {}},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    ASSERT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    auto b = r.json();
    EXPECT_EQ(b["error"], c.error) << c.target;
    EXPECT_EQ(b["path"], c.path) << c.target;
    EXPECT_EQ(b["detail"], c.detail) << c.target;
    EXPECT_EQ(b.contains("hint") ? Json(b["hint"]) : Json(), c.hint ? Json(*c.hint) : Json()) << c.target;
  }
  // Bodies the framework refuses come before the id check.
  for (auto [body, status] : std::vector<std::pair<std::string, unsigned>>{
           {"{}", 422}, {R"({"new_name":5})", 422}, {"{not json", 400}, {"[]", 422}})
    EXPECT_EQ(call("POST", "/api/agents/nope/clone", body).status, status) << body;
  EXPECT_EQ(kernel->registry().list().size(), 1u);  // nothing was cloned
}

TEST_F(AgentLifecycleRoutes, CloneCopiesManifestIdentityAndIdentityFilesOnly) {
  const fs::path src_ws = home.data_home() / "src-ws";
  write_file(src_ws / "SOUL.md", "source soul");
  write_file(src_ws / "USER.md", "source user");
  write_file(src_ws / "notes.txt", "not an identity file");
  write_file(home.data_home() / "secret.txt", "outside the workspace");
  fs::create_symlink(home.data_home() / "secret.txt", src_ws / "HEARTBEAT.md");
  types::AgentManifest m;
  m.name = "origin";
  m.description = "the original";
  m.skills = {"summarise"};
  m.workspace = src_ws.string();
  auto source = kernel->spawn_agent(m);
  ASSERT_TRUE(source);
  ASSERT_TRUE(kernel->registry().update_identity(*source, types::AgentIdentity{.emoji = "🦊", .vibe = "calm"}));

  auto r = call("POST", "/api/agents/" + source->to_string() + "/clone", R"({"new_name":" twin","extra":1})");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto id = r.json()["agent_id"].get<std::string>();
  EXPECT_EQ(r.body, R"({"agent_id":")" + id + R"(","name":" twin"})");  // the name as sent, blank kept
  auto twin = kernel->registry().get(*types::AgentId::from_str(id));
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->name, " twin");
  EXPECT_EQ(twin->manifest.description, "the original");
  EXPECT_EQ(twin->manifest.skills, m.skills);
  EXPECT_EQ(twin->identity.emoji, "🦊");
  EXPECT_EQ(twin->identity.vibe, "calm");
  ASSERT_TRUE(twin->manifest.workspace);
  const fs::path twin_ws = *twin->manifest.workspace;
  EXPECT_NE(twin_ws, src_ws);
  EXPECT_EQ(read_text_file(twin_ws / "SOUL.md"), "source soul");  // over the spawn's own
  EXPECT_EQ(read_text_file(twin_ws / "USER.md"), "source user");
  EXPECT_EQ(read_text_file(twin_ws / "TOOLS.md"), "fresh tools");  // absent at the source: left as spawned
  EXPECT_FALSE(fs::exists(twin_ws / "notes.txt"));
  EXPECT_FALSE(fs::exists(twin_ws / "HEARTBEAT.md"));  // a link out of the workspace is not followed
  EXPECT_EQ(kernel->registry().get(*source)->name, "origin");

  // The name becomes a folder: up to 255 bytes clone, a longer one (in bytes, within the
  // character limit) is refused with the rule; a source without its folder still clones.
  auto clone_named = [&](const std::string& name) {
    return call("POST", "/api/agents/" + source->to_string() + "/clone", Json{{"new_name", name}}.dump());
  };
  EXPECT_EQ(clone_named(std::string(255, 'w')).status, 201u);
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xe2\x82\xac";
  auto wide = clone_named(three_byte);
  EXPECT_EQ(wide.status, 400u);
  EXPECT_EQ(wide.json()["detail"],
            "Agent name must be at most 255 bytes long (this one has 300): it becomes a folder name.");
  for (const std::string bad : {"back\\slash", "   ", ".."}) EXPECT_EQ(clone_named(bad).status, 400u) << bad;
  fs::remove_all(src_ws);
  EXPECT_EQ(clone_named(three_byte.substr(0, 255)).status, 201u);

  kernel->spawn_error = "Agent already exists: origin";
  auto failed = call("POST", "/api/agents/" + source->to_string() + "/clone", R"({"new_name":"origin"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.json()["error"], "Clone failed");
  EXPECT_EQ(failed.json()["detail"], "Clone spawn failed: Agent already exists: origin");
}

TEST_F(AgentLifecycleRoutes, KillRemovesOnceAndRestartBringsAnyStateBack) {
  auto agent = kernel->add_agent("target");
  const auto braced = "{" + upper_case(agent.to_string()) + "}";
  auto killed = call("DELETE", "/api/agents/" + braced);
  ASSERT_EQ(killed.status, 200u) << killed.body;
  EXPECT_EQ(killed.body, R"({"agent_id":")" + braced + R"(","status":"killed"})");
  EXPECT_FALSE(kernel->registry().get(agent));
  auto again = call("DELETE", "/api/agents/" + agent.to_string());
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.json()["detail"], "Agent not found: " + agent.to_string());
  EXPECT_EQ(call("POST", "/api/agents/" + agent.to_string() + "/restart").status, 404u);

  auto idle = kernel->add_agent("idle");
  auto r = call("POST", "/api/agents/" + idle.to_string() + "/restart");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), (Json{{"agent", "idle"},
                            {"agent_id", idle.to_string()},
                            {"previous_state", "Running"},
                            {"status", "restarted"},
                            {"task_cancelled", false}}));

  auto crashed = kernel->add_agent("crashed", types::AgentState::Crashed);
  auto simple = crashed.to_string();
  simple.erase(std::remove(simple.begin(), simple.end(), '-'), simple.end());
  auto started = call("POST", "/api/agents/" + simple + "/start");
  ASSERT_EQ(started.status, 200u);
  EXPECT_EQ(started.json()["previous_state"], "Crashed");
  EXPECT_EQ(started.json()["agent_id"], simple);
  EXPECT_EQ(kernel->registry().get(crashed)->state, types::AgentState::Running);

  // A turn in progress is cancelled.
  kernel->turns_to_hold = 1;
  auto turn = kernel->start_streaming(ApiKernel::TurnRequest{.agent = idle, .text = "work"});
  ASSERT_TRUE(turn);
  ASSERT_TRUE(kernel->has_running_turn(idle));
  auto cancelled = call("POST", "/api/agents/" + idle.to_string() + "/restart");
  EXPECT_EQ(cancelled.json()["task_cancelled"], true);
  EXPECT_FALSE(kernel->has_running_turn(idle));
}

TEST_F(AgentLifecycleRoutes, TemplatesAreTheAgentsFoldersWithAManifest) {
  EXPECT_EQ(call("GET", "/api/templates").json(), (Json{{"templates", Json::array()}, {"total", 0}}));

  const fs::path agents = home.data_home() / "agents";
  const std::string coder_toml =
      "name = \"code-helper\"\ndescription = \"writes code\"\nmodule = \"builtin:chat\"\ntags = [\"dev\"]\n"
      "[model]\nprovider = \"openai\"\nmodel = \"gpt-4o\"\n[capabilities]\nnetwork = [\"*\"]\n";
  write_file(agents / "coder" / "agent.toml", coder_toml);
  write_file(agents / "Coder" / "agent.toml", "name = [");
  write_file(agents / "binary" / "agent.toml", "name = \"\xff\xfe\"");
  fs::create_directories(agents / "empty-folder");
  write_file(agents / "loose.toml", "name = \"x\"");

  auto list = call("GET", "/api/templates").json();
  EXPECT_EQ(list["total"], 3);
  std::map<std::string, Json> by_name;
  for (const auto& t : list["templates"]) by_name[t["name"]] = t;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["coder"], (Json{{"category", "Development"},
                                    {"description", "writes code"},
                                    {"manifest_toml", coder_toml},
                                    {"name", "coder"}}));
  EXPECT_EQ(by_name["Coder"]["category"], "General");
  EXPECT_EQ(by_name["Coder"]["description"], "");
  EXPECT_EQ(by_name["Coder"]["manifest_toml"], "name = [");
  EXPECT_EQ(by_name["binary"]["manifest_toml"], "");  // unreadable as text

  auto one = call("GET", "/api/templates/coder");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(one.json(), (Json{{"manifest",
                               {{"capabilities", {{"network", {"*"}}, {"tools", Json::array()}}},
                                {"description", "writes code"},
                                {"model", {{"model", "gpt-4o"}, {"provider", "openai"}}},
                                {"module", "builtin:chat"},
                                {"name", "code-helper"},
                                {"tags", {"dev"}}}},
                              {"manifest_toml", coder_toml},
                              {"name", "coder"}}));

  struct Case {
    std::string name;
    unsigned status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"Coder", 500, "Invalid template manifest"},
                                         {"binary", 500, "Failed to read template"},
                                         {"missing", 404, "Template not found"},
                                         {"empty-folder", 404, "Template not found"},
                                         {"..", 404, "Template not found"},
                                         {"%2E%2E", 404, "Template not found"},
                                         {"coder%2F..%2Fcoder", 404, "Template not found"}}) {
    auto r = call("GET", "/api/templates/" + c.name);
    ASSERT_EQ(r.status, c.status) << c.name << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.name;
    EXPECT_EQ(r.json()["path"], "/api/templates/:name");
    EXPECT_TRUE(r.json().contains("hint"));
  }
  EXPECT_EQ(call("GET", "/api/templates/missing").json()["detail"],
            "No template directory for 'missing' (missing agent.toml).");
}

TEST(AgentTemplateRules, CategoriesMatchWholeNamesAndOmitPiecesAreTrimmed) {
  for (auto [name, category] : std::vector<std::pair<std::string, std::string>>{{"coder", "Development"},
                                                                                {"Coder", "General"},
                                                                                {"coders", "General"},
                                                                                {"assistant", "General"},
                                                                                {"email-assistant", "Business"},
                                                                                {"devops-lead", "Development"},
                                                                                {"planner", "Operations"},
                                                                                {"doc-writer", "Writing"},
                                                                                {"researcher", "Research"}})
    EXPECT_EQ(routes::get_template_category(name), category) << name;
  EXPECT_TRUE(routes::get_agent_query_omits_field(" a ,manifest_toml ", "manifest_toml"));
  EXPECT_FALSE(routes::get_agent_query_omits_field(std::nullopt, "manifest_toml"));
}

TEST_F(AgentLifecycleRoutes, ProfilesListSixInOrder) {
  auto profiles = call("GET", "/api/profiles").json();
  ASSERT_EQ(profiles.size(), 6u);
  std::vector<std::string> names;
  for (const auto& p : profiles) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"minimal", "coding", "research", "messaging", "automation", "full"}));
  EXPECT_EQ(profiles[5]["tools"], Json{"*"});
  EXPECT_EQ(profiles[1]["tools"].size(), 25u);
  EXPECT_EQ(profiles[0]["tools"].size(), 13u);
}

}  // namespace
}  // namespace kestovan::api::test
