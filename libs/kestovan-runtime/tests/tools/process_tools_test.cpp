#include "kestovan/runtime/tools/process_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/runtime/tools/process_manager.hpp"
#include "support/async.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_test_util.hpp"

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bytes waiting unread in the pipe that is the process's standard input.
int stdin_backlog(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = 0;
  ::close(fd);
  return n;
}

class ProcessToolsTest : public ::testing::Test {
 protected:
  ProcessToolContext as(std::optional<std::string> agent) { return {manager, std::move(agent), std::nullopt, {}}; }

  ToolOutcome start(json input, std::optional<std::string> agent = "agent-a") {
    return io.run(tool_process_start(input, as(std::move(agent))));
  }
  std::string start_id(json input, std::optional<std::string> agent = "agent-a") {
    auto r = start(std::move(input), std::move(agent));
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r)["process_id"].get<std::string>() : std::string();
  }
  ToolOutcome poll(const std::string& id, std::optional<std::string> agent = "agent-a") {
    return io.run(tool_process_poll(json{{"process_id", id}}, as(std::move(agent))));
  }
  ToolOutcome write(const std::string& id, std::string data, std::optional<std::string> agent = "agent-a") {
    return io.run(tool_process_write(json{{"process_id", id}, {"data", data}}, as(std::move(agent))));
  }
  ToolOutcome kill(const std::string& id, std::optional<std::string> agent = "agent-a") {
    return io.run(tool_process_kill(json{{"process_id", id}}, as(std::move(agent))));
  }
  json list(std::optional<std::string> agent = "agent-a") {
    return json::parse(*io.run(tool_process_list(as(std::move(agent)))));
  }
  // Polls until `count` lines have arrived on the stream (or a few seconds have passed): the
  // tools offer an agent only polling, so the tests poll as an agent does.
  std::vector<std::string> collect(const std::string& id, std::size_t count, const char* stream = "stdout") {
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && lines.size() < count; ++i) {
      auto r = poll(id);
      if (!r) break;
      const json parsed = json::parse(*r);
      for (const auto& l : parsed[stream]) lines.push_back(l);
      if (lines.size() < count) std::this_thread::sleep_for(10ms);
    }
    return lines;
  }
  // Polls until `pred` holds, the way `collect` does.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  bool wait_exited(const std::string& id) {
    return eventually([&] {
      for (const auto& p : list())
        if (p["id"] == id && !p["alive"].get<bool>()) return true;
      return false;
    });
  }
  static json sh(const std::string& script) { return {{"command", "sh"}, {"args", {"-c", script}}}; }

  test::TempHome home;
  test_util::RecordingKernel kernel;
  test_util::IoThread io;
  std::shared_ptr<ProcessManager> manager = ProcessManager::with_pid_registry(5, kernel.registry);
};

