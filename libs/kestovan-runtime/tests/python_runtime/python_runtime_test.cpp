#include "kestovan/runtime/python_runtime/python_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::python_runtime {
namespace {

using Result = std::expected<std::string, PythonError>;

TEST(PythonScriptPath, RefusesTraversalAndOtherExtensions) {
  struct Case {
    std::string path;
    std::optional<std::string> error;  // display text, none when accepted
  };
  const std::vector<Case> cases = {
      {"agents/bot/../x.py", "Script not found: Path traversal denied: agents/bot/../x.py"},
      {"../x.py", "Script not found: Path traversal denied: ../x.py"},
      {"bot.PY", "Script not found: Script must be a .py file: bot.PY"},
      {"bot", "Script not found: Script must be a .py file: bot"},
      {".py", "Script not found: Script must be a .py file: .py"},
      {"bot.", "Script not found: Script must be a .py file: bot."},
      {"dir/", "Script not found: Script must be a .py file: dir/"},
      {"", "Script not found: Script must be a .py file: "},
      {"/abs/dir/bot.py", std::nullopt},
      {"./bot.py", std::nullopt},
      {"run.tar.py", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_script_path(c.path);
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), PythonError::Kind::ScriptNotFound);
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.path;
    }
  }
}

TEST(PythonOutput, LastResponseLineElsePlainText) {
  struct Case {
    std::vector<std::string> lines;
    Result want;
  };
  const std::vector<Case> cases = {
      {{"log line", R"({"type":"response","text":"hi"})"}, "hi"},
      {{R"({"type":"response","text":"hi"})", "plain after"}, "hi"},
      {{R"({"type":"response","text":"early"})", R"({"type":"response","text":7})"}, "early"},
      {{"a", "b"}, "a\nb"},
      {{R"({"type":"other","text":"x"})"}, R"({"type":"other","text":"x"})"},
      {{"", ""}, "\n"},
      {{""}, std::unexpected(PythonError::invalid_response("Script produced no output"))},
      {{}, std::unexpected(PythonError::invalid_response("Script produced no output"))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_python_output(c.lines), c.want) << c.lines.size();
}

class PythonRun : public test::TempHomeTest {
 protected:
  // A clean and fixed interpreter search: the system's python3, nothing of the session's.
  test::EnvGuard path_{"PATH", "/usr/bin:/bin"};
  test::EnvGuard pythonpath_{"PYTHONPATH", std::nullopt};
  test::EnvGuard venv_{"VIRTUAL_ENV", std::nullopt};

  std::string script(const std::string& name, const std::string& body) {
    auto p = temp_home.home() / name;
    std::ofstream(p) << "import sys, os, json, time, signal\n" << body;
    return p.string();
  }
  PythonConfig config(std::uint64_t timeout = 30) {
    PythonConfig c;
    c.timeout_secs = timeout;
    c.working_dir = temp_home.home().string();
    return c;
  }
  Result run(const std::string& path, std::string message = "hello", PythonConfig c = {}) {
    if (!c.working_dir) c = config();
    nlohmann::json ctx = {{"system_prompt", ""}, {"agent_name", "calc"}};
    return test::run(run_python_agent(path, "6f1c1f52-0c43-4c2b-9d2f-3f1b2a6b7c8d", std::move(message), ctx, c));
  }
};

TEST_F(PythonRun, RequestLineAndClearedEnvironment) {
  auto echo = script("echo.py",
                     "line = sys.stdin.buffer.read().decode()\n"
                     "print(json.dumps({'type': 'response', 'text': line}))\n");
  EXPECT_EQ(run(echo, "2+2\nnext"),
            Result("{\"agent_id\":\"6f1c1f52-0c43-4c2b-9d2f-3f1b2a6b7c8d\",\"context\":{\"agent_name\":\"calc\","
                   "\"system_prompt\":\"\"},\"message\":\"2+2\\nnext\",\"type\":\"message\"}\n"));

  // The initial environment as the system handed it (Python itself adds locale variables).
  auto env = script("env.py",
                    "names = sorted(e.split(b'=')[0].decode() for e in open('/proc/self/environ', 'rb').read()"
                    ".split(b'\\0') if e)\n"
                    "print(' '.join(names))\n"
                    "print(os.environ['DUSKWELL_MESSAGE'], os.environ['DUSKWELL_AGENT_ID'])\n"
                    "print(os.getcwd())\n");
  test::EnvGuard lang("LANG", "C.UTF-8");
  test::EnvGuard extra("KV_PASS_ME", "yes");
  EXPECT_EQ(run(env, "hi there"), Result("DUSKWELL_AGENT_ID DUSKWELL_MESSAGE HOME PATH\nhi there "
                                         "6f1c1f52-0c43-4c2b-9d2f-3f1b2a6b7c8d\n" +
                                         temp_home.home().string()));
  auto c = config();
  c.env_passthrough = {"KV_PASS_ME", "NOT_SET_ANYWHERE", "A=B"};
  auto r = run(env, "x", c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("DUSKWELL_AGENT_ID DUSKWELL_MESSAGE HOME KV_PASS_ME PATH\n")) << *r;
}

TEST_F(PythonRun, RepliesAndFailuresByExitStatus) {
  struct Case {
    std::string body;
    Result want;
  };
  const std::vector<Case> cases = {
      {"print('noise')\nprint(json.dumps({'type': 'response', 'text': 'hi', 'x': 1}))\n", "hi"},
      {"print('a   ')\nprint('b\\t')\n", "a\nb"},
      {"print()\nprint()\n", "\n"},
      {"pass\n", std::unexpected(PythonError::invalid_response("Script produced no output"))},
      {"print('reply')\nsys.stderr.write('  boom\\n')\nsys.exit(3)\n",
       std::unexpected(PythonError::script_error("Script exited with code Some(3). Stderr: boom"))},
      {"sys.stdout.flush()\nos.kill(os.getpid(), signal.SIGKILL)\n",
       std::unexpected(PythonError::script_error("Script exited with code None. Stderr: "))},
      // Megabytes on stderr before any output: both pipes are drained together.
      {"sys.stderr.write('e' * 5000000)\nsys.stderr.flush()\nprint('done')\n", "done"},
      // Stdout past its cap is dropped, and the script still runs to its end.
      {"sys.stdout.write('x' * 9000000)\nprint()\nprint('lost')\n", std::string(kMaxStdoutBytes, 'x')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(run(script("case" + std::to_string(i) + ".py", cases[i].body)), cases[i].want) << cases[i].body;
  EXPECT_EQ(run(script("exit3.py", "sys.exit(3)\n")).error().to_string(),
            "Script error: Script exited with code Some(3). Stderr: ");
}

TEST_F(PythonRun, TimeOutKillsTheScript) {
  const auto pidfile = (temp_home.home() / "pid").string();
  auto slow = script("slow.py", "open('" + pidfile + "', 'w').write(str(os.getpid()))\ntime.sleep(60)\n");
  auto r = run(slow, "hello", config(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Timeout after 1s");
  EXPECT_TRUE(test::wait_until_gone(test::read_pid_file(pidfile)));
}

TEST_F(PythonRun, AbandonedRunKillsTheScript) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto pidfile = (temp_home.home() / "pid").string();
  auto slow = script("slow.py", "open('" + pidfile + "', 'w').write(str(os.getpid()))\ntime.sleep(60)\n");
  boost::asio::io_context io;
  auto race = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
    auto aw = run_python_agent(slow, "id", "m", nlohmann::json::object(), config());
    auto w = t.async_wait(boost::asio::use_awaitable);
    auto v = co_await (std::move(aw) || std::move(w));
    co_return v.index() == 1;
  };
  auto fut = kestovan::test::spawn_future(io, race());
  io.run();
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(test::wait_until_gone(test::read_pid_file(pidfile)));
}

TEST_F(PythonRun, RefusesPathsAndMissingInterpreterBeforeRunning) {
  auto ok = script("ok.py", "print('x')\n");
  std::ofstream(temp_home.home() / "x.txt") << "print('x')\n";
  EXPECT_EQ(run((temp_home.home() / "x.txt").string()).error().to_string(),
            "Script not found: Script must be a .py file: " + (temp_home.home() / "x.txt").string());
  const auto traversal = (temp_home.home() / "sub" / ".." / "ok.py").string();
  EXPECT_EQ(run(traversal).error().to_string(), "Script not found: Path traversal denied: " + traversal);
  const auto missing = (temp_home.home() / "missing.py").string();
  EXPECT_EQ(run(missing).error().to_string(), "Script not found: " + missing);

  auto c = config();
  c.interpreter = "no-such-python3";
  EXPECT_EQ(run(ok, "m", c).error().to_string(),
            "Python not found: Python interpreter 'no-such-python3' not found. Install Python 3 or set the "
            "interpreter path.");
  EXPECT_EQ(run(ok, std::string("a\0b", 3)).error().kind(), PythonError::Kind::SpawnFailed);
}

}  // namespace
}  // namespace kestovan::runtime::python_runtime
