#include "kestovan/runtime/tools/script_run/script_runner.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools::script_runner {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFirstLineBytes = 4096;

// Whole components, compared in memory.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
    ++p;
  }
  return true;
}

// Lexically inside and, once links are resolved, still inside: a link pointing out of the
// allowed folder does not admit its target.
bool contained(const fs::path& script, const fs::path& root, const PathProbe& probe) {
  if (root.empty() || !has_prefix(script, root.lexically_normal())) return false;
  auto real_script = probe.canonical(script);
  auto real_root = probe.canonical(root);
  return real_script && real_root && has_prefix(*real_script, *real_root);
}

std::optional<ScriptLanguage> language_from_hint(std::string_view hint) {
  const std::string h = base::ascii_lower(base::utf8::trim(hint));
  if (h == "py" || h == "python" || h == "python3") return ScriptLanguage::Python;
  if (h == "sh" || h == "shell") return ScriptLanguage::Shell;
  if (h == "bash") return ScriptLanguage::Bash;
  if (h == "zsh") return ScriptLanguage::Zsh;
  if (h == "js" || h == "javascript" || h == "node" || h == "nodejs") return ScriptLanguage::Node;
  if (h == "ts" || h == "typescript") return ScriptLanguage::TypeScript;
  if (h == "bun") return ScriptLanguage::Bun;
  if (h == "deno") return ScriptLanguage::Deno;
  return std::nullopt;
}

bool any_file(const fs::path& root, std::initializer_list<std::string_view> names, const PathProbe& probe) {
  for (auto name : names)
    if (probe.is_file(root / name)) return true;
  return false;
}

std::optional<ScriptLanguage> lock_file_runtime(const std::optional<fs::path>& root, const PathProbe& probe) {
  if (!root) return std::nullopt;
  if (any_file(*root, {"bun.lockb", "bun.lock"}, probe)) return ScriptLanguage::Bun;
  if (any_file(*root, {"deno.json", "deno.jsonc"}, probe)) return ScriptLanguage::Deno;
  return std::nullopt;
}

std::optional<ScriptLanguage> language_from_extension(std::string_view ext, const std::optional<fs::path>& root,
                                                      const PathProbe& probe) {
  const std::string e = base::ascii_lower(ext);
  if (e == "py") return ScriptLanguage::Python;
  if (e == "sh") return ScriptLanguage::Shell;
  if (e == "bash") return ScriptLanguage::Bash;
  if (e == "zsh") return ScriptLanguage::Zsh;
  if (e == "js" || e == "mjs" || e == "cjs") return lock_file_runtime(root, probe).value_or(ScriptLanguage::Node);
  if (e == "ts" || e == "tsx" || e == "mts" || e == "cts") return detect_ts_runtime(root, probe);
  return std::nullopt;
}

struct Interpreter {
  std::string program;
  std::vector<std::string> args;
};

std::optional<std::string> workspace_candidate(const std::optional<fs::path>& root,
                                               std::initializer_list<std::string_view> candidates,
                                               const PathProbe& probe) {
  if (!root) return std::nullopt;
  for (auto c : candidates) {
    fs::path p = *root / c;
    if (probe.is_file(p)) return path_text(p);
  }
  return std::nullopt;
}