TEST_F(ProcessToolsTest, StartWriteAndPoll) {
  ProcessToolContext none{nullptr, std::nullopt, std::nullopt, {}};
  for (auto r : {io.run(tool_process_start(json::object(), none)), io.run(tool_process_poll(json::object(), none)),
                 io.run(tool_process_write(json::object(), none)), io.run(tool_process_kill(json::object(), none)),
                 io.run(tool_process_list(none))})
    EXPECT_EQ(r, std::unexpected(std::string("Process manager not available")));

  EXPECT_EQ(start(json{{"command", "cat"}}), R"({"process_id":"proc_1","status":"started"})");
  EXPECT_EQ(start(json{{"command", "no-such-program"}, {"args", {"x.py"}}}),
            std::unexpected(std::string(
                "Failed to start process `no-such-program` with args `x.py`: No such file or directory (os error 2) "
                "Hint: the executable was not found on PATH for this working directory — pass an absolute path to the "
                "interpreter (e.g. `/path/to/venv/bin/python3`) and set `cwd` to the directory that contains your "
                "script, `venv/`, or `.env`.")));
  EXPECT_TRUE(start(json{{"command", "cat"}, {"cwd", (home.home() / "missing").string()}})
                  .error()
                  .starts_with("Failed to start process `cat`: No such file or directory (os error 2) Hint: the "
                               "executable was not found"));
  EXPECT_EQ(poll("proc_1"), R"({"stderr":[],"stdout":[]})");
  EXPECT_EQ(write("proc_1", "hello"), R"({"status": "written"})");
  EXPECT_EQ(write("proc_1", "x\t\"ü\"\n"), R"({"status": "written"})");
  EXPECT_EQ(collect("proc_1", 2), (std::vector<std::string>{"hello", "x\t\"ü\""}));
  EXPECT_EQ(write("proc_1", ""), R"({"status": "written"})");
  EXPECT_EQ(collect("proc_1", 1), (std::vector<std::string>{""}));

  // Non-string arguments and environment values are skipped; the id counter only moves on success.
  const std::string id = start_id(json{{"command", "sh"},
                                       {"args", {"-c", 5, "echo $0 $1 ${PORT}-${DEBUG}-", "n1", nullptr, "n2"}},
                                       {"env", {{"PORT", "8080"}, {"DEBUG", true}}},
                                       {"cwd", 7}});
  EXPECT_EQ(id, "proc_2");
  EXPECT_EQ(collect(id, 1), (std::vector<std::string>{"n1 n2 8080--"}));
  json p = list();
  ASSERT_EQ(p.size(), 2u);
  for (const auto& e : p) {
    EXPECT_EQ(e.size(), 4u);
    if (e["id"] == id) {
      EXPECT_EQ(e["command"], "sh -c echo $0 $1 ${PORT}-${DEBUG}- n1 n2");
    }
  }

  const std::vector<std::pair<ToolOutcome, std::string>> errors = {
      {io.run(tool_process_poll(json{{"process_id", 1}}, as("agent-a"))), "Missing 'process_id' parameter"},
      {io.run(tool_process_write(json{{"process_id", "proc_1"}}, as("agent-a"))), "Missing 'data' parameter"},
      {io.run(tool_process_start(json{{"command", 3}}, as("agent-a"))), "Missing 'command' parameter"},
      {poll("proc_1", "AGENT-A"), "Process 'proc_1' not found or not owned by this agent"},
      {write("proc_1", "x", "agent-b"), "Process 'proc_1' not found or not owned by this agent"},
      {kill("proc_9"), "Process 'proc_9' not found or not owned by this agent"},
      {poll("proc_1", std::nullopt), "Process 'proc_1' not found or not owned by this agent"},
  };
  for (const auto& [r, text] : errors) EXPECT_EQ(r, std::unexpected(text));
  // Calls without an agent id act for "default".
  const std::string mine = start_id(json{{"command", "cat"}}, std::nullopt);
  EXPECT_EQ(poll(mine, "default"), R"({"stderr":[],"stdout":[]})");
  EXPECT_EQ(list(std::nullopt).size(), 1u);
}

TEST_F(ProcessToolsTest, ChildGetsTheSandboxEnvironmentAndThePolicyApplies) {
  test::EnvGuard secret("KESTOVAN_TEST_SECRET", "s3cret-value");
  test::EnvGuard allowed("MY_ALLOWED", "yes");
  ProcessToolContext ctx{manager, std::string("agent-a"), std::nullopt, {"MY_ALLOWED"}};
  auto r = io.run(tool_process_start(json{{"command", "env"}, {"env", {{"EXTRA", "1"}}}}, ctx));
  ASSERT_TRUE(r);
  auto lines = collect(json::parse(*r)["process_id"], 3);
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    for (const auto& l : lines) names.insert(l.substr(0, l.find('=')));
    if (names.contains("EXTRA") && names.contains("MY_ALLOWED")) break;
    auto more = collect(json::parse(*r)["process_id"], 1);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(names.contains("EXTRA"));
  EXPECT_TRUE(names.contains("MY_ALLOWED"));
  EXPECT_TRUE(names.contains("PATH"));
  EXPECT_FALSE(names.contains("KESTOVAN_TEST_SECRET"));

  ctx.exec_policy = types::ExecPolicy{};
  ctx.exec_policy->mode = types::ExecSecurityMode::Deny;
  EXPECT_EQ(io.run(tool_process_start(json{{"command", "ls"}}, ctx)),
            std::unexpected(std::string("process_start is disabled (exec_policy.mode = deny)")));
  ctx.exec_policy->mode = types::ExecSecurityMode::Allowlist;
  EXPECT_EQ(io.run(tool_process_start(json{{"command", "/usr/bin/python3"}}, ctx)),
            std::unexpected(std::string("Command 'python3' is not in the exec allowlist. Add it to "
                                        "exec_policy.allowed_commands or exec_policy.safe_bins.")));
  EXPECT_EQ(io.run(tool_process_start(json{{"command", "find"}, {"args", {".", "-delete"}}}, ctx)),
            std::unexpected(std::string("Command blocked: `find -delete` is not allowed in Allowlist mode.")));
  EXPECT_TRUE(io.run(tool_process_start(json{{"command", "ls"}}, ctx)));
  EXPECT_EQ(io.run(tool_process_start(json{{"command", "ls"}, {"args", {std::string("a\0b", 3)}}}, ctx)),
            std::unexpected(std::string("process_start blocked: args contains a NUL byte")));
}

