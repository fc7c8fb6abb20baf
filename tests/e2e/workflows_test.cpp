// The daemon loads the definition files of its workflows folder at start.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "daemon.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;

TEST(DaemonWorkflows, TheWorkflowsFolderIsLoadedAtStartAndAnInvalidFileIsSkipped) {
  test::TempDir root;
  const fs::path dir = root.path() / "home" / "workflows";
  fs::create_directories(dir);
  std::ofstream(dir / "digest.json") << R"({
  "id": "3c3c3c3c-1111-4222-8333-444444444444",
  "name": "Digest",
  "description": "",
  "steps": [{"name": "one", "agent": {"name": "assistant"}, "prompt_template": "{{input}}", "mode": "sequential"}],
  "created_at": "2026-01-01T00:00:00Z"
})";
  std::ofstream(dir / "broken.json") << R"({"id": "not a uuid"})";
  std::ofstream(dir / "notes.txt") << "not a workflow";

  Daemon daemon(root.path(), "daemon.log");
  ASSERT_TRUE(daemon.wait_for_log("Auto-loaded 1 workflow(s) from " + dir.string())) << daemon.log();
  EXPECT_EQ(daemon.count("Invalid workflow JSON, skipping path=" + (dir / "broken.json").string() + " error="), 1u)
      << daemon.log();
  EXPECT_EQ(daemon.count("Auto-loaded workflow path=" + (dir / "digest.json").string() +
                         " id=3c3c3c3c-1111-4222-8333-444444444444 name=Digest"),
            1u)
      << daemon.log();
  EXPECT_EQ(daemon.count("workflow engine: not available"), 0u);
  EXPECT_EQ(daemon.count("workflow files: not available"), 0u);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
}

}  // namespace
}  // namespace kestovan::e2e