Interpreter interpreter_for(ScriptLanguage language, const std::optional<fs::path>& root, const PathProbe& probe) {
  switch (language) {
    case ScriptLanguage::Python:
      if (auto w = workspace_candidate(root,
                                       {".venv/bin/python3", ".venv/bin/python", "venv/bin/python3", "venv/bin/python",
                                        ".venv/Scripts/python.exe", "venv/Scripts/python.exe"},
                                       probe))
        return {*w, {}};
      return {pick_first_existing({"/usr/local/bin/python3", "/opt/homebrew/bin/python3", "/usr/bin/python3"}, probe,
                                  "python3"),
              {}};
    case ScriptLanguage::Shell:
      return {pick_first_existing({"/bin/sh", "/usr/bin/sh"}, probe, "sh"), {}};
    case ScriptLanguage::Bash:
      return {pick_first_existing({"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash", "/opt/homebrew/bin/bash"},
                                  probe, "bash"),
              {}};
    case ScriptLanguage::Zsh:
      return {pick_first_existing({"/bin/zsh", "/usr/bin/zsh", "/usr/local/bin/zsh"}, probe, "zsh"), {}};
    case ScriptLanguage::Node:
      if (auto w = workspace_candidate(root, {"node_modules/.bin/node", ".volta/bin/node"}, probe)) return {*w, {}};
      return {pick_first_existing({"/usr/local/bin/node", "/opt/homebrew/bin/node", "/usr/bin/node"}, probe, "node"),
              {}};
    case ScriptLanguage::TypeScript:
      if (auto w = workspace_candidate(root, {"node_modules/.bin/tsx", "node_modules/.bin/ts-node"}, probe))
        return {*w, {}};
      // "--no": npx runs a tsx already installed and never fetches one to run unchecked.
      return {pick_first_existing({"/usr/local/bin/npx", "/opt/homebrew/bin/npx", "/usr/bin/npx"}, probe, "npx"),
              {"--no", "tsx"}};
    case ScriptLanguage::Bun:
      return {pick_first_existing({"/usr/local/bin/bun", "/opt/homebrew/bin/bun", "/usr/bin/bun"}, probe, "bun"),
              {"run"}};
    case ScriptLanguage::Deno:
      return {pick_first_existing({"/usr/local/bin/deno", "/opt/homebrew/bin/deno", "/usr/bin/deno"}, probe, "deno"),
              {"run", "-A"}};
  }
  return {};
}

}  // namespace