TEST_F(ProcessToolsTest, AHandsGivenValuesReachItsChildOnly) {
  ProcessToolContext ctx{manager, std::string("agent-a"), std::nullopt, {"HAND_TOKEN"},
                         {{"HAND_TOKEN", "from-the-vault"}, {"NOT_LISTED", "x"}}};
  auto r = io.run(tool_process_start(sh("echo \"$HAND_TOKEN|$NOT_LISTED\""), ctx));
  ASSERT_TRUE(r);
  EXPECT_EQ(collect(json::parse(*r)["process_id"], 1), std::vector<std::string>{"from-the-vault|"});
  EXPECT_EQ(std::getenv("HAND_TOKEN"), nullptr);
}

TEST_F(ProcessToolsTest, LimitCountsRunningProcessesAndExitedRecordsAreKeptBriefly) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(start_id(json{{"command", "sleep"}, {"args", {"30"}}}));
  EXPECT_EQ(start(json{{"command", "sleep"}, {"args", {"30"}}}),
            std::unexpected(std::string("Agent 'agent-a' already has 5 processes (max: 5)")));
  EXPECT_TRUE(start(json{{"command", "true"}}, "agent-b"));
  for (const auto& id : ids) EXPECT_EQ(kill(id), R"({"status": "killed"})");
  EXPECT_EQ(kill(ids[0]), std::unexpected("Process '" + ids[0] + "' not found or not owned by this agent"));

  // Processes that end by themselves are reaped: not alive, not counted, pid released; the 20
  // newest exited records stay readable.
  std::vector<std::string> exited;
  for (int i = 0; i < 25; ++i) {
    exited.push_back(start_id(sh("echo line" + std::to_string(i) + "; echo $$")));
    ASSERT_TRUE(wait_exited(exited.back())) << i;
  }
  json rows = list();
  EXPECT_EQ(rows.size(), 20u);
  for (const auto& r : rows) EXPECT_FALSE(r["alive"].get<bool>());
  EXPECT_EQ(poll(exited[2]), std::unexpected("Process '" + exited[2] + "' not found or not owned by this agent"));
  auto last = json::parse(*poll(exited.back()))["stdout"];
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], "line24");
  const auto pid = static_cast<std::uint32_t>(std::stoul(last[1].get<std::string>()));
  EXPECT_FALSE(kernel.registry->lookup(pid));
  EXPECT_FALSE(manager->agent_owns_os_pid("agent-a", pid));
  EXPECT_EQ(kill(exited.back()), R"({"status": "killed"})");
  EXPECT_EQ(list().size(), 19u);
  EXPECT_TRUE(start(json{{"command", "sleep"}, {"args", {"30"}}}));
}

TEST_F(ProcessToolsTest, LinesAreSplitTrimmedAndCapped) {
  const std::string id =
      start_id(sh("printf 'a\\r\\nb\\n\\nc\\n\\377x\\n'; head -c 20000 /dev/zero | tr '\\0' y; echo; printf tail"));
  auto lines = collect(id, 7);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c");
  EXPECT_EQ(lines[4], "\xEF\xBF\xBDx");
  EXPECT_EQ(lines[5], std::string(ProcessManager::kMaxLineBytes, 'y'));
  EXPECT_EQ(lines[6], "tail");

  // 1001 lines unpolled leave lines 101 to 1001.
  const std::string many = start_id(sh("i=1; while [ $i -le 1001 ]; do echo $i; i=$((i+1)); done"));
  // An exited process has had every line read.
  ASSERT_TRUE(wait_exited(many));
  auto kept = json::parse(*poll(many))["stdout"];
  ASSERT_EQ(kept.size(), 901u);
  EXPECT_EQ(kept.front(), "101");
  EXPECT_EQ(kept.back(), "1001");
}

