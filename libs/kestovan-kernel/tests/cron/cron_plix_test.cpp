// Scheduled PLIX runs against a stand-in `plix` tool: a script that runs the program file it is
// given as a shell script, so each program says what the "PLIX program" does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cron_runner_fixture.hpp"
#include "kestovan/kernel/plix_library.hpp"

namespace kestovan::kernel::testing {
namespace {

namespace fs = std::filesystem;
using Actions = types::CronActionAlternatives;
using namespace std::chrono_literals;

class CronPlixTest : public CronRunnerTest {
 protected:
  void SetUp() override {
    CronRunnerTest::SetUp();
    library = kernel->config().home_dir / "plix-library";
    fs::create_directories(library / "work");
    plix = kernel->config().home_dir / "fake-plix";
    write(plix, "#!/bin/sh\nfor a; do last=$a; done\nexec /bin/sh \"$last\" \"$@\"\n");
    fs::permissions(plix, fs::perms::owner_all);
    set_env("KESTOVAN_PLIX_BIN", plix.string());
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  Actions::PlixRun program(const std::string& name, const std::string& script) {
    write(library / name, script);
    Actions::PlixRun run;
    run.program_path = name;
    return run;
  }
  std::expected<std::string, std::string> run_plix(Actions::PlixRun a) {
    return run(job_of(agent, "plix-job", types::CronAction(std::move(a))));
  }

  fs::path library, plix;
};

TEST_F(CronPlixTest, TheToolGetsItsArgumentsTheLibraryAndAPrivateFrameThatIsRemovedAfterwards) {
  // The program sees the tool's own arguments: run, --enable-adapter, http, --frame-json, @frame.
  auto a = program("show.plix",
                   "echo \"args=$*\"\necho \"cwd=$(pwd)\"\nframe=$(echo \"$5\" | cut -c2-)\necho \"path=$frame\"\n"
                   "echo \"frame=$(cat \"$frame\")\"\necho \"mode=$(stat -c %a \"$frame\")\"\n"
                   "echo \"key=${TEST_TURN_KEY:-unset}\"\n");
  a.cwd = "work";
  a.frame = nlohmann::json{{"topic", "kestovan"}};
  auto out = run_plix(a);
  ASSERT_TRUE(out) << out.error();
  std::map<std::string, std::string> seen;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  const fs::path canonical = fs::canonical(library);
  const std::string frame = seen["path"];
  EXPECT_EQ(seen["args"],
            "run --enable-adapter http --frame-json @" + frame + " " + (canonical / "show.plix").string());
  EXPECT_TRUE(fs::path(frame).filename().string().starts_with("kestovan-plix-frame-")) << frame;
  EXPECT_EQ(seen["cwd"], (canonical / "work").string());
  EXPECT_EQ(seen["frame"], R"({"topic":"kestovan"})");
  EXPECT_EQ(seen["mode"], "600");
  EXPECT_EQ(seen["key"], "unset");  // the kernel's own environment is not handed on
  EXPECT_FALSE(fs::exists(frame));
  EXPECT_EQ(store->get_meta(store->all_jobs().at(0).job.id)->last_status, "ok");
}

TEST_F(CronPlixTest, OutputsAndExitsBecomeTheJobsResult) {
  struct Case {
    std::string name, script;
    bool json;
    std::expected<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain", "echo hello\n", false, "hello\n"},
      {"stderr", "echo out\necho warn >&2\n", false, "out\n\n--- stderr ---\nwarn\n"},
      {"json", "echo\necho '{\"b\":1,\"a\":[2]}'\necho\necho noise >&2\n", true,
       "{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}"},
      {"not-json", "echo plain\necho warn >&2\n", true, "plain\n\n--- stderr ---\nwarn\n"},
      {"exit", "echo oops\nexit 3\n", false, std::unexpected(std::string("plix exited with exit status: 3: oops"))},
      {"signal", "kill -9 $$\n", false, std::unexpected(std::string("plix exited with signal: 9 (SIGKILL): "))},
  };
  for (const auto& c : cases) {
    auto a = program(c.name + ".plix", c.script);
    a.json_output = c.json;
    EXPECT_EQ(run_plix(a), c.expected) << c.name;
  }
  const auto failures = cron_audit();
  EXPECT_EQ(std::count_if(failures.begin(), failures.end(),
                          [](const AuditEntry& e) { return e.action == AuditAction::CronJobFailure; }),
            2);
}

TEST_F(CronPlixTest, OutputPastItsCapIsCutAndMarked) {
  auto a = program("big.plix", "head -c 2000000 /dev/zero | tr '\\0' a\n");
  auto out = run_plix(a);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            std::string(kPlixStdoutCapBytes, 'a') + "\n... [cron plix stdout/stderr truncated per resource limits]");
}

TEST_F(CronPlixTest, PathsOutsideTheLibraryAndMissingToolsFailWithTheirTexts) {
  write(kernel->config().home_dir / "outside.plix", "echo no\n");
  fs::create_symlink(kernel->config().home_dir / "outside.plix", library / "link.plix");
  const auto before = cron_audit().size();
  for (const std::string& path : std::vector<std::string>{"../outside.plix", "link.plix",
                                                          (kernel->config().home_dir / "outside.plix").string()}) {
    Actions::PlixRun a;
    a.program_path = path;
    EXPECT_EQ(run_plix(a), std::unexpected(std::string("PLIX program path escapes plix-library"))) << path;
  }
  Actions::PlixRun missing;
  missing.program_path = "nope.plix";
  auto gone = run_plix(missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("PLIX program not found (")) << gone.error();
  auto in_file = program("ok.plix", "echo ok\n");
  in_file.cwd = "ok.plix";
  EXPECT_EQ(run_plix(in_file),
            std::unexpected("cwd is not a directory: " + (fs::canonical(library) / "ok.plix").string()));
  // Failures before the start are recorded with the job only: no audit failure, no event.
  EXPECT_EQ(cron_audit().size(), before + 5);  // the five "started" entries
  EXPECT_TRUE(cron_events().empty());

  set_env("KESTOVAN_PLIX_BIN", (kernel->config().home_dir / "no-such-plix").string());
  auto unstarted = run_plix(program("ok.plix", "echo ok\n"));
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(
      unstarted.error().ends_with("Install PLIX or set KESTOVAN_PLIX_BIN to the full path to the `plix` executable."))
      << unstarted.error();
}

TEST_F(CronPlixTest, AJobsOwnBinaryRunsOnlyWhenItIsTheToolTheKernelFinds) {
  const fs::path other = kernel->config().home_dir / "other-plix";
  write(other, "#!/bin/sh\necho hijacked\n");
  fs::permissions(other, fs::perms::owner_all);
  auto a = program("who.plix", "echo genuine\n");
  a.plix_binary = other.string();
  EXPECT_EQ(run_plix(a), std::string("genuine\n"));
  a.plix_binary = plix.string();
  EXPECT_EQ(run_plix(a), std::string("genuine\n"));

  EXPECT_EQ(plix_library::resolve_plix_binary(kernel->config().home_dir, other.string()).preferred_ignored, true);
  set_env("KESTOVAN_PLIX_BIN", "");
  EXPECT_EQ(plix_library::resolve_plix_binary(kernel->config().home_dir, std::nullopt).command, "plix");
  write(kernel->config().home_dir / ".kestovan-plix-bin", "  " + plix.string() + "  \n");
  EXPECT_EQ(plix_library::resolve_plix_binary(kernel->config().home_dir, std::nullopt).command, plix.string());
}

TEST_F(CronPlixTest, ARunPastItsLimitIsKilledWithItsChildren) {
  auto a = program("slow.plix", "sleep 60 &\necho $! > child.pid\nwait\n");
  a.timeout_secs = 1;  // below what the store takes; the runner raises it to its 10-second floor
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_unstored(job_of(agent, "slow", types::CronAction(a))),
            std::unexpected(std::string("plix run timed out after 10s")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  std::ifstream in(fs::canonical(library) / "child.pid");
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
}

}  // namespace
}  // namespace kestovan::kernel::testing
