// File modes of a data home the daemon creates: the home, every folder and every file in it
// (the databases with their -wal and -shm files, config.toml written back, agent.toml, the
// workspaces) belong to the user alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

unsigned permission_bits(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Every entry of the home whose mode is not 0700 (folders) or 0600 (files), as "path mode".
std::vector<std::string> too_open(const fs::path& home) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& p, bool folder) {
    const unsigned mode = permission_bits(p);
    if (mode == (folder ? 0700u : 0600u)) return;
    std::ostringstream line;
    line << p.string() << ' ' << std::oct << mode;
    found.push_back(line.str());
  };
  check(home, true);
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_symlink()) continue;
    check(e.path(), e.is_directory());
  }
  return found;
}

TEST(DaemonFileModes, AFreshHomeIsTheUsersAlone) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const fs::path home = d.root.path() / "home";
  auto made = d.send("POST", "/api/agents", Json{{"manifest_toml", "name = \"walker\"\n"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = Json::parse(made.body)["agent_id"];
  auto patched = d.send("PATCH", "/api/agents/" + id + "/config", Json{{"description", "walks far"}}.dump());
  ASSERT_EQ(patched.status, 200u) << patched.body;
  ASSERT_TRUE(fs::exists(home / "agents" / "walker" / "agent.toml"));

  // The user's config.toml, written with the usual 0644 and holding the key, is written back
  // by the next start (it gains its schema version line) as the user's alone.
  d.daemon->signal(SIGTERM);
  ASSERT_TRUE(d.daemon->wait_exit().has_value());
  fs::remove(d.daemon_json());
  {
    std::ofstream(home / "config.toml") << "api_key = \"" << kKey << "\"\n";
  }
  fs::permissions(home / "config.toml", fs::perms(0644));
  d.restart("daemon-second.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_EQ(d.get("/api/agents").status, 200u);

  std::ifstream config(home / "config.toml");
  const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("config_schema_version"), std::string::npos) << text;
  for (const char* file : {"data/duskwell.db", "data/duskwell.db-wal", "data/duskwell.db-shm", "config.toml",
                           "daemon.json", "workspaces/walker/SOUL.md"})
    EXPECT_TRUE(fs::exists(home / file)) << file;
  EXPECT_EQ(too_open(home), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestovan::e2e