bool FsProbe::is_file(const fs::path& path) const {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> FsProbe::read_first_line(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string buf(kFirstLineBytes, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(in.gcount()));
  if (auto nl = buf.find('\n'); nl != std::string::npos) buf.resize(nl + 1);
  if (!base::utf8::is_valid(buf)) return std::nullopt;
  return buf;
}

std::optional<fs::path> FsProbe::canonical(const fs::path& path) const {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}

std::string_view language_name(ScriptLanguage language) {
  static constexpr std::array<std::string_view, 8> kNames = {"python", "shell",      "bash", "zsh",
                                                             "node",   "typescript", "bun",  "deno"};
  return kNames[static_cast<std::size_t>(language)];
}

std::string path_text(const fs::path& path) { return base::utf8::sanitize(path.native()); }

std::vector<std::string> ResolvedRunner::full_argv(const std::vector<std::string>& extra_args) const {
  std::vector<std::string> argv;
  argv.reserve(interpreter_args.size() + 1 + extra_args.size());
  argv.insert(argv.end(), interpreter_args.begin(), interpreter_args.end());
  argv.push_back(path_text(script_path));
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

std::string RunnerError::user_message() const {
  struct Visitor {
    std::string operator()(const NotFound& e) const {
      return fmt::format("script_run: script not found: {}. {}", e.path, e.hint);
    }
    std::string operator()(const OutsideWorkspace& e) const {
      return fmt::format("script_run: script `{}` is outside the agent workspace `{}`. {}", e.script, e.workspace,
                         e.hint);
    }
    std::string operator()(const UnknownExtension& e) const {
      return fmt::format("script_run: cannot auto-detect a runner for extension `{}`. {}", e.extension, e.hint);
    }
    std::string operator()(const UnknownLanguage& e) const {
      return fmt::format("script_run: unknown `language` hint `{}`. {}", e.language, e.hint);
    }
  };
  return std::visit(Visitor{}, kind);
}

ScriptLanguage detect_ts_runtime(const std::optional<fs::path>& workspace_root, const PathProbe& probe) {
  return lock_file_runtime(workspace_root, probe).value_or(ScriptLanguage::TypeScript);
}

std::string pick_first_existing(const std::vector<std::string_view>& candidates, const PathProbe& probe,
                                std::string_view fallback) {
  for (auto c : candidates)
    if (probe.is_file(fs::path(c))) return std::string(c);
  return std::string(fallback);
}

std::optional<ScriptLanguage> language_from_shebang(const fs::path& script, const PathProbe& probe) {
  auto line = probe.read_first_line(script);
  if (!line) return std::nullopt;
  std::string_view rest = base::utf8::trim_start(*line);
  if (!rest.starts_with("#!")) return std::nullopt;
  const std::string l = base::ascii_lower(rest);
  auto has = [&](std::string_view needle) { return l.find(needle) != std::string::npos; };
  if (has("python")) return ScriptLanguage::Python;
  if (has("/bash") || has(" bash")) return ScriptLanguage::Bash;
  if (has("/zsh") || has(" zsh")) return ScriptLanguage::Zsh;
  if (has("/sh") || has("env sh")) return ScriptLanguage::Shell;
  if (has("node")) return ScriptLanguage::Node;
  if (has("bun")) return ScriptLanguage::Bun;
  if (has("deno")) return ScriptLanguage::Deno;
  return std::nullopt;
}

Resolution resolve_runner(std::string_view script, const std::optional<fs::path>& workspace_root,
                          const std::optional<std::string>& language_hint,
                          const std::vector<fs::path>& extra_allowed_prefixes, const PathProbe& probe) {
  if (base::utf8::trim(script).empty())
    return RunnerError{RunnerError::NotFound{"", "Provide a `script` path (relative to the workspace, or absolute)."}};

  fs::path path;
  if (script.starts_with("/")) {
    path = fs::path(script);
  } else if (workspace_root) {
    path = *workspace_root / script;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    path = ec ? fs::path(script) : cwd / script;
  }
  path = path.lexically_normal();

  if (!probe.is_file(path)) {
    std::string hint = workspace_root
                           ? fmt::format(
                                 "Use a path relative to the agent workspace (`{}`), or pass an absolute "
                                 "path. Did you create the file yet? Try `file_list` to confirm.",
                                 path_text(*workspace_root))
                           : std::string("Confirm the file exists; use `file_list` to enumerate the workspace.");
    return RunnerError{RunnerError::NotFound{path_text(path), std::move(hint)}};
  }

  // Without a workspace only the extra prefixes admit a script: nothing else bounds it.
  bool allowed = workspace_root && contained(path, *workspace_root, probe);
  for (const auto& prefix : extra_allowed_prefixes) {
    if (allowed) break;
    allowed = !prefix.empty() && contained(path, prefix, probe);
  }
  if (!allowed)
    return RunnerError{RunnerError::OutsideWorkspace{
        path_text(path), workspace_root ? path_text(*workspace_root) : std::string("(none)"),
        "Move the script under the workspace, or add its directory to "
        "`security.exec_policy.extra_allowed_path_prefixes` in config.toml."}};

  std::optional<ScriptLanguage> language;
  std::string_view source;
  if (language_hint) {
    language = language_from_hint(*language_hint);
    if (!language)
      return RunnerError{RunnerError::UnknownLanguage{
          *language_hint, "Supported: python, shell, bash, zsh, node, typescript, bun, deno."}};
    source = "language_hint";
  } else {
    const std::string name = path.filename().native();
    std::optional<std::string> ext;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name != "..") {
      std::string e = name.substr(dot + 1);
      if (base::utf8::is_valid(e)) ext = std::move(e);
    }
    if (ext) language = language_from_extension(*ext, workspace_root, probe);
    source = "extension";
    if (!language) {
      language = language_from_shebang(path, probe);
      source = "shebang";
    }
    if (!language) {
      if (!ext)
        return RunnerError{RunnerError::UnknownExtension{
            "(none)", "Add a recognized extension (e.g. `.py`, `.sh`, `.ts`) or pass `language` in the tool args."}};
      return RunnerError{RunnerError::UnknownExtension{
          *ext,
          "Pass `language: 'python' | 'shell' | 'node' | 'typescript' | 'bun' | 'deno'`, or rename the file with the "
          "matching extension."}};
    }
  }

  Interpreter interp = interpreter_for(*language, workspace_root, probe);
  ResolvedRunner r;
  r.interpreter = std::move(interp.program);
  r.interpreter_args = std::move(interp.args);
  r.language = *language;
  r.decision_source = source;
  if (path.has_parent_path() && path.parent_path() != path)
    r.default_cwd = path.parent_path();
  else
    r.default_cwd = workspace_root ? *workspace_root : fs::path(".");
  r.script_path = std::move(path);
  return r;
}

}  // namespace kestovan::runtime::tools::script_runner
