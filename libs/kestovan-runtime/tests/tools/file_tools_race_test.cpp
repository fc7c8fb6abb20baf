// Confinement under a moving file system, and replacement that survives a killed writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unistd.h>

#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/tools/apply_patch.hpp"
#include "kestovan/runtime/tools/file_tools.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_text;
using testing::put_file;
using testing::run_tool;

// A thread swings the link ws/flip between ws/inner and a folder outside while the tools work
// through it: whatever the timing, nothing outside is read, listed or changed.
TEST(FileToolsRace, LinkSwappedDuringUseNeverLeadsOutside) {
  test::TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  put_file(ws / "inner" / "f.txt", "inside\n");
  put_file(outside / "f.txt", "OUTSIDE\n");
  put_file(outside / "outside-marker.txt", "OUTSIDE\n");
  fs::create_directory_symlink(ws / "inner", ws / "flip");

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    bool out = false;
    while (!stop.load()) {
      out = !out;
      std::error_code ec;
      fs::remove(ws / "flip.next", ec);
      fs::create_directory_symlink(out ? outside : ws / "inner", ws / "flip.next", ec);
      fs::rename(ws / "flip.next", ws / "flip", ec);
    }
  });

  const json read_input{{"path", "flip/f.txt"}};
  const json list_input{{"path", "flip"}};
  const json write_input{{"path", "flip/f.txt"}, {"content", "inside\n"}};
  const json patch_input{
      {"patch", "*** Begin Patch\n*** Update File: flip/f.txt\n@@\n-inside\n+inside\n*** End Patch\n"}};
  int reads_inside = 0;
  for (int i = 0; i < 1500; ++i) {
    auto r = run_tool(tool_file_read(read_input, ws, std::nullopt));
    ASSERT_FALSE(r && r->find("OUTSIDE") != std::string::npos) << "read outside at " << i;
    if (r) ++reads_inside;
    auto l = run_tool(tool_file_list(list_input, ws, std::nullopt));
    ASSERT_FALSE(l && l->find("outside-marker") != std::string::npos) << "listed outside at " << i;
    (void)run_tool(tool_file_write(write_input, ws));
    (void)run_tool(tool_apply_patch(patch_input, ws));
  }
  stop = true;
  flipper.join();

  EXPECT_EQ(file_text(outside / "f.txt"), "OUTSIDE\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "outside-marker.txt"}));
  EXPECT_EQ(file_text(ws / "inner" / "f.txt"), "inside\n");
  EXPECT_GT(reads_inside, 0);  // the race let some calls through the inside target
}

// The writer side of the crash test: run in a child of the test binary, it rewrites one file
// with two alternating contents until it is killed.
constexpr const char* kCrashChildVariable = "KESTOVAN_TEST_CRASH_WRITER";

// What the child prints once its first rewrite is on disk.
constexpr std::string_view kFirstRewriteMarker = "first rewrite done\n";

// 4 MB of lines; the two contents differ in their last line only.
std::string crash_content(char c) {
  constexpr std::string_view kLine = " of the file being rewritten\n";
  std::string out;
  out.reserve(100000 * (kLine.size() + 10) + 8);
  char digits[16];
  for (int i = 0; i < 100000; ++i) {
    const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    out.append("line ").append(digits, end).append(kLine);
  }
  return out.append("tail ").append(1, c).append("\n");
}

// The contents the child alternates between, written once by the parent beside the target:
// read back in one piece, they spare every child building them again.
fs::path content_file(const fs::path& ws, char c) { return ws / (std::string("content-") + c); }

TEST(FileToolsCrashChild, RewriteUntilKilled) {
  const char* plan = std::getenv(kCrashChildVariable);
  if (plan == nullptr) GTEST_SKIP() << "runs as the child of the crash tests";
  const std::string mode = std::string(plan).substr(0, std::string(plan).find(':'));
  const fs::path ws = std::string(plan).substr(mode.size() + 1);
  const std::string a = file_text(content_file(ws, 'a'));
  const std::string b = file_text(content_file(ws, 'b'));
  const std::string patch_ab = "*** Begin Patch\n*** Update File: target.txt\n@@\n-tail a\n+tail b\n*** End Patch\n";
  const std::string patch_ba = "*** Begin Patch\n*** Update File: target.txt\n@@\n-tail b\n+tail a\n*** End Patch\n";
  for (int i = 0; i < 100000; ++i) {
    const bool to_b = i % 2 == 0;
    ToolOutcome r = mode == "write"
                        ? run_tool(tool_file_write(json{{"path", "target.txt"}, {"content", to_b ? b : a}}, ws))
                        : run_tool(tool_apply_patch(json{{"patch", to_b ? patch_ab : patch_ba}}, ws));
    ASSERT_TRUE(r) << r.error();
    if (i == 0) {
      std::cout << kFirstRewriteMarker;
      std::cout.flush();
    }
  }
}

// Reads the child's output up to the marker; false when the output ends without it (the child
// exited, or ran no test).
bool wait_for_first_rewrite(int fd) {
  std::string seen;
  char buf[4096];
  while (seen.find(kFirstRewriteMarker) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void crash_rounds(const std::string& mode) {
  test::TempDir dir;
  const fs::path ws = fs::canonical(dir.path());
  const fs::path target = ws / "target.txt";
  const std::string a = crash_content('a');
  const std::string b = crash_content('b');
  put_file(content_file(ws, 'a'), a);
  put_file(content_file(ws, 'b'), b);
  std::mt19937 rng(42);
  for (int round = 0; round < 16; ++round) {
    put_file(target, a);
    fs::permissions(target, fs::perms(0640));
    base::ChildSpec plan;
    plan.program = fs::read_symlink("/proc/self/exe").string();
    plan.args = {"--gtest_filter=FileToolsCrashChild.RewriteUntilKilled"};
    plan.env = test::child_environment();
    plan.env.push_back(std::string(kCrashChildVariable) + "=" + mode + ":" + ws.string());
    plan.stdout_mode = base::ChildStdio::Pipe;
    plan.stderr_mode = base::ChildStdio::Null;
    auto child = base::ChildProcess::spawn(plan);
    ASSERT_TRUE(child) << child.error().message();
    // Wait for the first rewrite, then kill at a varying point of the following ones (a rewrite
    // with its flush takes tens of milliseconds; the random delay is the test).
    const base::UniqueFd out = child->take_stdout();
    ASSERT_TRUE(wait_for_first_rewrite(out.get())) << mode << " round " << round << ": the writer ended first";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
    child->signal_tree(SIGKILL);
    ASSERT_TRUE(child->wait());
    const std::string now = file_text(target);
    EXPECT_TRUE(now == a || now == b) << mode << " round " << round << ": " << now.size() << " bytes";
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640)) << mode << " round " << round;
  }
}

TEST(FileToolsCrash, KilledFileWriteLeavesOldOrNewContentWithItsMode) { crash_rounds("write"); }

TEST(FileToolsCrash, KilledApplyPatchLeavesOldOrNewContentWithItsMode) { crash_rounds("patch"); }

}  // namespace
}  // namespace kestovan::runtime::tools
