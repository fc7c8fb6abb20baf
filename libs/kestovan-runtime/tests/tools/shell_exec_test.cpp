#include "kestovan/runtime/tools/shell_exec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_test_util.hpp"

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ShellExecTest : public ::testing::Test {
 protected:
  ShellExecTest() { std::filesystem::create_directories(ws()); }

  std::filesystem::path ws() const { return home.data_home() / "workspaces" / "a"; }

  ShellExecContext context(std::optional<types::ExecSecurityMode> mode) {
    ShellExecContext ctx;
    ctx.agent_id = "agent-a";
    ctx.workspace_root = ws();
    if (mode) {
      ctx.exec_policy = types::ExecPolicy{};
      ctx.exec_policy->mode = *mode;
    }
    ctx.kernel = &kernel;
    return ctx;
  }

  ToolOutcome run(json input, ShellExecContext ctx) { return io.run(tool_shell_exec(input, std::move(ctx))); }
  ToolOutcome full(std::string command, json extra = json::object()) {
    extra["command"] = command;
    return run(extra, context(types::ExecSecurityMode::Full));
  }

  test::TempHome home;
  test_util::RecordingKernel kernel;
  test_util::IoThread io;
};

TEST_F(ShellExecTest, AnswersAndRefusals) {
  const std::string no_output =
      "Exit code: 0\n\nSTDOUT:\nExit code: 0 (success) but no output was captured on stdout or stderr.\nCommand: "
      "true\nHint: if this script prints results, redirect to a file and use file_read, or use script_run for "
      "long-running / structured jobs instead of shell_exec.\nSTDERR:\n";
  const std::vector<std::pair<std::string, ToolOutcome>> shell_form = {
      {"echo hi", "Exit code: 0\n\nSTDOUT:\nhi\n\nSTDERR:\n"},
      {"exit 3", "Exit code: 3\n\nSTDOUT:\n\nSTDERR:\n"},
      {"true", no_output},
      {"echo oops >&2",
       "Exit code: 0\n\nSTDOUT:\nExit code: 0 (success) but stdout was empty.\nCommand: echo oops >&2\nSTDERR had "
       "output — see below.\nSTDERR:\noops\n"},
      {"kill -9 $$", "Exit code: -1\n\nSTDOUT:\n\nSTDERR:\n"},
      {"echo a | tr a b; pwd",
       "Exit code: 0\n\nSTDOUT:\nb\n" + std::filesystem::canonical(ws()).string() + "\n\nSTDERR:\n"},
      {"printf '\\377'", "Exit code: 0\n\nSTDOUT:\n\xEF\xBF\xBD\nSTDERR:\n"},
      {"no-such-program-xyz", "Exit code: 127\n\nSTDOUT:\n\nSTDERR:\nsh: 1: no-such-program-xyz: not found\n"},
      {std::string("echo a\0b", 8), std::unexpected(std::string("Command blocked: contains null byte"))},
  };
  for (const auto& [command, expected] : shell_form) EXPECT_EQ(full(command), expected) << command;

  std::filesystem::create_directories(ws() / "my dir");
  auto argv = context(std::nullopt);
  auto ls = run({{"command", "ls -d 'my dir'"}}, argv);
  EXPECT_EQ(ls, "Exit code: 0\n\nSTDOUT:\nmy dir\n\nSTDERR:\n");
  const std::vector<std::pair<json, std::string>> refused = {
      {json{{"command", "echo 'unclosed"}}, "Command contains unmatched quotes or invalid shell syntax"},
      {json{{"command", "   "}}, "Empty command after parsing"},
      {json{{"command", "no-such-program-xyz"}}, "Failed to execute command: No such file or directory (os error 2)"},
      {json{{"command", 5}}, "Missing 'command' parameter"},
      {json::array({"echo"}), "Missing 'command' parameter"},
      {json{{"command", "sleep 5 &"}},
       "shell_exec cannot run shell job-control or background syntax (nohup/disown, or `&` for backgrounding). Use "
       "`process_start` with `command` + `args` and optional `cwd`, then `process_poll` / `process_kill`."},
      {json{{"command", "pkill sleep"}},
       "shell_pid_guard: `pkill` / `killall` are blocked in shell_exec — they can terminate unrelated host "
       "processes. Use `process_kill` with a `process_id` from `process_start` / `process_list`."},
  };
  for (const auto& [input, error] : refused) EXPECT_EQ(run(input, argv), std::unexpected(error)) << input.dump();
}

