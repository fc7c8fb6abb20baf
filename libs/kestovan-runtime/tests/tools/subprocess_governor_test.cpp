#include "kestovan/runtime/tools/subprocess_governor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestovan/runtime/tools/bounded_io.hpp"
#include "kestovan/runtime/tools/cli_version_probe.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::ChildSpec sh(std::string script) {
  base::ChildSpec plan;
  plan.program = "sh";
  plan.args = {"-c", std::move(script)};
  plan.env = {"PATH=/usr/bin:/bin"};
  return plan;
}

std::uint64_t counter(const char* key) { return subprocess_governor_metrics_snapshot()[key].get<std::uint64_t>(); }

TEST(SubprocessGovernor, LimitsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> wall, plix;
    std::chrono::seconds expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 120s},
      {"0", std::nullopt, 120s},
      {"-5", std::nullopt, 120s},
      {"soon", std::nullopt, 120s},
      {" 30 ", std::nullopt, 30s},
      {"+30", std::nullopt, 30s},
      {"10", "20", 20s},
      {"10", "0", 10s},
  };
  for (const auto& c : cases) {
    test::EnvGuard wall("KESTOVAN_SUBPROCESS_WALL_SECS", c.wall);
    test::EnvGuard plix("PLIX_BUNDLE_EXPORT_TIMEOUT_SECS", c.plix);
    EXPECT_EQ(limits_from_env_or_default().wall_clock, c.expected) << c.wall.value_or("-") << c.plix.value_or("-");
  }
  test::EnvGuard out("KESTOVAN_SUBPROCESS_MAX_STDOUT_BYTES", "1000");
  test::EnvGuard err("KESTOVAN_SUBPROCESS_MAX_STDERR_BYTES", "18446744073709551616");
  auto limits = limits_from_env_or_default();
  EXPECT_EQ(limits.max_stdout_bytes, 1000u);
  EXPECT_EQ(limits.max_stderr_bytes, 2u * 1024 * 1024);
}

TEST(SubprocessGovernor, CapsTimeOutAndCounters) {
  SubprocessLimits limits;
  limits.max_stdout_bytes = 5;
  limits.max_stderr_bytes = 5;
  auto exact = run_command_bounded(sh("printf 12345; printf abcde >&2"), limits);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_bytes, "12345");
  EXPECT_FALSE(exact->stdout_truncated || exact->stderr_truncated);

  // Past the cap the stream is closed: `yes` ends on its broken pipe instead of running on.
  const auto truncations = counter("subprocess_output_truncations_total");
  auto flood = run_command_bounded(sh("yes >&2 & yes; wait"), limits);
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->stdout_truncated && flood->stderr_truncated);
  EXPECT_EQ(flood->stdout_bytes, "y\ny\ny");
  EXPECT_FALSE(flood->timed_out);
  EXPECT_EQ(counter("subprocess_output_truncations_total") - truncations, 1u);

  const auto timeouts = counter("subprocess_timeouts_total");
  const auto kills = counter("subprocess_kills_after_timeout_total");
  limits.wall_clock = 300ms;
  auto slow = run_command_bounded(sh("sleep 30"), limits);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->status.signal(), SIGKILL);
  EXPECT_EQ(counter("subprocess_timeouts_total") - timeouts, 1u);
  EXPECT_EQ(counter("subprocess_kills_after_timeout_total") - kills, 1u);

  base::ChildSpec missing;
  missing.program = "no-such-program-xyz";
  missing.env = {"PATH=/usr/bin:/bin"};
  auto failed = run_command_bounded(missing, limits);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "spawn failed: No such file or directory (os error 2)");
  EXPECT_EQ(subprocess_governor_metrics_snapshot().size(), 3u);
}

TEST(BoundedIo, RefusesWhatIsLargerThanTheCap) {
  test::TempDir dir;
  std::ofstream(dir / "ten") << "0123456789";
  std::ofstream(dir / "empty");
  std::ofstream(dir / "bad") << "ok\xFFno";
  fs::create_symlink(dir / "ten", dir / "link");
  const auto refusals = json_read_refusals_total();

  EXPECT_EQ(read_file_bytes_bounded(dir / "ten", 10), "0123456789");
  EXPECT_EQ(read_file_string_bounded(dir / "link", 10), "0123456789");
  EXPECT_EQ(read_file_bytes_bounded(dir / "empty", 0), "");
  auto big = read_file_bytes_bounded(dir / "ten", 9);
  ASSERT_FALSE(big);
  auto* too_large = std::get_if<BoundedReadTooLarge>(&big.error());
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->size, 10u);
  EXPECT_EQ(too_large->max, 9u);
  auto missing = read_file_bytes_bounded(dir / "missing", 9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(missing.error()));
  auto bad = read_file_string_bounded(dir / "bad", 100);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(std::holds_alternative<BoundedReadInvalidUtf8>(bad.error()));
  EXPECT_EQ(std::get<BoundedReadInvalidUtf8>(bad.error()).valid_up_to, 2u);
  EXPECT_TRUE(std::holds_alternative<BoundedReadTooLarge>(read_file_string_bounded(dir / "bad", 3).error()));

  // A file that shows no size but delivers more is still cut off one byte past the cap.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(dir / "fifo") << std::string(100, 'x'); });
  auto grown = read_file_bytes_bounded(dir / "fifo", 20);
  writer.join();
  ASSERT_FALSE(grown);
  EXPECT_EQ(std::get<BoundedReadTooLarge>(grown.error()).size, 21u);
  EXPECT_EQ(json_read_refusals_total() - refusals, 3u);
}

TEST(CliVersionProbe, GivesTrimmedOutputOfAQuickSuccessfulRun) {
  test::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / name, fs::perms::owner_all);
    return (dir / name).string();
  };
  EXPECT_EQ(probe_stdout(script("ok", "echo ' tool 1.2.3 '"), {"--version"}), "tool 1.2.3");
  EXPECT_EQ(probe_stdout(script("blank", "echo '   '"), {}), std::nullopt);
  EXPECT_EQ(probe_stdout(script("fails", "echo 1.0; exit 1"), {}), std::nullopt);
  EXPECT_EQ(probe_stdout(script("stderr", "echo 1.0 >&2"), {}), std::nullopt);
  EXPECT_EQ(probe_stdout(script("bytes", "printf 'v\\377'"), {}), "v\xEF\xBF\xBD");
  EXPECT_EQ(probe_stdout((dir / "not-installed").string(), {}), std::nullopt);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_stdout(script("hangs", "echo $$ > " + (dir / "pid").string() + "; exec sleep 30"), {}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The hanging program does not outlive the probe.
  EXPECT_FALSE(test::process_running(test::read_pid_file((dir / "pid").string())));
}

}  // namespace
}  // namespace kestovan::runtime::tools
