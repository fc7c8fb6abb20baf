#include "kestovan/base/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "support/async.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::base {
namespace {

using namespace std::chrono_literals;

ChildSpec sh(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  ChildSpec plan;
  plan.program = "sh";
  plan.args = {"-c", std::move(script)};
  plan.env = std::move(env);
  return plan;
}

TEST(ChildProcess, RunsWithExactlyTheGivenEnvironmentInItsOwnGroup) {
  test::TempDir dir;
  // The program is found on the child's PATH, not ours.
  std::filesystem::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "probe") << "#!/bin/sh\nenv | sort\necho pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\n";
  std::filesystem::permissions(dir / "bin" / "probe", std::filesystem::perms::owner_all);
  ChildSpec plan;
  plan.program = "probe";
  plan.env = {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "ONLY=this"};
  plan.cwd = dir.path();
  auto r = run_child(plan);
  ASSERT_TRUE(r.success()) << r.start_error.message();
  EXPECT_NE(r.out.bytes.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(r.out.bytes.find("HOME="), std::string::npos);
  EXPECT_NE(r.out.bytes.find("PWD=" + dir.path().string()), std::string::npos);
  EXPECT_NE(r.out.bytes.find("pgid=" + std::to_string(r.pid) + " pid=" + std::to_string(r.pid)), std::string::npos);

  plan.program = "not-there";
  EXPECT_EQ(run_child(plan).start_error, std::error_code(ENOENT, std::system_category()));
  plan.program = "probe";
  plan.cwd = dir / "missing";
  auto no_cwd = run_child(plan);
  EXPECT_FALSE(no_cwd.started);
  EXPECT_EQ(no_cwd.start_error.value(), ENOENT);
}

TEST(ChildProcess, DrainsBothPipesUnderCaps) {
  // Megabytes on both streams at once: neither pipe may stall the child.
  ChildRunOptions options;
  options.out.max_bytes = 1000;
  options.err.max_bytes = 10;
  std::uint64_t seen = 0;
  options.out.on_data = [&](std::string_view d) { seen += d.size(); };
  auto r = run_child(sh("head -c 3000000 /dev/zero >&2 & head -c 4000000 /dev/zero; wait; echo end >&2"), options);
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.out.bytes.size(), 1000u);
  EXPECT_EQ(r.out.total, 4000000u);
  EXPECT_EQ(seen, 4000000u);
  EXPECT_TRUE(r.out.truncated);
  EXPECT_EQ(r.err.total, 3000004u);
  EXPECT_EQ(r.err.bytes.size(), 10u);

  // At the cap exactly nothing is truncated; closing at the cap makes the child's next write fail.
  options = {};
  options.out.max_bytes = 5;
  options.out.close_at_cap = true;
  auto exact = run_child(sh("printf 12345"), options);
  EXPECT_FALSE(exact.out.truncated);
  auto closed = run_child(sh("printf 123456; sleep 0.2; echo more || echo failed >&2"), options);
  EXPECT_TRUE(closed.out.truncated);
  EXPECT_EQ(closed.out.bytes, "12345");
}

TEST(ChildProcess, StdioModesNullPipeAndInherit) {
  // Our stderr goes to a file for the test: an inheriting child writes there, a null one nowhere.
  test::TempDir dir;
  const auto file = dir / "stderr";
  const int saved = ::dup(2);
  const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(sink, 0);
  ::dup2(sink, 2);
  ::close(sink);
  auto plan = sh("echo inherited >&2");
  plan.stderr_mode = ChildStdio::Inherit;
  auto inherited = run_child(plan);
  plan = sh("echo dropped >&2");
  plan.stderr_mode = ChildStdio::Null;
  auto dropped = run_child(plan);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(inherited.success());
  ASSERT_TRUE(dropped.success());
  EXPECT_EQ(inherited.err.total, 0u);
  std::ifstream in(file);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "inherited\n");
}

