#include "kernel/python_agent.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "kernel_fixture.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using runtime::agent_loop::LoopPhase;

TEST(PythonAgentSettings, ScriptPathAndTimeLimitFromTheManifest) {
  const fs::path home = "/data/home";
  EXPECT_EQ(python_script_path("python:scripts/agent.py", home), fs::path("/data/home/scripts/agent.py"));
  EXPECT_EQ(python_script_path("python:/opt/a.py", home), fs::path("/opt/a.py"));
  EXPECT_EQ(python_script_path("python:", home).string(), "/data/home/");
  EXPECT_EQ(python_script_path("python:sub/../x.py", home).string(), "/data/home/sub/../x.py");

  const std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {{0, 30},     {20000, 30}, {29999, 30},
                                                                       {30999, 30}, {45500, 45}, {120999, 120}};
  for (auto [ms, secs] : limits) EXPECT_EQ(python_timeout_secs(ms), secs) << ms;
}

class PythonAgent : public testing::KernelTest {
 protected:
  PythonAgent() { set_env("PATH", "/usr/bin:/bin"); }
  void SetUp() override {
    if (!testing::have_python3()) GTEST_SKIP() << "python3 is not installed";
  }

  types::AgentEntry entry(std::string module) {
    types::AgentEntry e;
    e.id = types::AgentId::generate();
    e.name = "calc";
    e.manifest.name = "calc";
    e.manifest.module = std::move(module);
    e.manifest.model.system_prompt = "";
    return e;
  }
  void write_script(const fs::path& rel, const std::string& body) {
    const auto p = kernel_->config().home_dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  KernelResult<runtime::agent_loop::AgentLoopResult> run(const types::AgentEntry& e, std::string message) {
    auto cb = std::make_shared<const std::function<void(const LoopPhase&)>>([this](const LoopPhase& p) {
      std::lock_guard lock(mu_);
      phases_.push_back(p);
    });
    return test::run(execute_python_agent(*kernel_, e, e.id, std::move(message), cb));
  }

  std::shared_ptr<DuskwellKernel> kernel_ = boot();
  std::mutex mu_;
  std::vector<LoopPhase> phases_;
};

TEST_F(PythonAgent, ReplyComesBackAsACompletedOneIterationTurn) {
  write_script("agents/calc/run.py",
               "import sys, os, json\n"
               "req = json.loads(sys.stdin.readline())\n"
               "print(json.dumps({'type': 'response', 'text': req['context']['agent_name'] + ':' +\n"
               "    req['message'] + ':' + os.getcwd() + ':' + repr(req['context']['system_prompt'])}))\n");
  auto e = entry("python:agents/calc/run.py");
  auto r = run(e, "2+2");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->response, "calc:2+2:" + (kernel_->config().home_dir / "agents/calc").string() + ":''");
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->outcome, runtime::agent_loop::AgentLoopOutcome::Completed);
  EXPECT_EQ(r->total_usage, types::TokenUsage{});
  EXPECT_EQ(phases_, (std::vector<LoopPhase>{{LoopPhase::Kind::ToolUse, "python_agent"}, {LoopPhase::Kind::Done, ""}}));
}

TEST_F(PythonAgent, FailuresNestInsideTheInternalError) {
  write_script("x.txt", "print(1)\n");
  write_script("fail.py", "import sys\nsys.stderr.write('boom\\n')\nsys.exit(3)\n");
  const auto data = kernel_->config().home_dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"python:", "Script not found: Script must be a .py file: " + (data / "").string()},
      {"python:x.txt", "Script not found: Script must be a .py file: " + (data / "x.txt").string()},
      {"python:sub/../fail.py", "Script not found: Path traversal denied: " + (data / "sub/../fail.py").string()},
      {"python:missing.py", "Script not found: " + (data / "missing.py").string()},
      {"python:fail.py", "Script error: Script exited with code Some(3). Stderr: boom"},
  };
  for (const auto& [module, inner] : cases) {
    phases_.clear();
    auto r = run(entry(module), "hi");
    ASSERT_FALSE(r) << module;
    EXPECT_EQ(r.error().to_string(), "Internal error: Python execution failed: " + inner);
    ASSERT_EQ(phases_.size(), 2u);
    EXPECT_EQ(phases_.back().kind, LoopPhase::Kind::Error);
  }
}

class PythonAgentTurn : public testing::TurnTest {};

TEST_F(PythonAgentTurn, TheSendEntryRunsTheScriptAndBooksTheTurn) {
  set_env("PATH", "/usr/bin:/bin");
  boot_fake();
  ASSERT_TRUE(kernel);
  const auto script = kernel->config().home_dir / "bots" / "echo.py";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << "import sys, json\nreq = json.loads(sys.stdin.readline())\n"
                           "print(json.dumps({'type': 'response', 'text': 'echo ' + req['message']}))\n";
  auto id = spawn("echo", [](types::AgentManifest& m) { m.module = "python:bots/echo.py"; });
  auto r = send(id, "hi");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->response, "echo hi");
  EXPECT_FALSE(kernel->turn_state().agent_loop_phases.get(id));
  auto entries = audit();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().detail, "tokens_in=0, tokens_out=0");
  EXPECT_EQ(entries.back().outcome, "ok");

  auto missing = spawn("missing", [](types::AgentManifest& m) { m.module = "python:bots/none.py"; });
  auto failed = send(missing, "hi");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Internal error: Python execution failed: Script not found: " +
                                            (kernel->config().home_dir / "bots/none.py").string());
  EXPECT_EQ(audit().back().detail, "agent loop failed");
}

}  // namespace
}  // namespace kestovan::kernel
