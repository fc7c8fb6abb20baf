#include "kestovan/runtime/tools/script_run/script_runner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools::script_runner {
namespace {

namespace fs = std::filesystem;

// A file system of listed files; `links` map a path to where it really lives.
class SimProbe final : public PathProbe {
 public:
  std::set<std::string> files;
  std::map<std::string, std::string> first_lines;
  std::map<std::string, std::string> links;

  bool is_file(const fs::path& p) const override { return files.contains(real(p)); }
  std::optional<std::string> read_first_line(const fs::path& p) const override {
    auto it = first_lines.find(p.string());
    if (it == first_lines.end()) return std::nullopt;
    return it->second;
  }
  std::optional<fs::path> canonical(const fs::path& p) const override { return fs::path(real(p)); }

 private:
  std::string real(const fs::path& p) const {
    auto it = links.find(p.string());
    return it == links.end() ? p.string() : it->second;
  }
};

struct Case {
  const char* name;
  std::vector<std::string> files;  // under /ws unless absolute
  std::string script;
  std::optional<std::string> hint;
  std::string first_line;          // of the script, when not empty
  std::string expect_interpreter;  // or the error text when `error` is set
  std::vector<std::string> expect_args = {};
  std::string expect_source = "extension";
  bool error = false;
  std::vector<std::string> prefixes = {};
  bool no_workspace = false;
};

TEST(ScriptRunnerResolve, TableOverSimulatedFiles) {
  const std::string ws_hint =
      "Use a path relative to the agent workspace (`/ws`), or pass an absolute path. Did you create the file yet? Try "
      "`file_list` to confirm.";
  const std::string outside_hint =
      "Move the script under the workspace, or add its directory to "
      "`security.exec_policy.extra_allowed_path_prefixes` in config.toml.";
  const std::vector<Case> cases = {
      {"blank script",
       {},
       "   ",
       {},
       "",
       "script_run: script not found: . Provide a `script` path (relative to the workspace, or absolute).",
       {},
       "",
       true},
      {"missing under workspace",
       {},
       "nope.py",
       {},
       "",
       "script_run: script not found: /ws/nope.py. " + ws_hint,
       {},
       "",
       true},
      {"missing without workspace",
       {},
       "/tmp/nope.py",
       {},
       "",
       "script_run: script not found: /tmp/nope.py. Confirm the file exists; use `file_list` to enumerate the "
       "workspace.",
       {},
       "",
       true,
       {},
       true},
      {"upper-case extension", {"run.PY"}, "run.PY", {}, "", "python3"},
      {"venv first", {"a.py", "/ws/.venv/bin/python"}, "a.py", {}, "", "/ws/.venv/bin/python"},
      {"system python", {"a.py", "/usr/bin/python3"}, "a.py", {}, "", "/usr/bin/python3"},
      {"hint with spaces", {"notes.txt"}, "notes.txt", " Python ", "", "python3", {}, "language_hint"},
      {"hint beats extension", {"notes.txt"}, "notes.txt", "bash", "", "bash", {}, "language_hint"},
      {"empty hint",
       {"a.py"},
       "a.py",
       "",
       "",
       "script_run: unknown `language` hint ``. Supported: python, shell, bash, zsh, node, typescript, bun, deno.",
       {},
       "",
       true},
      {"ruby hint",
       {"a.py"},
       "a.py",
       "Ruby",
       "",
       "script_run: unknown `language` hint `Ruby`. Supported: python, shell, bash, zsh, node, typescript, bun, deno.",
       {},
       "",
       true},
      {"ts with bun lock", {"server.ts", "bun.lock"}, "server.ts", {}, "", "bun", {"run"}},
      {"ts hint skips lock files",
       {"server.ts", "bun.lock"},
       "server.ts",
       "typescript",
       "",
       "npx",
       {"--no", "tsx"},
       "language_hint"},
      {"ts with local tsx", {"gen.ts", "node_modules/.bin/tsx"}, "gen.ts", {}, "", "/ws/node_modules/.bin/tsx"},
      {"mjs with deno", {"app.mjs", "deno.jsonc"}, "app.mjs", {}, "", "deno", {"run", "-A"}},
      {"js hint is plain node", {"app.mjs", "deno.jsonc"}, "app.mjs", "js", "", "node", {}, "language_hint"},
      {"shebang bash", {"tool"}, "tool", {}, "#!/usr/bin/env bash\n", "bash", {}, "shebang"},
      {"shebang python before node", {"tool"}, "tool", {}, "  #!/usr/bin/env python3 node\n", "python3", {}, "shebang"},
      {"shebang fish",
       {"tool"},
       "tool",
       {},
       "#!/usr/bin/fish\n",
       "script_run: cannot auto-detect a runner for extension `(none)`. Add a recognized extension (e.g. `.py`, "
       "`.sh`, `.ts`) or pass `language` in the tool args.",
       {},
       "",
       true},
      {"ruby file",
       {"job.rb"},
       "job.rb",
       {},
       "#!/usr/bin/env ruby\n",
       "script_run: cannot auto-detect a runner for extension `rb`. Pass `language: 'python' | 'shell' | 'node' | "
       "'typescript' | 'bun' | 'deno'`, or rename the file with the matching extension.",
       {},
       "",
       true},
      {"dot-leading name has no extension", {".bashrc"}, ".bashrc", {}, "#!/bin/sh\n", "sh", {}, "shebang"},
      {"parent escape",
       {"/outside.sh"},
       "../outside.sh",
       {},
       "",
       "script_run: script `/outside.sh` is outside the agent workspace `/ws`. " + outside_hint,
       {},
       "",
       true},
      {"sibling with the root's name as prefix",
       {"/ws2/a.sh"},
       "/ws2/a.sh",
       {},
       "",
       "script_run: script `/ws2/a.sh` is outside the agent workspace `/ws`. " + outside_hint,
       {},
       "",
       true},
      {"extra prefix admits",
       {"/opt/tools/a.sh"},
       "/opt/tools/a.sh",
       {},
       "",
       "sh",
       {},
       "extension",
       false,
       {"", "/opt/tools"}},
      {"no workspace and no prefix",
       {"/tmp/a.sh"},
       "/tmp/a.sh",
       {},
       "",
       "script_run: script `/tmp/a.sh` is outside the agent workspace `(none)`. " + outside_hint,
       {},
       "",
       true,
       {},
       true},
      {"no workspace under a prefix", {"/lib/a.sh"}, "/lib/a.sh", {}, "", "sh", {}, "extension", false, {"/lib"}, true},
  };
  for (const auto& c : cases) {
    SimProbe probe;
    for (const auto& f : c.files) probe.files.insert(f.starts_with("/") ? f : "/ws/" + f);
    const std::string script_path =
        c.script.starts_with("/") ? c.script : (fs::path("/ws") / c.script).lexically_normal().string();
    if (!c.first_line.empty()) probe.first_lines[script_path] = c.first_line;
    std::vector<fs::path> prefixes(c.prefixes.begin(), c.prefixes.end());
    std::optional<fs::path> root = c.no_workspace ? std::nullopt : std::optional<fs::path>("/ws");
    auto r = resolve_runner(c.script, root, c.hint, prefixes, probe);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<RunnerError>(r)) << c.name;
      EXPECT_EQ(std::get<RunnerError>(r).user_message(), c.expect_interpreter) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ResolvedRunner>(r)) << c.name << ": " << std::get<RunnerError>(r).user_message();
    const auto& run = std::get<ResolvedRunner>(r);
    EXPECT_EQ(run.interpreter, c.expect_interpreter) << c.name;
    EXPECT_EQ(run.interpreter_args, c.expect_args) << c.name;
    EXPECT_EQ(run.decision_source, c.expect_source) << c.name;
    EXPECT_EQ(run.script_path, fs::path(script_path)) << c.name;
  }
}

