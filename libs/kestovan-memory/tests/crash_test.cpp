// A writer killed in the middle of its work loses at most the write in flight.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "memory_fixture.hpp"
#include "support/processes.hpp"

namespace kestovan::memory {
namespace {

TEST(CrashSafety, KilledWriterLeavesAConsistentFileWithEveryCompletedWrite) {
  test::TempDir dir;
  const std::string db = (dir / "duskwell.db").string();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto child = test::spawn_with_stdout_pipe(KESTOVAN_SESSION_WRITER, {db});
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;

    // Let it complete a varying number of writes, then kill it without warning.
    std::FILE* in = fdopen(child.out, "r");
    std::set<std::string> completed;
    char line[128];
    const std::size_t wanted = 15 + 10 * static_cast<std::size_t>(round);
    while (completed.size() < wanted && std::fgets(line, sizeof line, in)) {
      completed.insert(std::string(line, 36));
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    while (std::fgets(line, sizeof line, in)) completed.insert(std::string(line, 36));
    std::fclose(in);
    ASSERT_GE(completed.size(), wanted);

    auto substrate = MemorySubstrate::open(db, testing::small_config(), 0.1f);
    ASSERT_TRUE(substrate) << substrate.error().to_string();
    auto conn = (*substrate)->pool()->acquire();
    auto check = (*conn)->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->column_text_view(0), "ok");
    for (const auto& id : completed) {
      auto sid = types::SessionId::from_str(id);
      ASSERT_TRUE(sid);
      auto s = (*substrate)->sessions().get_session(*sid);
      ASSERT_TRUE(s && *s) << id;
      EXPECT_EQ((*s)->messages.size(), 20u);
    }
  }
}

}  // namespace
}  // namespace kestovan::memory
