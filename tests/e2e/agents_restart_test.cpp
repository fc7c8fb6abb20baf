// Agents spawned through the API are kept across a restart of the daemon.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "api_daemon.hpp"
#include "support/manifest_signer.hpp"

namespace kestovan::e2e {
namespace {

struct Spawned {
  std::string name;
  std::string system_prompt;
  bool missions = false;
};

std::map<std::string, nlohmann::json> agents_by_name(ApiDaemon& d) {
  auto listed = d.get("/api/agents");
  EXPECT_EQ(listed.status, 200u) << listed.body;
  std::map<std::string, nlohmann::json> out;
  auto all = nlohmann::json::parse(listed.body, nullptr, false);
  if (!all.is_array()) {
    ADD_FAILURE() << listed.body;
    return out;
  }
  for (auto& agent : all) out[agent["name"].get<std::string>()] = agent;
  return out;
}

TEST(DaemonAgents, AgentsSpawnedThroughTheApiSurviveARestart) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::vector<Spawned> spawned = {{"restart-keeper", "You keep things.", true},
                                        {"second-helper", "You help twice.", false}};
  std::map<std::string, std::string> ids;
  for (const Spawned& s : spawned) {
    const std::string toml = "name = \"" + s.name + "\"\n[model]\nsystem_prompt = \"" + s.system_prompt +
                             "\"\n[mission]\nenabled = " + (s.missions ? "true" : "false") + "\n";
    auto made = d.send("POST", "/api/agents", nlohmann::json{{"manifest_toml", toml}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body << d.daemon->log();
    auto reply = nlohmann::json::parse(made.body);
    EXPECT_EQ(reply["name"], s.name);
    ids[s.name] = reply["agent_id"];
  }
  const auto before = agents_by_name(d);
  ASSERT_EQ(before.size(), 3u);  // with the default assistant

  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Duskwell kernel shut down (3 agents preserved)"), 1u) << d.daemon->log();

  d.restart("second.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Restored 3 agent(s) from persistent storage"), 1u) << d.daemon->log();
  const auto after = agents_by_name(d);
  ASSERT_EQ(after.size(), 3u) << d.daemon->log();
  EXPECT_TRUE(after.contains("assistant"));
  for (const Spawned& s : spawned) {
    ASSERT_TRUE(after.contains(s.name)) << s.name;
    const auto& agent = after.at(s.name);
    EXPECT_EQ(agent["id"], ids[s.name]);
    EXPECT_EQ(agent["system_prompt"], s.system_prompt);
    EXPECT_EQ(agent["mission_capability"], s.missions);
    EXPECT_EQ(agent["model_provider"], before.at(s.name)["model_provider"]);
    EXPECT_EQ(agent["model_name"], before.at(s.name)["model_name"]);
  }
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

// Stops the daemon and starts it again on the same home; the agents listed after the start.
std::map<std::string, nlohmann::json> restarted(ApiDaemon& d) {
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  d.restart("second.log");
  EXPECT_NE(d.port, 0) << d.daemon->log();
  auto after = agents_by_name(d);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  return after;
}

nlohmann::json spawn(ApiDaemon& d, const nlohmann::json& body) {
  auto r = d.send("POST", "/api/agents", body.dump());
  auto reply = nlohmann::json::parse(r.body, nullptr, false);
  return {{"status", r.status}, {"reply", reply.is_object() ? reply : nlohmann::json::object()}, {"body", r.body}};
}

TEST(DaemonAgents, AnAgentSpawnedFromATemplateFolderSurvivesARestart) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const auto tmpl = d.root.path() / "home" / "agents" / "e2e-template";
  std::filesystem::create_directories(tmpl);
  std::ofstream(tmpl / "agent.toml") << "name = \"from-template\"\ndescription = \"made from a folder\"\n";
  auto templated = spawn(d, {{"template", "e2e-template"}});
  ASSERT_EQ(templated["status"], 201u) << templated << d.daemon->log();
  EXPECT_EQ(templated["reply"]["name"], "from-template");
  auto after = restarted(d);
  ASSERT_TRUE(after.contains("from-template")) << d.daemon->log();
  EXPECT_EQ(after.at("from-template")["id"], templated["reply"]["agent_id"]);
}

TEST(DaemonAgents, ASignedManifestSpawnsAndATamperedOneIsRefused) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  test::ManifestSigner signer;
  const std::string manifest = "name = \"signed-helper\"\ndescription = \"from the store\"\n";
  auto genuine = spawn(d, {{"manifest_toml", manifest}, {"signed_manifest", signer.document(manifest).dump()}});
  ASSERT_EQ(genuine["status"], 201u) << genuine << d.daemon->log();
  EXPECT_EQ(genuine["reply"]["name"], "signed-helper");

  // Signed content edited after signing, and a genuine signature over another manifest.
  const std::string other = "name = \"tampered\"\n";
  const std::string widened = other + "[capabilities]\nshell = [\"*\"]\n";
  auto edited = signer.document(other);
  edited["manifest"] = widened;
  struct Case {
    nlohmann::json body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{{"manifest_toml", widened}, {"signed_manifest", edited.dump()}}, 403, "Manifest signature verification failed"},
      {{{"manifest_toml", widened}, {"signed_manifest", signer.document(other).dump()}},
       400,
       "Signed manifest mismatch"},
  };
  for (const auto& c : refused) {
    auto r = spawn(d, c.body);
    EXPECT_EQ(r["status"], c.status) << r;
    EXPECT_EQ(r["reply"].value("error", ""), c.error) << r;
  }
  auto after = restarted(d);
  EXPECT_TRUE(after.contains("signed-helper")) << d.daemon->log();
  EXPECT_FALSE(after.contains("tampered"));
}

}  // namespace
}  // namespace kestovan::e2e