TEST(ScriptRunnerResolve, LinkOutOfTheWorkspaceIsOutside) {
  SimProbe probe;
  probe.files = {"/etc/secret.sh"};
  probe.links["/ws/innocent.sh"] = "/etc/secret.sh";
  auto r = resolve_runner("innocent.sh", fs::path("/ws"), std::nullopt, {}, probe);
  ASSERT_TRUE(std::holds_alternative<RunnerError>(r));
  EXPECT_TRUE(std::holds_alternative<RunnerError::OutsideWorkspace>(std::get<RunnerError>(r).kind));
}

TEST(ScriptRunnerResolve, ArgvAndDefaultCwd) {
  SimProbe probe;
  probe.files = {"/ws/tools/gen.ts", "/ws/deno.json"};
  auto r = resolve_runner("tools/gen.ts", fs::path("/ws"), std::nullopt, {}, probe);
  const auto& run = std::get<ResolvedRunner>(r);
  EXPECT_EQ(run.interpreter, "deno");
  EXPECT_EQ(run.full_argv({"a", "b"}), (std::vector<std::string>{"run", "-A", "/ws/tools/gen.ts", "a", "b"}));
  EXPECT_EQ(run.default_cwd, fs::path("/ws/tools"));
  EXPECT_EQ(language_name(run.language), "deno");
}

TEST(ScriptRunnerResolve, RealFilesWithAVenvStub) {
  kestovan::test::TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path());
  testing::put_file(ws / "app.py", "print(1)\n");
  testing::put_file(ws / ".venv/bin/python3", "#!/bin/sh\n");
  testing::put_file(ws / "tool", "#!/usr/bin/env node\nconsole.log(1)\n");
  fs::create_directories(ws / "out");
  kestovan::test::TempDir elsewhere;
  testing::put_file(elsewhere / "outside.sh", "echo\n");
  fs::create_symlink(elsewhere / "outside.sh", ws / "link.sh");
  FsProbe probe;
  auto py = resolve_runner("app.py", ws, std::nullopt, {}, probe);
  ASSERT_TRUE(std::holds_alternative<ResolvedRunner>(py));
  EXPECT_EQ(std::get<ResolvedRunner>(py).interpreter, (ws / ".venv/bin/python3").string());
  auto node = resolve_runner("tool", ws, std::nullopt, {}, probe);
  ASSERT_TRUE(std::holds_alternative<ResolvedRunner>(node));
  EXPECT_EQ(std::get<ResolvedRunner>(node).language, ScriptLanguage::Node);
  EXPECT_EQ(std::get<ResolvedRunner>(node).decision_source, "shebang");
  auto dir = resolve_runner("out", ws, std::nullopt, {}, probe);
  EXPECT_TRUE(std::holds_alternative<RunnerError::NotFound>(std::get<RunnerError>(dir).kind));
  auto link = resolve_runner("link.sh", ws, std::nullopt, {}, probe);
  EXPECT_TRUE(std::holds_alternative<RunnerError::OutsideWorkspace>(std::get<RunnerError>(link).kind));
}

}  // namespace
}  // namespace kestovan::runtime::tools::script_runner