TEST_F(ShellExecTest, OutputIsCutPerStreamOnACharacterBoundary) {
  const std::string a100k(100000, 'a');
  EXPECT_EQ(full("head -c 100000 /dev/zero | tr '\\0' a"), "Exit code: 0\n\nSTDOUT:\n" + a100k + "\nSTDERR:\n");
  EXPECT_EQ(full("head -c 100001 /dev/zero | tr '\\0' a"),
            "Exit code: 0\n\nSTDOUT:\n" + a100k + "...\n[truncated, 100001 total bytes]\nSTDERR:\n");
  // Byte 100000 falls inside "é": the cut moves back to the character's start.
  EXPECT_EQ(full("head -c 99999 /dev/zero | tr '\\0' a; printf '\\303\\251'"),
            "Exit code: 0\n\nSTDOUT:\n" + std::string(99999, 'a') + "...\n[truncated, 100001 total bytes]\nSTDERR:\n");
  // 50 MB on standard output and 20 MB on standard error at once stay within the cap, and the
  // note counts them all.
  auto flood = full("head -c 20000000 /dev/zero >&2 & head -c 50000000 /dev/zero | tr '\\0' a; wait");
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->contains("...\n[truncated, 50000000 total bytes]\nSTDERR:\n"));
  EXPECT_TRUE(flood->ends_with("...\n[truncated, 20000000 total bytes]"));
  EXPECT_LT(flood->size(), 201000u);
}

TEST_F(ShellExecTest, TimeOutKillsChildAndGrandchild) {
  const std::string pidfile = (ws() / "gc.pid").string();
  auto r = full("echo $$ > " + pidfile + ".sh; sleep 30 & echo $! > " + pidfile + "; wait", {{"timeout_seconds", 1}});
  EXPECT_EQ(r, std::unexpected(std::string("Command timed out after 1s")));
  const pid_t sh = test::read_pid_file(pidfile + ".sh");
  EXPECT_FALSE(test::process_running(sh));
  EXPECT_TRUE(test::wait_until_gone(test::read_pid_file(pidfile)));
  EXPECT_FALSE(kernel.registry->lookup(static_cast<std::uint32_t>(sh)));

  EXPECT_EQ(full("sleep 5", {{"timeout_seconds", 0}}), std::unexpected(std::string("Command timed out after 0s")));
  // The policy's limit is the default; a limit that is not a non-negative integer counts as absent.
  auto ctx = context(types::ExecSecurityMode::Full);
  ctx.exec_policy->timeout_secs = 1;
  for (const json& limit : {json("60"), json(2.5), json(-4)})
    EXPECT_EQ(run({{"command", "sleep 5"}, {"timeout_seconds", limit}}, ctx),
              std::unexpected(std::string("Command timed out after 1s")))
        << limit;
}

TEST_F(ShellExecTest, AbandonedCallKillsTheTreeAndDropsTheRegistration) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string pidfile = (ws() / "gc.pid").string();
  auto ctx = context(types::ExecSecurityMode::Full);
  auto race = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 500ms);
    json input{{"command", "echo $$ > " + pidfile + ".sh; sleep 30 & echo $! > " + pidfile + "; wait"}};
    auto which = co_await (tool_shell_exec(input, ctx) || timer.async_wait(boost::asio::use_awaitable));
    co_return which.index() == 1;
  };
  EXPECT_TRUE(io.run(race()));
  const pid_t sh = test::read_pid_file(pidfile + ".sh");
  EXPECT_FALSE(test::process_running(sh));
  EXPECT_TRUE(test::wait_until_gone(test::read_pid_file(pidfile)));
  EXPECT_FALSE(kernel.registry->lookup(static_cast<std::uint32_t>(sh)));
}

TEST_F(ShellExecTest, ChildSeesOnlyTheSandboxEnvironmentAndIsRegisteredWhileItRuns) {
  test::EnvGuard secret("KESTOVAN_TEST_SECRET", "s3cret-value");
  test::EnvGuard passed("MY_ALLOWED", "visible");
  auto ctx = context(types::ExecSecurityMode::Full);
  ctx.allowed_env_names = {"MY_ALLOWED"};
  auto env = run({{"command", "env"}}, ctx);
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->contains("s3cret-value"));
  EXPECT_TRUE(env->contains("MY_ALLOWED=visible"));
  EXPECT_TRUE(env->contains("PATH="));

  const std::string pidfile = (ws() / "self.pid").string();
  std::optional<AgentPidRoot> seen;
  std::thread watcher([&] {
    const pid_t pid = test::read_pid_file(pidfile);
    // Polled: the registry holds the pid only while the command runs, and says nothing when.
    for (int i = 0; i < 100 && !seen; ++i) {
      seen = kernel.registry->lookup(static_cast<std::uint32_t>(pid));
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = run({{"command", "echo $$ > " + pidfile + "; sleep 1"}}, ctx);
  watcher.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, (AgentPidRoot{"agent-a", "shell_exec"}));
  EXPECT_FALSE(kernel.registry->lookup(static_cast<std::uint32_t>(test::read_pid_file(pidfile))));
}

}  // namespace
}  // namespace kestovan::runtime::tools
