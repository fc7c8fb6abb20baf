// The agent list and spawn routes over loopback.

#include "routes/agents.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../ws/chat_kernel.hpp"

namespace kestovan::api::test {
namespace {

using Json = nlohmann::json;

class AgentRoutes : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<ChatKernel> kernel = std::make_shared<ChatKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;

  void SetUp() override {
    RouterOptions o;
    o.rate_limit.burst = 1'000'000;
    server = std::make_unique<ApiServer>(kernel, std::move(o));
  }
  ClientResponse spawn(const Json& body) {
    HttpClient c("127.0.0.1", server->port());
    return c.post_json("/api/agents", body.dump());
  }
  Json list() { return get(server->port(), "/api/agents").json(); }
};

TEST_F(AgentRoutes, ListSummarisesEveryAgent) {
  EXPECT_EQ(get(server->port(), "/api/agents").body, "[]");
  kernel->edit_config([](types::KernelConfig& c) {
    c.default_model.provider = "anthropic";
    c.default_model.model = "claude-x";
  });
  auto id = kernel->add_agent("scout", types::AgentState::Suspended);
  ASSERT_TRUE(kernel->registry().update_identity(id, types::AgentIdentity{.color = "#abc"}));
  auto agents = list();
  ASSERT_EQ(agents.size(), 1u);
  const auto& a = agents[0];
  EXPECT_EQ(a.size(), 23u);
  EXPECT_EQ(a["id"], id.to_string());
  EXPECT_EQ(a["state"], "Suspended");
  EXPECT_EQ(a["mode"], "full");
  EXPECT_EQ(a["model_provider"], "anthropic");  // "default" resolves to the configuration's
  EXPECT_EQ(a["model_name"], "claude-x");
  EXPECT_EQ(a["model_tier"], "unknown");
  EXPECT_EQ(a["auth_status"], "unknown");
  EXPECT_FALSE(a["ready"]);
  EXPECT_EQ(a["identity"]["color"], "#abc");
  EXPECT_TRUE(a["identity"]["emoji"].is_null());
  EXPECT_TRUE(a["profile"].is_null());
  EXPECT_TRUE(a["workspace"].is_null());
  EXPECT_TRUE(a["created_at"].get<std::string>().ends_with("+00:00"));

  // Several hundred agents answer in one piece.
  for (int i = 0; i < 400; ++i) kernel->add_agent("bulk-" + std::to_string(i));
  EXPECT_EQ(list().size(), 401u);
}

TEST(AgentListRules, PlannerTestAndTemplateNames) {
  types::AgentManifest m;
  EXPECT_FALSE(routes::manifest_native_planner_enabled(m));
  for (auto [v, want] : std::vector<std::pair<Json, bool>>{
           {"ON ", true}, {"true", true}, {"off", false}, {"yes", false}, {true, false}}) {
    m.metadata["planner_mode"] = v;
    EXPECT_EQ(routes::manifest_native_planner_enabled(m), want) << v;
  }
  EXPECT_TRUE(routes::valid_template_name("caf\xc3\xa9-2_x"));
  for (const char* bad : {"", " lead", "a/b", "..", "a.b"}) EXPECT_FALSE(routes::valid_template_name(bad)) << bad;
}

TEST_F(AgentRoutes, SpawnInlineTemplateAndTheirRefusals) {
  auto made = spawn(Json{{"manifest_toml", "name = \"helper\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o\"\n"}});
  ASSERT_EQ(made.status, 201) << made.body;
  auto id = made.json()["agent_id"].get<std::string>();
  EXPECT_EQ(made.body, R"({"agent_id":")" + id + R"(","name":"helper"})");
  auto entry = kernel->registry().find_by_name("helper");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id.to_string(), id);
  EXPECT_EQ(entry->manifest.model.model, "gpt-4o");

  auto dir = home.data_home() / "agents" / "tmpl-1";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "agent.toml") << "name = \"from-template\"\n";
  auto templated = spawn(Json{{"manifest_toml", " \n "}, {"template", "tmpl-1"}});
  ASSERT_EQ(templated.status, 201) << templated.body;
  EXPECT_EQ(templated.json()["name"], "from-template");
  // With inline text the template is never looked at.
  EXPECT_EQ(spawn(Json{{"manifest_toml", "name = \"x1\""}, {"template", "../../etc"}}).status, 201);

  struct Case {
    Json body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {Json::object(), 400, "Missing manifest"},
      {Json{{"template", nullptr}}, 400, "Missing manifest"},
      {Json{{"template", ""}}, 400, "Invalid template name"},
      {Json{{"template", " tmpl-1"}}, 400, "Invalid template name"},
      {Json{{"template", "nope"}}, 404, "Template not found"},
      {Json{{"manifest_toml", "name = \"" + std::string(1024 * 1024, 'a') + "\""}}, 413, "Manifest too large"},
      {Json{{"manifest_toml", "name = ["}}, 400, "Invalid manifest format"},
      // The name becomes a folder name.
      {Json{{"manifest_toml", "name = \"" + std::string(300, 'n') + "\""}}, 400, "Invalid agent name"},
      {Json{{"manifest_toml", "name = 'back\\slash'"}}, 400, "Invalid agent name"},
      {Json{{"manifest_toml", "name = \"   \""}}, 400, "Invalid agent name"},
      {Json{{"manifest_toml", "name = \"a/b\""}}, 400, "Invalid agent name"},
      {Json{{"manifest_toml", "name = \"s\""}, {"signed_manifest", "{}"}}, 403,
       "Manifest signature verification failed"},
  };
  for (const auto& c : refused) {
    auto r = spawn(c.body);
    ASSERT_EQ(r.status, c.status) << c.body << r.body;
    auto b = r.json();
    EXPECT_EQ(b["error"], c.error);
    if (c.error == "Invalid agent name") {
      EXPECT_TRUE(b["detail"].get<std::string>().starts_with("Agent name must ")) << b["detail"];
      EXPECT_EQ(b["detail"].get<std::string>().find(home.data_home().string()), std::string::npos);
    }
    EXPECT_EQ(b["path"], "/api/agents");
    EXPECT_TRUE(b.contains("hint"));
  }
  EXPECT_EQ(spawn(Json{{"manifest_toml", 5}}).status, 422);
  auto audits = kernel->audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail, "manifest signature verification failed");
  EXPECT_EQ(audits[0].outcome, "error: no signature expected");

  // A valid signature must cover the manifest in use, whitespace at the ends aside.
  kernel->verified = std::string("name = \"signed\"\n");
  EXPECT_EQ(spawn(Json{{"manifest_toml", "\nname = \"signed\"  "}, {"signed_manifest", "{}"}}).status, 201);
  auto mismatch = spawn(Json{{"manifest_toml", "name = \"other\""}, {"signed_manifest", "{}"}});
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.json()["error"], "Signed manifest mismatch");

  kernel->spawn_error = "Agent name taken";
  auto failed = spawn(Json{{"manifest_toml", "name = \"late\""}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["detail"], "Agent name taken");
}

}  // namespace
}  // namespace kestovan::api::test