TEST_F(ProcessToolsTest, PollsTakeBothStreamsAtOnceAndNeverTwice) {
  const std::string id = start_id(sh("i=0; while [ $i -lt 400 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"));
  std::vector<std::string> out, err;
  for (int i = 0; i < 1000 && (out.size() < 400 || err.size() < 400); ++i) {
    auto r = json::parse(*poll(id));
    for (const auto& l : r["stdout"]) out.push_back(l);
    for (const auto& l : r["stderr"]) err.push_back(l);
  }
  ASSERT_EQ(out.size(), 400u);
  ASSERT_EQ(err.size(), 400u);
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(out[i], "o" + std::to_string(i));
    EXPECT_EQ(err[i], "e" + std::to_string(i));
  }
}

TEST_F(ProcessToolsTest, WritesAreSerialisedAndAStuckWriterBlocksNoKill) {
  const auto out = home.home() / "out.txt";
  const std::string reader = start_id(sh("head -c 200002 > " + out.string()));
  // Two writes larger than a pipe's buffer, at the same time: each arrives whole.
  auto first = kestovan::test::spawn_future(io.context(),
      tool_process_write(json{{"process_id", reader}, {"data", std::string(100000, 'A')}}, as("agent-a")));
  auto second = kestovan::test::spawn_future(io.context(),
      tool_process_write(json{{"process_id", reader}, {"data", std::string(100000, 'B')}}, as("agent-a")));
  auto first_done = first.get(), second_done = second.get();
  EXPECT_TRUE(first_done) << first_done.error();
  EXPECT_TRUE(second_done) << second_done.error();
  ASSERT_TRUE(wait_exited(reader));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string a = std::string(100000, 'A') + "\n", b = std::string(100000, 'B') + "\n";
  EXPECT_TRUE(text == a + b || text == b + a);

  // A child that never reads: the write waits for pipe space, and the kill does not wait for it.
  const std::string stuck = start_id(sh("echo $$; exec sleep 30"));
  const auto stuck_pid = static_cast<pid_t>(std::stol(collect(stuck, 1).at(0)));
  auto blocked = kestovan::test::spawn_future(io.context(),
      tool_process_write(json{{"process_id", stuck}, {"data", std::string(1 << 20, 'x')}}, as("agent-a")));
  // Once bytes wait in the child's input pipe the write has begun, and 1 MiB cannot fit.
  ASSERT_TRUE(eventually([&] { return stdin_backlog(stuck_pid) > 0; }));
  EXPECT_EQ(kill(stuck), R"({"status": "killed"})");
  auto failed = blocked.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Write failed: Broken pipe (os error 32)");
}

TEST_F(ProcessToolsTest, KillEndsTheTreeAndWaitsOutATermIgnoringChild) {
  const auto gc_file = (home.home() / "gc.pid").string();
  const std::string tree = start_id(sh("sleep 30 & echo $! > " + gc_file + "; wait"));
  const pid_t grandchild = test::read_pid_file(gc_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(kill(tree), R"({"status": "killed"})");
  EXPECT_TRUE(test::wait_until_gone(grandchild));

  const std::string stubborn = start_id(sh("trap '' TERM; echo $$; while :; do sleep 0.1; done"));
  const auto pid = static_cast<pid_t>(std::stol(collect(stubborn, 1).at(0)));
  auto killing = kestovan::test::spawn_future(io.context(),
      tool_process_kill(json{{"process_id", stubborn}}, as("agent-a")));
  // During the grace period the record is out of the table.
  EXPECT_TRUE(eventually([&] { return list().empty(); }));
  EXPECT_EQ(poll(stubborn), std::unexpected("Process '" + stubborn + "' not found or not owned by this agent"));
  EXPECT_TRUE(test::process_running(pid));
  EXPECT_EQ(killing.get(), R"({"status": "killed"})");
  EXPECT_FALSE(test::process_running(pid));
}

TEST_F(ProcessToolsTest, KillingAnAgentEndsAllItsProcesses) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = start_id(sh("echo $$; exec sleep 30"));
    pids.push_back(static_cast<pid_t>(std::stol(collect(id, 1).at(0))));
  }
  const std::string other = start_id(json{{"command", "sleep"}, {"args", {"30"}}}, "agent-b");
  io.run(manager->kill_agent("agent-a"));
  EXPECT_TRUE(list().empty());
  for (auto pid : pids) EXPECT_FALSE(test::process_running(pid));
  EXPECT_EQ(list("agent-b").size(), 1u);
  EXPECT_EQ(kill(other, "agent-b"), R"({"status": "killed"})");
}

}  // namespace
}  // namespace kestovan::runtime::tools
