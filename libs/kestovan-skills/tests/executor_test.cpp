#include <gtest/gtest.h>

#include <fstream>

#include "kestovan/skills/loader.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::skills {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using loader::ExecutionLimits;
using loader::SkillToolResult;

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

SkillManifest script_skill(SkillRuntime runtime, std::string entry) {
  SkillManifest m;
  m.skill.name = "scripted";
  m.runtime = {runtime, std::move(entry)};
  m.tools = {{"run", "runs", json::object()}};
  return m;
}

SkillResult<SkillToolResult> run_skill(const SkillManifest& m, const fs::path& dir, const std::string& tool,
                                       const json& input, ExecutionLimits limits = {}) {
  return test::run(loader::execute_skill_tool(m, dir, tool, input, limits));
}

class SkillExecutor : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp.path() / "skill";
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(SkillExecutor, PayloadReachesEachRuntimeOnStdinAndOutputIsRead) {
  struct Case {
    SkillRuntime runtime;
    const char* entry;
    const char* script;
  };
  const Case cases[] = {
      {SkillRuntime::Python, "main.py", "import sys\nsys.stdout.write(sys.stdin.read())\n"},
      {SkillRuntime::Node, "main.js",
       "let d='';process.stdin.on('data',c=>d+=c);process.stdin.on('end',()=>process.stdout.write(d));\n"},
      {SkillRuntime::Shell, "main.sh", "cat\n"},
  };
  for (const Case& c : cases) {
    write_text(dir / c.entry, c.script);
    auto r = run_skill(script_skill(c.runtime, c.entry), dir, "run", json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}});
    ASSERT_TRUE(r) << c.entry << ": " << r.error().to_string();
    EXPECT_FALSE(r->is_error);
    // The document the child read, byte for byte: keys in byte order at every depth, "tool" last.
    EXPECT_EQ(r->output.dump(), R"({"input":{"a":{"y":2,"z":1},"b":1},"tool":"run"})") << c.entry;
  }
  // Input that is not an object is passed unchanged, and the echoed text parses back.
  write_text(dir / "echo.sh", "cat\n");
  auto raw = run_skill(script_skill(SkillRuntime::Shell, "echo.sh"), dir, "run", json::array({1, "x"}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->output, (json{{"input", {1, "x"}}, {"tool", "run"}}));
}

TEST_F(SkillExecutor, StdoutAndExitStatusBecomeTheResult) {
  struct Case {
    const char* script;
    json output;
    bool is_error;
  };
  const Case cases[] = {
      {"echo hello\n", json{{"result", "hello"}}, false},
      {"echo '{\"k\": [1]}'\n", json{{"k", {1}}}, false},
      {"echo 42\n", 42, false},
      {"echo '1 2'\n", json{{"result", "1 2"}}, false},
      {"true\n", json{{"result", ""}}, false},
      {"echo ignored; echo boom >&2; exit 1\n", json{{"error", "boom\n"}}, true},
      {"echo fine; echo noise >&2\n", json{{"result", "fine"}}, false},
      {"printf '\\377ok'\n", json{{"result", "\xEF\xBF\xBDok"}}, false},
      {"kill -9 $$\n", json{{"error", ""}}, true},
      // Exiting without reading the payload is no failure, however the write meets the pipe.
      {"exec 0<&-; echo early\n", json{{"result", "early"}}, false},
  };
  for (const Case& c : cases) {
    write_text(dir / "s.sh", c.script);
    auto r = run_skill(script_skill(SkillRuntime::Shell, "s.sh"), dir, "run", json::object());
    ASSERT_TRUE(r) << c.script << r.error().to_string();
    EXPECT_EQ(r->output, c.output) << c.script;
    EXPECT_EQ(r->is_error, c.is_error) << c.script;
  }
}

TEST_F(SkillExecutor, OnlyTheAllowedVariablesReachTheChild) {
  test::EnvGuard secret("OPENAI_API_KEY", "sk-should-not-leak");
  test::EnvGuard lc("LC_ALL", std::nullopt);
  test::EnvGuard lang("LANG", "C.UTF-8");
  write_text(dir / "env.py",
             "import os, json\nprint(json.dumps({k: os.environ.get(k) for k in "
             "['OPENAI_API_KEY', 'LC_ALL', 'LANG', 'PYTHONIOENCODING']}))\n");
  auto r = run_skill(script_skill(SkillRuntime::Python, "env.py"), dir, "run", json::object());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->output["OPENAI_API_KEY"].is_null());
  EXPECT_TRUE(r->output["LC_ALL"].is_null());
  EXPECT_EQ(r->output["LANG"], "C.UTF-8");
  EXPECT_EQ(r->output["PYTHONIOENCODING"], "utf-8");
  write_text(dir / "path.sh", "printf %s \"$PATH\"\n");
  auto path = run_skill(script_skill(SkillRuntime::Shell, "path.sh"), dir, "run", json::object());
  EXPECT_EQ(path->output["result"], std::string(std::getenv("PATH")));
  // The skill folder is the working folder.
  write_text(dir / "pwd.sh", "pwd\n");
  auto pwd = run_skill(script_skill(SkillRuntime::Shell, "pwd.sh"), dir, "run", json::object());
  EXPECT_EQ(fs::path(pwd->output["result"].get<std::string>()), fs::canonical(dir));
}