TEST(ChildProcess, FeedsInputUnderTheTimeLimit) {
  ChildRunOptions options;
  // More than a pipe holds, so the write has to interleave with the reading.
  options.input = std::string(300000, 'x') + "\nend\n";
  auto echoed = run_child(sh("cat"), options);  // stdin not piped: the input is not used
  EXPECT_TRUE(echoed.success());
  EXPECT_EQ(echoed.out.bytes, "");
  auto plan = sh("cat");
  plan.stdin_mode = ChildStdio::Pipe;
  auto r = run_child(plan, options);
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.out.bytes, *options.input);
  EXPECT_FALSE(r.input_error);

  // A child that never reads cannot hold the write past the limit.
  options.timeout = 300ms;
  plan = sh("sleep 30");
  plan.stdin_mode = ChildStdio::Pipe;
  auto stuck = run_child(plan, options);
  EXPECT_TRUE(stuck.timed_out);

  // A child that closes its end makes the write fail; the run still ends normally.
  options.timeout.reset();
  plan = sh("exec 0<&-; sleep 0.2");
  plan.stdin_mode = ChildStdio::Pipe;
  auto closed = run_child(plan, options);
  EXPECT_TRUE(closed.success());
  EXPECT_EQ(closed.input_error, std::error_code(EPIPE, std::system_category()));
}

TEST(ChildProcess, TimeOutKillsAndReapsTheWholeGroup) {
  test::TempDir dir;
  const std::string pidfile = (dir / "gc").string();
  ChildRunOptions options;
  options.timeout = 300ms;
  auto r = run_child(sh("sleep 30 & echo $! > " + pidfile + "; sleep 30"), options);
  EXPECT_TRUE(r.timed_out);
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->signal(), SIGKILL);
  EXPECT_FALSE(test::process_running(static_cast<pid_t>(r.pid)));
  EXPECT_TRUE(test::wait_until_gone(test::read_pid_file(pidfile)));

  options.timeout = 0ms;
  EXPECT_TRUE(run_child(sh("sleep 5"), options).timed_out);
}

TEST(ChildProcess, AbandonedAwaitKillsTheGroupBeforeCompleting) {
  using namespace boost::asio::experimental::awaitable_operators;
  test::TempDir dir;
  const std::string pidfile = (dir / "gc").string();
  boost::asio::io_context ctx;
  std::uint32_t child_pid = 0;
  ChildRunOptions options;
  options.on_spawn = [&](std::uint32_t pid) { child_pid = pid; };
  auto race = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    auto plan = sh("sleep 30 & echo $! > " + pidfile + "; sleep 30");
    auto which = co_await (async_run_child(std::move(plan), options) || timer.async_wait(boost::asio::use_awaitable));
    co_return which.index() == 1;
  };
  auto fut = kestovan::test::spawn_future(ctx, race());
  ctx.run();
  EXPECT_TRUE(fut.get());
  // By the time the race is decided the child is reaped and its grandchild killed.
  EXPECT_FALSE(test::process_running(static_cast<pid_t>(child_pid)));
  EXPECT_TRUE(test::wait_until_gone(test::read_pid_file(pidfile)));
}

TEST(ChildProcess, HandleSignalsTheTreeOnlyWhileItLives) {
  test::TempDir dir;
  const std::string pidfile = (dir / "gc").string();
  auto plan = sh("sleep 30 & echo $! > " + pidfile + "; exit 3");
  auto child = ChildProcess::spawn(plan);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 3);
  EXPECT_TRUE(child->reaped());
  // The leader is gone, its grandchild still runs in the group: the group is still signalled.
  const pid_t grandchild = test::read_pid_file(pidfile);
  EXPECT_TRUE(child->tree_alive());
  child->signal_tree(SIGKILL);
  EXPECT_TRUE(test::wait_until_gone(grandchild));
  // Polled: the group's members are no children of ours, and nothing signals the group's end.
  for (int i = 0; i < 100 && child->tree_alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child->tree_alive());

  // A handle dropped while its child runs takes the child with it.
  pid_t running = 0;
  {
    auto s = ChildProcess::spawn(sh("sleep 30"));
    ASSERT_TRUE(s);
    running = static_cast<pid_t>(s->pid());
    EXPECT_FALSE(s->try_wait());
  }
  EXPECT_FALSE(test::process_running(running));
}

}  // namespace
}  // namespace kestovan::base
