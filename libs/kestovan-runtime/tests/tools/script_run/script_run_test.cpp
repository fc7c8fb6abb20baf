#include "kestovan/runtime/tools/script_run/script_run.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/process_manager.hpp"
#include "kestovan/runtime/tools/process_tools.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"
#include "tools/tool_test_util.hpp"

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback port nothing listens on once this returns.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

boost::asio::awaitable<void> wait_for_file(fs::path path) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  std::error_code ec;
  while (!fs::exists(path, ec) || fs::file_size(path, ec) == 0) {
    t.expires_after(10ms);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

// Runs the script until `marker` holds text, then drops the call, as the agent loop drops a
// call at its limit.
boost::asio::awaitable<ToolOutcome> run_until_file(json input, ScriptRunContext ctx, fs::path marker) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (tool_script_run(std::move(input), std::move(ctx)) || wait_for_file(marker));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::unexpected(std::string("abandoned"));
}

class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ws = fs::canonical(tmp.path()); }
  ToolOutcome run(json input, ScriptRunContext ctx) {
    return io.run(tool_script_run(std::move(input), std::move(ctx)));
  }
  ScriptRunContext context() {
    ScriptRunContext c;
    c.workspace_root = ws;
    c.agent_id = "agent-a";
    c.process_manager = manager;
    return c;
  }
  json ok_json(json input) {
    auto r = run(std::move(input), context());
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r) : json();
  }
  void script(const std::string& name, const std::string& text) { testing::put_file(ws / name, text); }

  kestovan::test::TempDir tmp;
  fs::path ws;
  test_util::IoThread io;
  std::shared_ptr<ProcessManager> manager = ProcessManager::with_pid_registry(2, nullptr);
};

TEST_F(ScriptRunTest, InputErrorsInTheirOrder) {
  const std::string missing = "script_run: missing required `script` parameter";
  for (json bad : {json::object(), json{{"script", 3}}, json::array({"a.py"})})
    EXPECT_EQ(run(bad, context()), std::unexpected(missing)) << bad.dump();
  EXPECT_TRUE(run(json{{"script", ""}}, context()).error().starts_with("script_run: script not found: "));
  EXPECT_TRUE(
      run(json{{"script", "x.py"}, {"mode", "bogus"}}, context()).error().starts_with("script_run: script not found"));
  script("a.py", "print(1)\n");
  EXPECT_EQ(
      run(json{{"script", "a.py"}, {"mode", ""}}, context()),
      std::unexpected(std::string("script_run: unknown `mode` value ``. Supported: 'oneshot' (default), 'daemon'.")));
  EXPECT_TRUE(run(json{{"script", "a.py"}, {"language", "ruby"}}, context())
                  .error()
                  .starts_with("script_run: unknown `language` hint `ruby`"));
  ScriptRunContext no_manager = context();
  no_manager.process_manager = nullptr;
  script("server.py", "print(1)\n");
  EXPECT_EQ(run(json{{"script", "server.py"}}, no_manager),
            std::unexpected(std::string("script_run: process_manager not available — daemon mode requires the "
                                        "persistent process subsystem to be enabled")));
  EXPECT_EQ(infer_script_run_mode("scripts/Start_Server.PY", {}, json::object()), "daemon");
  EXPECT_EQ(infer_script_run_mode("build.py", {"--watch"}, json::object()), "daemon");
  EXPECT_EQ(infer_script_run_mode("build.py", {}, json{{"health_check", "x"}}), "oneshot");
  EXPECT_EQ(infer_script_run_mode("build.py", {}, json{{"health_check", json::object()}}), "daemon");
}

