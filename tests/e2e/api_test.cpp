// The daemon's HTTP API as clients reach it: the real executable on an ephemeral loopback
// port with a temporary data home, found through the daemon.json it writes.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;

TEST(DaemonApi, ServesHealthAndGuardedRoutesOnLoopbackAndStopsThroughTheShutdownRoute) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(d.info["pid"], d.daemon->pid());
  EXPECT_TRUE(d.info["listen_addr"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(d.info["version"], "0.8.0");

  auto health = d.get("/api/health", false);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(health.body)["status"], "ok") << health.body;

  EXPECT_EQ(d.get("/api/commands", false).status, 401u);
  HttpCall wrong{"GET", "/api/commands", {{"Authorization", "Bearer not-the-key"}}, {}};
  EXPECT_EQ(http(d.port, wrong).status, 401u);
  auto commands = d.get("/api/commands");
  EXPECT_EQ(commands.status, 200u) << commands.body;

  auto bye = http(d.port, {"POST", "/api/shutdown", {{"Authorization", std::string("Bearer ") + kKey}}, {}});
  EXPECT_EQ(bye.status, 200u);
  EXPECT_EQ(bye.body, R"({"status":"shutting_down"})");
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Duskwell kernel shut down (1 agents preserved)"), 1u) << d.daemon->log();
  EXPECT_FALSE(fs::exists(d.daemon_json()));
  EXPECT_EQ(d.daemon->log().find(kKey), std::string::npos);
}

TEST(DaemonApi, SigtermStopsServingAndExitsCleanly) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_EQ(d.get("/api/version").status, 200u);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Duskwell kernel shut down"), 1u) << d.daemon->log();
  EXPECT_FALSE(fs::exists(d.daemon_json()));
  EXPECT_EQ(d.get("/api/health").status, 0u);
}

TEST(DaemonApi, AnAddressAlreadyInUseStopsTheDaemonWithTheReason) {
  ApiDaemon first;
  ASSERT_NE(first.port, 0) << first.daemon->log();
  test::TempDir other;
  Daemon second(other.path(), "second.log", {{"DUSKWELL_LISTEN", "127.0.0.1:" + std::to_string(first.port)}});
  EXPECT_EQ(second.wait_exit(), 1) << second.log();
  EXPECT_NE(second.log().find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos)
      << second.log();
}

}  // namespace
}  // namespace kestovan::e2e
