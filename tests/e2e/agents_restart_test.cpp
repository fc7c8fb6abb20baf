// Agents spawned through the API are kept across a restart of the daemon.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>

#include "api_daemon.hpp"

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

}  // namespace
}  // namespace kestovan::e2e
