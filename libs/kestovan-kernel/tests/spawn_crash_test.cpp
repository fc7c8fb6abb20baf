// A kernel killed with SIGKILL while it spawns agents: the next boot finds each agent whole or
// absent, every identity file whole, and none of the temporary files a killed write left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kernel_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "support/processes.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using testing::KernelTest;

class SpawnCrash : public KernelTest {
 protected:
  // Runs the spawner child for `round` and kills it once it has printed `lines` lines (at
  // least three), `fraction` of one spawn's time after the last: the delay only picks the
  // point of the next spawn where the kill lands, measured by the two spawns before it.
  void run_and_kill(int round, int lines, double fraction) {
    const auto child = test::spawn_with_stdout_pipe(KESTOVAN_AGENT_SPAWNER, {std::to_string(round)});
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    FILE* from_child = ::fdopen(child.out, "r");
    char line[64];
    int seen = 0;
    auto last = std::chrono::steady_clock::now();
    auto one_spawn = std::chrono::steady_clock::duration::zero();
    while (seen < lines && std::fgets(line, sizeof line, from_child)) {
      ++seen;
      const auto now = std::chrono::steady_clock::now();
      one_spawn = now - last;
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(one_spawn * fraction));
    ::kill(pid, SIGKILL);
    std::fclose(from_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(seen, lines) << "the spawner stopped early in round " << round;
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  // What a spawn writes into a workspace for `manifest`, file by file.
  std::map<std::string, std::string> reference_files(const types::AgentManifest& manifest) {
    const fs::path ref = home.home() / "reference" / manifest.name;
    fs::remove_all(ref);
    fs::create_directories(ref);
    write_identity_files(ref, manifest);
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(ref)) files[e.path().filename()] = *base::read_file(e.path());
    return files;
  }

  std::vector<std::string> temporary_files_in_home() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(home.data_home()))
      if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().string());
    return found;
  }

  // Boots and checks every agent folder; returns how many agents the boot restored.
  std::size_t boot_and_check(int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto k = boot();
    if (!k) return 0;
    EXPECT_EQ(temporary_files_in_home(), std::vector<std::string>{});
    std::set<std::string> registered;
    for (const types::AgentEntry& entry : k->registry().list()) {
      registered.insert(entry.name);
      const fs::path ws = *entry.manifest.workspace;
      for (const char* dir : {"data", "output", "sessions", "skills", "logs", "memory"})
        EXPECT_TRUE(fs::is_directory(ws / dir)) << ws / dir;
      auto stamp = base::read_file(ws / "AGENT.json");
      EXPECT_TRUE(stamp && nlohmann::json::accept(*stamp)) << ws;
      for (const auto& [name, text] : reference_files(entry.manifest))
        EXPECT_EQ(base::read_file(ws / name).value_or("<missing>"), text) << ws / name;
      const fs::path toml = home.data_home() / "agents" / entry.name / "agent.toml";
      if (fs::exists(toml)) {
        EXPECT_TRUE(base::from_toml<types::AgentManifest>(*base::read_file(toml))) << toml;
      }
    }
    // A spawn killed before its row was stored left at most a folder, and what lies there
    // is whole as well.
    for (const auto& e : fs::directory_iterator(home.data_home() / "workspaces")) {
      const std::string name = e.path().filename();
      if (registered.contains(name)) continue;
      types::AgentManifest m;
      m.name = name;
      for (const auto& [file, text] : reference_files(m))
        if (fs::exists(e.path() / file)) {
          EXPECT_EQ(*base::read_file(e.path() / file), text) << e.path() / file;
        }
      if (auto stamp = base::read_file(e.path() / "AGENT.json")) {
        EXPECT_TRUE(nlohmann::json::accept(*stamp)) << e.path();
      }
    }
    const std::size_t count = registered.size();
    k->shutdown();
    return count;
  }
};

TEST_F(SpawnCrash, EachAgentIsWholeOrAbsentAfterAKillDuringSpawns) {
  constexpr int kRounds = 12;
  std::size_t left_temporary = 0;
  std::size_t agents = 0;
  std::size_t confirmed = 1;  // the default assistant
  for (int round = 0; round < kRounds; ++round) {
    // "booted" and then a few agents; the kill lands somewhere in a later spawn or write-back.
    run_and_kill(round, 3 + round % 2, static_cast<double>((round * 5) % kRounds) / kRounds);
    if (HasFatalFailure()) return;
    confirmed += 2 + round % 2;
    if (!temporary_files_in_home().empty()) ++left_temporary;
    agents = boot_and_check(round);
  }
  // Every spawn that reported success survived the kills.
  EXPECT_GE(agents, confirmed);
  std::printf("[ spawn crash ] %zu of %d kills left a temporary file; %zu agents in the end\n", left_temporary, kRounds,
              agents);
}

}  // namespace
}  // namespace kestovan::kernel
