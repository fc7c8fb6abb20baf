// The daemon as users run it: a real process on a temporary data home, stopped by signals.

#include "daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "db_rows.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunning = "Kestovan daemon running";

// Every step the log names as missing from this build, with how often it was named.
std::map<std::string, int> unavailable_steps(const std::string& log) {
  std::map<std::string, int> steps;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(": not available in this build");
    if (at == std::string::npos) continue;
    // "<time> info <logger> <step>: not available in this build"
    std::istringstream words(line.substr(0, at));
    std::string time, level, logger_name, rest;
    words >> time >> level >> logger_name;
    std::getline(words, rest);
    steps[std::string(rest.empty() ? rest : rest.substr(1))]++;
  }
  return steps;
}

TEST(DaemonLifecycle, BootsOnTheStubSavesEveryAgentSuspendedOnSigtermAndTheNextStartRestoresThem) {
  test::TempDir root;
  const fs::path home = root.path() / "home";
  {
    Daemon daemon(root.path(), "first.log");
    ASSERT_TRUE(daemon.wait_for_log(kRunning)) << daemon.log();
    EXPECT_TRUE(fs::exists(home / "data" / "duskwell.db"));
    EXPECT_EQ(daemon.count("No LLM drivers available"), 1u) << daemon.log();
    EXPECT_EQ(daemon.count("Default assistant spawned"), 1u) << daemon.log();

    const auto steps = unavailable_steps(daemon.log());
    EXPECT_FALSE(steps.contains("built-in hands")) << daemon.log();
    EXPECT_EQ(daemon.count("Loaded 11 bundled hand(s)"), 1u) << daemon.log();
    EXPECT_FALSE(steps.contains("heartbeat monitor")) << daemon.log();
    EXPECT_EQ(daemon.count("Heartbeat monitor started (interval: 30s)"), 1u) << daemon.log();
    for (const auto& [step, times] : steps) EXPECT_EQ(times, 1) << step;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
    EXPECT_EQ(daemon.count("Duskwell kernel shut down (1 agents preserved)"), 1u) << daemon.log();
  }
  const auto rows = db_rows(home / "data" / "duskwell.db", "SELECT name, state FROM agents");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "assistant");
  EXPECT_EQ(rows[0][1], "\"suspended\"");

  Daemon again(root.path(), "second.log");
  ASSERT_TRUE(again.wait_for_log(kRunning)) << again.log();
  EXPECT_EQ(again.count("Restored 1 agent(s) from persistent storage"), 1u) << again.log();
  EXPECT_EQ(again.count("spawning default assistant"), 0u) << again.log();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(), 0) << again.log();
}

TEST(DaemonLifecycle, ASecondDaemonOnTheSameHomeIsRefusedAndTheFirstRunsOn) {
  test::TempDir root;
  const fs::path home = root.path() / "home";
  Daemon first(root.path(), "first.log");
  ASSERT_TRUE(first.wait_for_log(kRunning)) << first.log();

  Daemon second(root.path(), "second.log");
  EXPECT_EQ(second.wait_exit(), 1) << second.log();
  const std::string refusal =
      "Data home " + home.string() + " is already in use by another kernel (pid " + std::to_string(first.pid()) + ")";
  EXPECT_NE(second.log().find(refusal), std::string::npos) << second.log();
  EXPECT_EQ(second.count("Booting"), 0u) << second.log();

  EXPECT_TRUE(first.running());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.log();
  const auto check = db_rows(home / "data" / "duskwell.db", "PRAGMA integrity_check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0][0], "ok");
}

TEST(DaemonConfig, AnExistingConfigThatCannotBeParsedStopsTheDaemonAndStaysAsItWas) {
  test::TempDir root;
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  const std::string text = "log_level = \"info\"\n[memory\nbroken = \n";
  std::ofstream(home / "config.toml") << text;

  Daemon daemon(root.path(), "broken.log");
  EXPECT_EQ(daemon.wait_exit(), 1) << daemon.log();
  EXPECT_NE(daemon.log().find("kestovan: cannot use " + (home / "config.toml").string() + ": "), std::string::npos)
      << daemon.log();
  std::ifstream in(home / "config.toml");
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), text);
  EXPECT_FALSE(fs::exists(home / "data" / "duskwell.db"));
}

}  // namespace
}  // namespace kestovan::e2e