TEST_F(SkillExecutor, OutputBeyondTheCapIsCutAndLogged) {
  test::LogCapture log("kestovan_skills::loader");
  write_text(dir / "big.sh", "head -c 5000 /dev/zero | tr '\\0' a; head -c 3000 /dev/zero >&2; exit 3\n");
  ExecutionLimits limits;
  limits.output_cap = 1000;
  auto r = run_skill(script_skill(SkillRuntime::Shell, "big.sh"), dir, "run", json::object(), limits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output["error"].get<std::string>().size(), 1000u);
  EXPECT_TRUE(log.has("warning Skill stdout exceeded output cap — truncating bytes=5000 limit=1000")) << log.text();
  EXPECT_TRUE(log.has("warning Skill stderr exceeded output cap — truncating bytes=3000 limit=1000"));
  // Exactly the cap stays whole and is not logged.
  test::LogCapture quiet("kestovan_skills::loader");
  write_text(dir / "even.sh", "head -c 1000 /dev/zero | tr '\\0' b\n");
  auto even = run_skill(script_skill(SkillRuntime::Shell, "even.sh"), dir, "run", json::object(), limits);
  EXPECT_EQ(even->output["result"].get<std::string>().size(), 1000u);
  EXPECT_FALSE(quiet.has("warning Skill stdout"));
}

TEST_F(SkillExecutor, AtTheDeadlineTheWholeProcessGroupIsKilled) {
  // The script leaves a grandchild that would outlive it, and records its pid.
  write_text(dir / "slow.sh", "sleep 60 & echo $! > grandchild.pid\nsleep 60\n");
  ExecutionLimits limits;
  limits.timeout = std::chrono::milliseconds(1500);
  auto r = run_skill(script_skill(SkillRuntime::Shell, "slow.sh"), dir, "run", json::object(), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Skill execution failed: Skill execution timed out after 2s");
  const pid_t grandchild = test::read_pid_file((dir / "grandchild.pid").string());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::wait_until_gone(grandchild));
  // A child that never reads its input and never exits is bounded by the same deadline.
  write_text(dir / "deaf.py", "import time\ntime.sleep(60)\n");
  json big = std::string(1 << 20, 'x');
  auto deaf = run_skill(script_skill(SkillRuntime::Python, "deaf.py"), dir, "run", big, limits);
  ASSERT_FALSE(deaf);
  EXPECT_NE(deaf.error().detail.find("timed out"), std::string::npos);
}

TEST_F(SkillExecutor, RefusalsBeforeAnyProcess) {
  write_text(dir / "main.py", "print(1)\n");
  write_text(tmp.path() / "outside.sh", "echo escaped\n");
  fs::create_symlink(tmp.path() / "outside.sh", dir / "link.sh");
  struct Case {
    SkillManifest manifest;
    std::string tool;
    std::string error;
  };
  const Case cases[] = {
      {script_skill(SkillRuntime::Python, "main.py"), "Run", "Skill not found: Tool Run not in skill manifest"},
      {script_skill(SkillRuntime::Wasm, "main.py"), "run",
       "Runtime not available: WASM skill runtime not yet implemented"},
      {script_skill(SkillRuntime::Builtin, "main.py"), "run",
       "Runtime not available: Builtin skills are handled by the kernel directly"},
      {script_skill(SkillRuntime::Python, "missing.py"), "run",
       "Skill execution failed: Python script not found: " + (dir / "missing.py").string()},
      {script_skill(SkillRuntime::Shell, "../outside.sh"), "run",
       "Skill execution failed: Skill entry is outside the skill folder: ../outside.sh"},
      {script_skill(SkillRuntime::Shell, (tmp.path() / "outside.sh").string()), "run",
       "Skill execution failed: Skill entry is outside the skill folder: " + (tmp.path() / "outside.sh").string()},
      {script_skill(SkillRuntime::Shell, "link.sh"), "run",
       "Skill execution failed: Skill entry is outside the skill folder: link.sh"},
  };
  for (const Case& c : cases) {
    auto r = run_skill(c.manifest, dir, c.tool, json::object());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A prompt-only skill answers with its note and runs nothing; undeclared tools still fail.
  SkillManifest prompt = script_skill(SkillRuntime::PromptOnly, "");
  auto note = run_skill(prompt, tmp.path() / "absent", "run", json::object());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->output, (json{{"note",
                                 "Prompt-context skill — instructions are in your system prompt. Use "
                                 "built-in tools directly."}}));
  EXPECT_FALSE(run_skill(prompt, dir, "other", json::object()));
}

TEST_F(SkillExecutor, MissingInterpreterGivesTheInstallHint) {
  write_text(dir / "main.js", "console.log(1)\n");
  test::EnvGuard path("PATH", tmp.path().string());
  auto r = run_skill(script_skill(SkillRuntime::Node, "main.js"), dir, "run", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime not available: Node.js not found. Install Node.js 18+ to run Node skills.");
  EXPECT_FALSE(loader::find_python());
  EXPECT_FALSE(loader::find_shell());
}

}  // namespace
}  // namespace kestovan::skills
