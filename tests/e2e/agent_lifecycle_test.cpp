// Agent detail, templates, clone, restart and kill through the real daemon, and what of
// them a second start on the same data home still shows.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json parse(const HttpAnswer& a) { return Json::parse(a.body, nullptr, false); }

// Starts the daemon again on the same data home; the port it bound, or 0.
std::uint16_t start_again(ApiDaemon& d) {
  d.daemon.reset();
  d.daemon.emplace(
      d.root.path(), "daemon-2.log",
      std::map<std::string, std::string>{{"DUSKWELL_API_KEY", kKey}, {"TMPDIR", (d.root.path() / "tmp").string()}});
  if (!d.daemon->wait_for_log("Kestovan daemon running")) return 0;
  auto info = Json::parse(file_text(d.daemon_json()), nullptr, false);
  if (!info.is_object() || !info["listen_addr"].is_string()) return 0;
  const std::string addr = info["listen_addr"];
  d.port = static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  return d.port;
}

TEST(DaemonAgentLifecycle, DetailCloneRestartKillAndASecondStart) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string source = d.assistant_id();
  ASSERT_FALSE(source.empty());

  auto detail = parse(d.get("/api/agents/" + source));
  ASSERT_TRUE(detail.is_object());
  EXPECT_EQ(detail["id"], source);
  EXPECT_FALSE(detail["manifest_toml"].get<std::string>().empty());
  EXPECT_TRUE(detail["scheduled_plix_host_adapter"].is_object());
  EXPECT_FALSE(parse(d.get("/api/agents/" + source + "?omit=manifest_toml")).contains("manifest_toml"));
  EXPECT_EQ(parse(d.get("/api/profiles")).size(), 6u);
  EXPECT_TRUE(parse(d.get("/api/templates"))["templates"].is_array());

  // The copy gets the source's identity files in a workspace of its own.
  auto listed = parse(d.get("/api/agents"));
  std::string source_workspace;
  for (const auto& a : listed)
    if (a["id"] == source) source_workspace = a["workspace"];
  ASSERT_FALSE(source_workspace.empty());
  std::ofstream(fs::path(source_workspace) / "SOUL.md") << "the source's own soul";
  auto cloned = d.send("POST", "/api/agents/" + source + "/clone", R"({"new_name":"twin"})");
  ASSERT_EQ(cloned.status, 201u) << cloned.body;
  const std::string twin = parse(cloned)["agent_id"];
  auto twin_detail = parse(d.get("/api/agents/" + twin));
  EXPECT_EQ(twin_detail["name"], "twin");
  std::string twin_workspace;
  for (const auto& a : parse(d.get("/api/agents")))
    if (a["id"] == twin) twin_workspace = a["workspace"];
  ASSERT_FALSE(twin_workspace.empty());
  EXPECT_NE(twin_workspace, source_workspace);
  EXPECT_EQ(file_text(fs::path(twin_workspace) / "SOUL.md"), "the source's own soul");
  auto again = d.send("POST", "/api/agents/" + source + "/clone", R"({"new_name":"twin"})");
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(parse(again)["error"], "Clone failed");

  auto restarted = d.send("POST", "/api/agents/" + twin + "/restart", "");
  ASSERT_EQ(restarted.status, 200u) << restarted.body;
  EXPECT_EQ(parse(restarted)["previous_state"], "Running");
  EXPECT_EQ(parse(restarted)["task_cancelled"], false);

  auto spare = d.send("POST", "/api/agents/" + source + "/clone", R"({"new_name":"spare"})");
  ASSERT_EQ(spare.status, 201u) << spare.body;
  const std::string spare_id = parse(spare)["agent_id"];
  auto killed = d.send("DELETE", "/api/agents/" + spare_id, "");
  ASSERT_EQ(killed.status, 200u) << killed.body;
  EXPECT_EQ(parse(killed)["status"], "killed");
  auto twice = d.send("DELETE", "/api/agents/" + spare_id, "");
  EXPECT_EQ(twice.status, 404u);
  EXPECT_EQ(parse(twice)["detail"], "Agent not found: " + spare_id);

  // A second start keeps the clone and not the killed agent.
  ASSERT_EQ(d.send("POST", "/api/shutdown", "").status, 200u);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  ASSERT_NE(start_again(d), 0) << d.daemon->log();
  EXPECT_EQ(parse(d.get("/api/agents/" + twin))["name"], "twin");
  EXPECT_EQ(d.get("/api/agents/" + spare_id).status, 404u);
}

}  // namespace
}  // namespace kestovan::e2e
