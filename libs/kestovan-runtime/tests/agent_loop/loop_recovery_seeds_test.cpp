// Loop-recovery seeding in a temp data home: patterns, marker, and what stops either.
#include "kestovan/runtime/agent_loop/loop_recovery_seeds.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent_loop/fakes.hpp"
#include "kestovan/base/file.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using test::EnvGuard;
using test::run;

class SeedsTest : public test::TempHomeTest {
 protected:
  EnvGuard seeds_switch{"KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS", std::nullopt};
  fakes::FakeGraphWriter writer;
  std::string agent = types::AgentId::generate().to_string();
  std::filesystem::path marker() const {
    return temp_home.data_home() / "agents" / agent / ".plix_loop_recovery_seeded";
  }
};

TEST_F(SeedsTest, FirstTurnWritesBothPatternsAndTheMarker) {
  EXPECT_EQ(loop_recovery_seed_marker_path(agent), marker());
  run(seed_loop_recovery_patterns_once(writer, agent));  // the agent folder does not exist yet
  auto patterns = writer.patterns();
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].name, "plix_empty_source_recovery");
  EXPECT_EQ(patterns[0].tools, (std::vector<std::string>{"mcp_plix_plix_get_started"}));
  EXPECT_FLOAT_EQ(patterns[0].score, 0.9f);
  EXPECT_EQ(patterns[1].name, "plix_path_not_found_recovery");
  EXPECT_EQ(patterns[1].tools, (std::vector<std::string>{"file_list", "mcp_plix_plix_get_started"}));
  EXPECT_FLOAT_EQ(patterns[1].score, 0.85f);
  EXPECT_EQ(base::read_file(marker()).value_or(""),
            "Loop recovery procedural patterns seeded (2 rows) on first agent loop init.\n");

  fakes::FakeGraphWriter second;
  run(seed_loop_recovery_patterns_once(second, agent));
  EXPECT_TRUE(second.patterns().empty());
}

TEST_F(SeedsTest, SwitchOrAnythingAtTheMarkerPathSkips) {
  {
    EnvGuard off("KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS", " yes ");
    run(seed_loop_recovery_patterns_once(writer, agent));
    EXPECT_TRUE(writer.patterns().empty());
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
  std::filesystem::create_directories(marker());  // a folder, not a file
  run(seed_loop_recovery_patterns_once(writer, agent));
  EXPECT_TRUE(writer.patterns().empty());
  std::filesystem::remove(marker());
  std::ofstream(marker()).flush();  // an empty file
  run(seed_loop_recovery_patterns_once(writer, agent));
  EXPECT_TRUE(writer.patterns().empty());
}

TEST_F(SeedsTest, PartialFailureLeavesNoMarkerAndRetriesBothRows) {
  test::LogCapture log("runtime");
  writer.failing_pattern = "plix_path_not_found_recovery";
  run(seed_loop_recovery_patterns_once(writer, agent));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_NE(
      log.text().find("PLIX loop recovery seeds: partial failure on first-run seeding agent_id=" + agent + " failed=1"),
      std::string::npos);
  auto report = run(loop_recovery_seeds::seed_loop_recovery_patterns(writer));
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0], (std::pair<std::string, std::string>{"plix_path_not_found_recovery",
                                                                   "record_pattern_with_outcome returned None"}));
  writer.failing_pattern.reset();
  run(seed_loop_recovery_patterns_once(writer, agent));
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(writer.patterns().size(), 2u);  // the earlier pattern was updated, not doubled
}

TEST_F(SeedsTest, MarkerWriteFailuresWarnAndSeedAgainNextTurn) {
  test::LogCapture log("runtime");
  // The agent folder is a file: the folder cannot be made.
  std::filesystem::create_directories(marker().parent_path().parent_path());
  std::ofstream(marker().parent_path()).flush();
  run(seed_loop_recovery_patterns_once(writer, agent));
  EXPECT_NE(log.text().find("PLIX loop recovery seeds: failed to create marker parent dir agent_id=" + agent),
            std::string::npos);
  std::filesystem::remove(marker().parent_path());

  // The agent folder is one that takes no new files, whoever runs the test (root included):
  // the marker cannot be written.
  std::filesystem::create_directory_symlink("/proc/self/fdinfo", marker().parent_path());
  log.clear();
  run(seed_loop_recovery_patterns_once(writer, agent));
  run(seed_loop_recovery_patterns_once(writer, agent));
  auto text = log.text();
  const std::string warning =
      "PLIX loop recovery seeds: seeded successfully but failed to write marker (will re-seed next boot)";
  auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find(warning, first + 1), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(writer.patterns().size(), 2u);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
