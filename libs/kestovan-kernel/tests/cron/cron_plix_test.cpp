// Scheduled PLIX runs against a stand-in `plix` tool: a script that runs the program file it is
// given as a shell script, so each program says what the "PLIX program" does.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cron_runner_fixture.hpp"
#include "kestovan/kernel/cron/session_output.hpp"
#include "kestovan/kernel/plix_library.hpp"
#include "support/temp_dir.hpp"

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

namespace kestovan::kernel::testing {
namespace {

TEST(SchedulerEnvelope, SuppressionAndEnvelopeText) {
  struct Case {
    std::string name, program;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"test-plix-anything", "x.plix", true},
      {"Test-plix-x", "x.plix", false},
      {"kestovan-daily-budget-digest", "", true},
      {"kestovan-daily-budget-digest-2", "other.plix", false},
      {"mine", "kestovan-programs/system_health_monitor/x.plix", true},
      {"mine", "my/kestovan_health_ping.lang", true},
      {"kestovan-new-version-checker", "kestovan-programs/new_version_checker/new_version_checker.plix", false},
      {"mine", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cron::cron_success_suppresses_session_append(c.name, c.program), c.quiet) << c.name << " " << c.program;

  const auto id = *types::CronJobId::from_str("123e4567-e89b-42d3-a456-426614174000");
  const auto at = *base::Timestamp::parse_rfc3339("2026-03-04T05:06:07.250Z");
  EXPECT_EQ(cron::scheduler_output_envelope(id, "say \"hi\"\nnow", "a/b.plix", true, "{\"x\":1}", at),
            "<<<KESTOVAN_SCHEDULER_V2>>>\n"
            "{\"job_id\":\"123e4567-e89b-42d3-a456-426614174000\",\"job_name\":\"say \\\"hi\\\"\\nnow\","
            "\"output_mode\":\"json\",\"program\":\"a/b.plix\",\"ran_at\":\"2026-03-04T05:06:07.250+00:00\",\"v\":2}\n"
            "<<<SCHEDULER_OUTPUT>>>\n{\"x\":1}");
  // The body is cut to 20,000 bytes, before a character that would cross the limit.
  const std::string body = std::string(19'999, 'a') + "é" + "tail";
  const auto cut = cron::scheduler_output_envelope(id, "n", "p", false, body, base::Timestamp::from_unix_seconds(0));
  EXPECT_TRUE(cut.ends_with("\"output_mode\":\"markdown\",\"program\":\"p\",\"ran_at\":\"1970-01-01T00:00:00+00:00\","
                            "\"v\":2}\n<<<SCHEDULER_OUTPUT>>>\n" +
                            std::string(19'999, 'a')))
      << cut.substr(0, 200);
}

TEST(PlixLibraryListing, FilesHintsAndMetadata) {
  test::TempDir dir;
  const fs::path lib = dir.path() / "plix-library";
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  write(lib / "b.plix", "# Daily report\n");
  write(lib / "a" / "one.lang", "");
  write(lib / "a" / "UPPER.PLIX", "");
  write(lib / "a" / "notes.txt", "");
  write(lib / ".plix", "");
  write(lib / "hidden" / ".plix-library-skip", "");
  write(lib / "hidden" / "x.plix", "");
  write(lib / "hidden" / "deeper" / "y.plix", "");
  fs::create_directories(lib / "a" / "dir.plix");
  // A link back up must not make the walk go round for ever.
  fs::create_directory_symlink(lib, lib / "a" / "loop");
  auto files = plix_library::walk_plix_files(lib);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<fs::path>{lib / "a" / "one.lang", lib / "b.plix"}));
  EXPECT_EQ(plix_library::walk_plix_files(lib / "b.plix").value(), std::vector<fs::path>{});

  struct Hint {
    std::string text;
    std::optional<std::string> hint;
  };
  const std::vector<Hint> hints = {
      {"# Daily report\n", "Daily report"},
      {"let x = 1\n  #   Later comment  \r\n# second\n", "Later comment"},
      {"#    \n", std::nullopt},
      {"#\n# real\n", "real"},
      {"no comment\n", std::nullopt},
      {"# " + std::string(300, 'h') + "\n", std::string(200, 'h')},
      {std::string(2047, ' ') + "é\n# cut inside a character\n", std::nullopt},
      {"# \xff bad\n", std::nullopt},
  };
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const fs::path p = dir.path() / fmt::format("h{}.plix", i);
    write(p, hints[i].text);
    EXPECT_EQ(plix_library::plix_source_first_hint(p), hints[i].hint) << i;
  }
  EXPECT_EQ(plix_library::plix_source_first_hint(dir.path() / "missing.plix"), std::nullopt);

  EXPECT_EQ(plix_library::read_plix_library_sync_metadata(dir.path()), std::nullopt);
  write(lib / ".kestovan-plix-library.json", "{\"synced_at\":\"t\",\"files\":[1,2]}");
  EXPECT_EQ(plix_library::read_plix_library_sync_metadata(dir.path()),
            nlohmann::json::parse("{\"synced_at\":\"t\",\"files\":[1,2]}"));
  write(lib / ".kestovan-plix-library.json", "{broken");
  EXPECT_EQ(plix_library::read_plix_library_sync_metadata(dir.path()), std::nullopt);
}

TEST_F(CronPlixTest, ASuccessfulRunLandsInTheAgentsChatUnlessItIsARoutineMonitor) {
  const auto before = stored_session(agent).messages.size();
  auto a = program("report.plix", "echo '  weekly numbers  '\n");
  auto job = job_of(agent, "weekly-report", types::CronAction(a));
  ASSERT_TRUE(run(job));
  auto messages = stored_session(agent).messages;
  ASSERT_EQ(messages.size(), before + 1);
  const std::string text = messages.back().content.text_content();
  EXPECT_EQ(messages.back().role, types::Role::Assistant);
  EXPECT_TRUE(text.starts_with("<<<KESTOVAN_SCHEDULER_V2>>>\n{\"job_id\":\"" + job.id.to_string() +
                               "\",\"job_name\":\"weekly-report\",\"output_mode\":\"markdown\","
                               "\"program\":\"report.plix\""))
      << text;
  EXPECT_TRUE(text.ends_with("\n<<<SCHEDULER_OUTPUT>>>\nweekly numbers")) << text;

  // A monitor's success, and any failure, stay out of the chat.
  ASSERT_TRUE(run(job_of(agent, "kestovan-agent-health-monitor", types::CronAction(a))));
  ASSERT_FALSE(run(job_of(agent, "failing", types::CronAction(program("fail.plix", "exit 4\n")))));
  EXPECT_EQ(stored_session(agent).messages.size(), before + 1);
}

}  // namespace
}  // namespace kestovan::kernel::testing

namespace kestovan::kernel::testing {
namespace {

TEST_F(CronRunnerTest, AWorkspaceActionRunsThroughTheScriptRunnerAndIsDelivered) {
  const auto entry = kernel->registry().get(agent);
  ASSERT_TRUE(entry && entry->manifest.workspace);
  const fs::path ws = *entry->manifest.workspace;
  std::ofstream(ws / "greet.sh") << "#!/bin/sh\necho \"hello $1 $2 $GREETING\"\n";
  fs::permissions(ws / "greet.sh", fs::perms::owner_all);
  std::ofstream(ws / "kestovan.toml") << "[actions.greet]\nscript = \"greet.sh\"\nargs = [\"from\"]\n"
                                         "[actions.greet.env]\nGREETING = \"old\"\n";
  Actions::WorkspaceAction w;
  w.action_name = "greet";
  w.args = {"cron"};
  w.env = {{"GREETING", "new"}};
  auto job = job_of(agent, "greeter", types::CronAction(w),
                    types::CronDelivery(types::CronDeliveryAlternatives::Channel{"fake", "u1"}));
  auto out = run(job);
  ASSERT_TRUE(out) << out.error();
  const auto result = nlohmann::json::parse(*out);
  EXPECT_EQ(result["workspace_action"],
            (nlohmann::json{{"contract_path", (ws / "kestovan.toml").string()}, {"name", "greet"}}));
  EXPECT_NE(out->find("hello from cron new"), std::string::npos) << *out;
  ASSERT_EQ(adapter->sent().size(), 1u);
  EXPECT_EQ(adapter->sent()[0].text, *out);
  EXPECT_EQ(store->get_meta(job.id)->consecutive_errors, 0u);

  // An action the contract does not have is a full failure; a job of an agent that is gone is
  // only recorded.
  Actions::WorkspaceAction missing;
  missing.action_name = "absent";
  auto absent = run(job_of(agent, "absent", types::CronAction(missing)));
  EXPECT_EQ(absent, std::unexpected(std::string("workspace_action: action `absent` not found in kestovan.toml")));
  const auto events = cron_events().size();
  const auto audited = cron_audit().size();
  const auto ghost = types::AgentId::generate();
  auto gone_job = job_of(ghost, "ghost", types::CronAction(w));
  EXPECT_EQ(run(gone_job), std::unexpected(fmt::format("workspace action `greet` failed: agent `{}` not found",
                                                       ghost.to_string())));
  EXPECT_EQ(cron_events().size(), events);
  EXPECT_EQ(cron_audit().size(), audited + 1) << "only the start record";
  EXPECT_EQ(store->get_meta(gone_job.id)->consecutive_errors, 1u);
}

}  // namespace
}  // namespace kestovan::kernel::testing
