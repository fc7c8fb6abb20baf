// Agent settings through the real daemon: every PATCH and PUT of an agent, then a restart on
// the same data home, after which the changes are still there and agent.toml still holds
// the keys this system does not know.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stops the daemon through SIGTERM and starts it again on the same home.
void restart(ApiDaemon& d) {
  d.daemon->signal(SIGTERM);
  ASSERT_TRUE(d.daemon->wait_exit().has_value());
  fs::remove(d.daemon_json());
  d.daemon.emplace(d.root.path(), "daemon-restarted.log",
                   std::map<std::string, std::string>{{"DUSKWELL_API_KEY", kKey}});
  ASSERT_TRUE(d.daemon->wait_for_log("Kestovan daemon running")) << d.daemon->log();
  auto info = Json::parse(read_file(d.daemon_json()), nullptr, false);
  ASSERT_TRUE(info.is_object()) << d.daemon->log();
  const std::string addr = info["listen_addr"];
  d.port = static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

TEST(DaemonAgentSettings, EveryChangeSurvivesARestart) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto made =
      d.send("POST", "/api/agents",
             Json{{"manifest_toml", "name = \"scout\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o\"\n"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body << d.daemon->log();
  const std::string id = Json::parse(made.body)["agent_id"];
  const std::string base = "/api/agents/" + id;

  auto ok = [&](const std::string& method, const std::string& path, const Json& body) {
    auto r = d.send(method, base + path, body.dump());
    EXPECT_EQ(r.status, 200u) << method << " " << path << ": " << r.body;
  };
  ok("PATCH", "/config", {{"description", "walks far"}, {"max_iterations", 7}, {"native_planner_enabled", true}});
  // A key only the operator knows, written by hand between two API changes.
  const fs::path toml = d.root.path() / "home" / "agents" / "scout" / "agent.toml";
  ASSERT_TRUE(fs::exists(toml)) << d.daemon->log();
  std::ofstream(toml, std::ios::app) << "\n[operator_notes]\nowner = \"ops\"\n";

  ok("PATCH", "/identity", {{"emoji", "*"}, {"color", "#0af"}});
  ok("PUT", "/tools", {{"tool_blocklist", {"shell_exec"}}});
  ok("PUT", "/skills", {{"skills", Json::array()}});
  ok("PUT", "/model", {{"model", "gpt-4o-mini"}, {"provider", "openai"}});
  ok("PUT", "/mode", {{"mode", "assist"}});
  ok("PATCH", "", {{"system_prompt", "Be brief."}});
  ok("PATCH", "", {{"name", "ranger"}});
  const fs::path moved = d.root.path() / "home" / "agents" / "ranger" / "agent.toml";
  ok("PUT", "/update",
     {{"manifest_toml", read_file(moved) + "\n"}});  // the file as it stands is a valid whole manifest

  restart(d);
  auto list = Json::parse(d.get("/api/agents").body);
  auto it = std::find_if(list.begin(), list.end(), [&](const Json& a) { return a["id"] == id; });
  ASSERT_NE(it, list.end()) << list.dump();
  const Json& a = *it;
  EXPECT_EQ(a["name"], "ranger");
  EXPECT_EQ(a["model_name"], "gpt-4o-mini");
  EXPECT_EQ(a["system_prompt"], "Be brief.");
  EXPECT_EQ(a["identity"]["color"], "#0af");
  EXPECT_EQ(a["native_planner_enabled"], true);
  auto tools = Json::parse(d.get(base + "/tools").body);
  EXPECT_EQ(tools["tool_blocklist"], Json::array({"shell_exec"}));

  EXPECT_FALSE(fs::exists(toml));
  const std::string text = read_file(moved);
  EXPECT_NE(text.find("owner = \"ops\""), std::string::npos) << text;
  EXPECT_NE(text.find("description = \"walks far\""), std::string::npos) << text;
  EXPECT_NE(text.find("max_iterations = 7"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestovan::e2e