TEST_F(ScriptRunTest, OneShotWithRealInterpreters) {
  kestovan::test::EnvGuard secret("TOOLS48_SECRET", "leak");
  kestovan::test::EnvGuard allowed("TOOLS48_ALLOWED", "yes");
  script("echo.py",
         "import os, sys\nprint('|'.join(sys.argv[1:]))\nprint(os.getcwd())\n"
         "print(os.environ.get('PORT'), os.environ.get('TOOLS48_SECRET'), os.environ.get('TOOLS48_ALLOWED'))\n"
         "sys.stderr.write('warn')\nsys.exit(3)\n");
  fs::create_directories(ws / "sub");
  ScriptRunContext ctx = context();
  ctx.allowed_env_names = {"TOOLS48_ALLOWED"};
  auto r = run(json{{"script", "echo.py"},
                    {"args", {"a", 1, "b c"}},
                    {"env", {{"PORT", "8080"}, {"DEBUG", true}}},
                    {"cwd", (ws / "sub").string()}},
               ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with("{\"duration_ms\":"));
  EXPECT_TRUE(r->ends_with("\"}"));
  json j = json::parse(*r);
  EXPECT_EQ(j["exit_code"], 3);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["mode"], "oneshot");
  EXPECT_EQ(j["stdout"], "a|b c\n" + (ws / "sub").string() + "\n8080 None yes\n");
  EXPECT_EQ(j["stderr"], "warn");
  EXPECT_EQ(j["runner"]["language"], "python");
  EXPECT_EQ(j["runner"]["mode_source"], "inferred");
  EXPECT_EQ(j["runner"]["cwd"], (ws / "sub").string());

  // A hand's value for a listed name reaches the script in place of the daemon's.
  ctx.allowed_env_values = {{"TOOLS48_ALLOWED", "from-hand"}};
  r = run(json{{"script", "echo.py"}}, ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(json::parse(*r)["stdout"].get<std::string>().ends_with("\nNone None from-hand\n"));

  script("hello.js", "console.log(process.argv.slice(2).join(','), process.cwd())\n");
  j = ok_json(json{{"script", "hello.js"}, {"args", {"x", "y"}}});
  EXPECT_EQ(j["stdout"], "x,y " + ws.string() + "\n");
  EXPECT_EQ(j["ok"], true);

  script("kill.sh", "#!/bin/bash\nkill -9 $$\n");
  j = ok_json(json{{"script", "kill.sh"}, {"language", "bash"}});
  EXPECT_EQ(j["exit_code"], -1);
  EXPECT_EQ(j["runner"]["decision_source"], "language_hint");

  script("path.sh", "echo \"$PATH\"\n");
  j = ok_json(json{{"script", "path.sh"}, {"env", {{"PATH", "/usr/bin:/bin"}}}});
  EXPECT_EQ(j["stdout"], "/usr/bin:/bin\n");

  script("nothing.ts", "x\n");
  testing::put_file(ws / "deno.json", "{}");
  if (!fs::exists("/usr/bin/deno") && !fs::exists("/usr/local/bin/deno")) {
    EXPECT_TRUE(run(json{{"script", "nothing.ts"}}, context())
                    .error()
                    .starts_with("script_run: failed to spawn `deno`: No such file or directory"));
  }
}

TEST_F(ScriptRunTest, OutputIsCutOnACharacterBoundary) {
  // 99,999 ASCII bytes then a two-byte character spanning byte 100,000, and invalid bytes.
  script("big.py",
         "import sys\nsys.stdout.write('a' * 99999 + '\\u00e9' + 'tail')\nsys.stdout.flush()\n"
         "sys.stderr.buffer.write(b'ok\\xff\\xfe!')\n");
  json j = ok_json(json{{"script", "big.py"}});
  const std::string out = j["stdout"];
  EXPECT_EQ(out, std::string(99999, 'a') + "...\n[truncated, 100005 total bytes]");
  EXPECT_EQ(j["stderr"], "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
  script("exact.py", "import sys\nsys.stdout.write('b' * 100001)\n");
  j = ok_json(json{{"script", "exact.py"}});
  EXPECT_EQ(j["stdout"], std::string(100000, 'b') + "...\n[truncated, 100001 total bytes]");
}

TEST_F(ScriptRunTest, TimeOutAndAbandonLeaveNoProcessOfTheGroup) {
  // The grandchild keeps stdout open, so the run only ends at its limit.
  script("hold.sh", "sleep 300 &\necho $! > \"$1\"\n");
  const fs::path pid_file = ws / "pid";
  auto r = run(json{{"script", "hold.sh"}, {"args", {pid_file.string()}}, {"timeout_seconds", 1}}, context());
  EXPECT_EQ(r, std::unexpected(std::string(
                   "script_run: oneshot timed out after 1s. Hint: pass `mode: \"daemon\"` for long-running services, "
                   "or raise `timeout_seconds` (max 600s).")));
  const pid_t grandchild = std::stoi(testing::file_text(pid_file));
  EXPECT_TRUE(kestovan::test::wait_until_gone(grandchild));

  EXPECT_TRUE(run(json{{"script", "hold.sh"}, {"args", {pid_file.string()}}, {"timeout_seconds", 5000}, {"mode", "x"}},
                  context())
                  .error()
                  .find("unknown `mode`") != std::string::npos);
  EXPECT_TRUE(run(json{{"script", "hold.sh"}, {"args", {pid_file.string()}}, {"timeout_seconds", 0}}, context())
                  .error()
                  .starts_with("script_run: oneshot timed out after 0s."));

  // Abandoned: the call loses a race against the pid file appearing.
  fs::remove(pid_file);
  script("spin.sh", "sleep 300 &\necho $! > \"$1\"\nwait\n");
  EXPECT_EQ(io.run(run_until_file(json{{"script", "spin.sh"}, {"args", {pid_file.string()}}}, context(), pid_file)),
            std::unexpected(std::string("abandoned")));
  EXPECT_TRUE(kestovan::test::wait_until_gone(std::stoi(testing::file_text(pid_file))));
}

TEST_F(ScriptRunTest, DaemonWithReadinessProbe) {
  const int port = free_port();
  script("svc.py",
         "import http.server, sys\n"
         "n = [0]\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        n[0] += 1\n"
         "        self.send_response(200 if n[0] > 2 else 503)\n"
         "        self.end_headers()\n"
         "    def log_message(self, *a):\n"
         "        pass\n"
         "print('up', flush=True)\n"
         "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  json j = ok_json(json{{"script", "svc.py"}, {"args", {std::to_string(port)}}, {"health_check", {{"url", url}}}});
  EXPECT_EQ(j["status"], "ready");
  EXPECT_EQ(j["mode"], "daemon");
  EXPECT_EQ(j["process_id"], "proc_1");
  EXPECT_EQ(j["health_check"]["last_status"], 200);
  EXPECT_TRUE(j["health_check"]["last_error"].is_null());
  EXPECT_GE(j["health_check"]["attempts"].get<int>(), 3);
  EXPECT_EQ(j["runner"]["mode_source"], "inferred");

  ProcessToolContext pctx{manager, std::string("agent-a"), std::nullopt, {}};
  auto polled = io.run(tool_process_poll(json{{"process_id", "proc_1"}}, pctx));
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_NE(polled->find("up"), std::string::npos);

  // Nothing listens: one attempt at budget 0, the connection error kept.
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
  script("idle.sh", "exec sleep 300\n");
  j = ok_json(
      json{{"script", "idle.sh"}, {"mode", " Daemon "}, {"health_check", {{"url", dead}, {"timeout_seconds", 0}}}});
  EXPECT_EQ(j["status"], "unreachable");
  EXPECT_EQ(j["health_check"]["attempts"], 1);
  EXPECT_TRUE(j["health_check"]["last_status"].is_null());
  EXPECT_TRUE(j["health_check"]["last_error"].is_string());
  EXPECT_EQ(j["runner"]["mode_source"], "explicit");

  // A metadata address is never requested: the refusal is what the probe saw.
  EXPECT_TRUE(io.run(tool_process_kill(json{{"process_id", "proc_2"}}, pctx)));
  j = ok_json(json{{"script", "idle.sh"},
                   {"mode", "daemon"},
                   {"health_check", {{"url", "http://169.254.169.254/latest/meta-data"}, {"timeout_seconds", 0}}}});
  EXPECT_EQ(j["status"], "unreachable");
  EXPECT_EQ(j["health_check"]["attempts"], 0);
  EXPECT_TRUE(j["health_check"]["last_error"].get<std::string>().starts_with("SSRF blocked"))
      << j["health_check"]["last_error"];

  // The agent's limit of two is reached; no health_check object means no probe.
  EXPECT_EQ(run(json{{"script", "idle.sh"}, {"mode", "daemon"}, {"health_check", {{"url", 8080}}}}, context()),
            std::unexpected(std::string("Agent 'agent-a' already has 2 processes (max: 2)")));
  EXPECT_TRUE(io.run(tool_process_kill(json{{"process_id", "proc_3"}}, pctx)));
  j = ok_json(json{{"script", "idle.sh"}, {"mode", "daemon"}, {"health_check", "x"}});
  EXPECT_EQ(j["status"], "started");
  EXPECT_FALSE(j.contains("health_check"));
  EXPECT_TRUE(io.run(tool_process_kill(json{{"process_id", "proc_1"}}, pctx)));
  EXPECT_TRUE(io.run(tool_process_kill(json{{"process_id", j["process_id"].get<std::string>()}}, pctx)));
}

}  // namespace
}  // namespace kestovan::runtime::tools
