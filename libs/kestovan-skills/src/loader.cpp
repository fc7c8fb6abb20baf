#include "kestovan/skills/loader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::skills::loader {

namespace fs = std::filesystem;

namespace {

auto loader_log() { return base::logger("kestovan_skills::loader"); }

SkillError exec_failed(std::string text) { return SkillError{SkillError::Kind::ExecutionFailed, std::move(text)}; }

struct RuntimeTexts {
  std::string_view label;      // in the start message
  std::string_view not_found;  // script missing
  std::string_view install_hint;
  std::string_view spawn_failed;
  std::string_view failed;  // logged at error level; empty: nothing logged
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::string> (*probe)();
};

const RuntimeTexts& python_texts() {
  static const RuntimeTexts t{"Python",
                              "Python script not found: {}",
                              "Python not found. Install Python 3.8+ to run Python skills.",
                              "Failed to spawn Python: {}",
                              "Python skill failed: {}",
                              {{"PYTHONIOENCODING", "utf-8"}},
                              &find_python};
  return t;
}
const RuntimeTexts& node_texts() {
  static const RuntimeTexts t{"Node.js",
                              "Node.js script not found: {}",
                              "Node.js not found. Install Node.js 18+ to run Node skills.",
                              "Failed to spawn Node.js: {}",
                              "",
                              {{"NODE_NO_WARNINGS", "1"}},
                              &find_node};
  return t;
}
const RuntimeTexts& shell_texts() {
  static const RuntimeTexts t{"Shell",
                              "Shell script not found: {}",
                              "Shell/Bash not found. Install bash or sh to run Shell skills.",
                              "Failed to spawn shell: {}",
                              "Shell skill failed: {}",
                              {},
                              &find_shell};
  return t;
}

bool probe_interpreter(const char* program) {
  base::ChildSpec child_cmd;
  child_cmd.program = program;
  child_cmd.args = {"--version"};
  child_cmd.env = base::current_environment();
  child_cmd.stdout_mode = base::ChildStdio::Null;
  child_cmd.stderr_mode = base::ChildStdio::Null;
  base::ChildRunOptions options;
  options.timeout = std::chrono::seconds(10);  // a hung interpreter must not hold a worker for good
  const base::ChildRunResult r = base::run_child(child_cmd, options);
  return r.started && r.exit.has_value();
}

void cap_stream(std::string& bytes, std::uint64_t total, std::size_t cap, const char* which) {
  if (total > cap) {
    loader_log()->warn("Skill {} exceeded output cap — truncating bytes={} limit={}", which, total, cap);
    if (bytes.size() > cap) bytes.resize(cap);
  }
}

std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(d).count());
}

// What a finished run answers: stdout as JSON (or trimmed text) on success, stderr otherwise.
SkillToolResult interpret(const CollectedOutput& done, const RuntimeTexts& texts) {
  if (done.exit.code() == 0) {
    const std::string text = base::utf8::sanitize(done.out);
    nlohmann::json parsed;
    if (base::json_text_nesting(text) <= base::kJsonDepthLimit)
      parsed = nlohmann::json::parse(text, nullptr, false);
    else
      parsed = nlohmann::json::value_t::discarded;
    if (!parsed.is_discarded()) return {std::move(parsed), false};
    return {nlohmann::json{{"result", std::string(base::utf8::trim(text))}}, false};
  }
  std::string err = base::utf8::sanitize(done.err);
  if (!texts.failed.empty()) loader_log()->error(fmt::runtime(texts.failed), err);
  return {nlohmann::json{{"error", std::move(err)}}, true};
}

boost::asio::awaitable<SkillResult<CollectedOutput>> collect_child(base::ChildSpec child_cmd, std::string input,
                                                                   ExecutionLimits limits,
                                                                   std::string_view spawn_text) {
  base::ChildRunOptions options;
  options.timeout = limits.timeout;
  options.input = std::move(input);
  options.out.max_bytes = limits.output_cap;
  options.err.max_bytes = limits.output_cap;
  base::ChildRunResult r = co_await base::async_run_child(std::move(child_cmd), std::move(options));
  if (!r.started)
    co_return std::unexpected(exec_failed(fmt::format(fmt::runtime(spawn_text), r.start_error.message())));
  if (r.timed_out)
    co_return std::unexpected(
        exec_failed(fmt::format("Skill execution timed out after {}s", whole_seconds(limits.timeout))));
  // A child that ends without reading all its input did not want it: whether the write then
  // meets a closed pipe is a matter of timing, so that alone fails nothing.
  if (r.input_error && r.input_error != std::errc::broken_pipe)
    co_return std::unexpected(exec_failed("Write stdin: " + r.input_error.message()));
  if (r.wait_error || !r.exit) {
    const std::string why = r.wait_error ? r.wait_error.message() : std::string("the child was not reaped");
    co_return std::unexpected(exec_failed("Wait error: " + why));
  }
  cap_stream(r.out.bytes, r.out.total, limits.output_cap, "stdout");
  cap_stream(r.err.bytes, r.err.total, limits.output_cap, "stderr");
  co_return CollectedOutput{*r.exit, std::move(r.out.bytes), std::move(r.err.bytes)};
}

boost::asio::awaitable<SkillResult<SkillToolResult>> run_script(const RuntimeTexts& texts, fs::path script,
                                                                fs::path skill_dir, nlohmann::json payload,
                                                                ExecutionLimits limits) {
  std::error_code ec;
  if (!fs::exists(script, ec) || ec)
    co_return std::unexpected(exec_failed(fmt::format(fmt::runtime(texts.not_found), script.string())));
  const std::optional<std::string> interpreter = texts.probe();
  if (!interpreter)
    co_return std::unexpected(SkillError{SkillError::Kind::RuntimeNotAvailable, std::string(texts.install_hint)});
  loader_log()->debug("Executing {} skill: {} {}", texts.label, *interpreter, script.string());

  base::ChildSpec child_cmd;
  child_cmd.program = *interpreter;
  child_cmd.args = {script.string()};
  child_cmd.cwd = skill_dir;
  child_cmd.stdin_mode = base::ChildStdio::Pipe;
  sandbox_skill_command(child_cmd, texts.extra_env);
  // Keys in byte order at every depth: nlohmann's default object is ordered by key.
  std::string text = base::compact_json(payload);
  auto done = co_await collect_child(std::move(child_cmd), std::move(text), limits, texts.spawn_failed);
  if (!done) co_return std::unexpected(done.error());
  co_return interpret(*done, texts);
}

bool lies_within(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() || (std::next(d) == dir.end() && d->empty());
}

}  // namespace

std::optional<std::string> find_python() {
  if (probe_interpreter("python3")) return "python3";
  return std::nullopt;
}

std::optional<std::string> find_node() {
  if (probe_interpreter("node")) return "node";
  return std::nullopt;
}

std::optional<std::string> find_shell() {
  for (const char* shell : {"bash", "sh"})
    if (probe_interpreter(shell)) return shell;
  return std::nullopt;
}

std::optional<std::string> interpreter_for(SkillRuntime runtime) {
  switch (runtime) {
    case SkillRuntime::Python:
      return find_python();
    case SkillRuntime::Node:
      return find_node();
    case SkillRuntime::Shell:
      return find_shell();
    default:
      return std::nullopt;
  }
}

void sandbox_skill_command(base::ChildSpec& child_cmd, const std::vector<std::pair<std::string, std::string>>& extra) {
  const std::vector<std::string> ours = base::current_environment();
  child_cmd.env.clear();
  for (std::string_view name : {"PATH", "HOME", "TMPDIR", "TMP", "TEMP", "LANG", "LC_ALL", "TERM"})
    if (auto value = base::env_lookup(ours, name); value && base::utf8::is_valid(*value))
      base::env_set(child_cmd.env, name, *value);
  for (const auto& [name, value] : extra) base::env_set(child_cmd.env, name, value);
}

SkillResult<fs::path> entry_script_path(const fs::path& skill_dir, std::string_view entry) {
  const fs::path relative(entry);
  const fs::path normal = relative.lexically_normal();
  auto refuse = [&] {
    return std::unexpected(exec_failed(fmt::format("Skill entry is outside the skill folder: {}", entry)));
  };
  if (relative.is_absolute() || relative.has_root_name() || (!normal.empty() && *normal.begin() == ".."))
    return refuse();
  fs::path full = skill_dir / relative;
  // A link inside the folder may still lead out of it.
  std::error_code ec;
  if (fs::exists(full, ec)) {
    const fs::path real = fs::weakly_canonical(full, ec);
    const fs::path root = fs::weakly_canonical(skill_dir, ec);
    if (ec || !lies_within(real, root)) return refuse();
  }
  return full;
}

boost::asio::awaitable<SkillResult<CollectedOutput>> collect_output_with_timeout(base::ChildSpec child_cmd,
                                                                                 std::string input,
                                                                                 ExecutionLimits limits) {
  auto r = co_await collect_child(std::move(child_cmd), std::move(input), limits, "Failed to spawn: {}");
  co_return r;
}

boost::asio::awaitable<SkillResult<SkillToolResult>> execute_python(fs::path script, fs::path skill_dir,
                                                                    nlohmann::json payload, ExecutionLimits limits) {
  auto r = co_await run_script(python_texts(), std::move(script), std::move(skill_dir), std::move(payload), limits);
  co_return r;
}

boost::asio::awaitable<SkillResult<SkillToolResult>> execute_node(fs::path script, fs::path skill_dir,
                                                                  nlohmann::json payload, ExecutionLimits limits) {
  auto r = co_await run_script(node_texts(), std::move(script), std::move(skill_dir), std::move(payload), limits);
  co_return r;
}

boost::asio::awaitable<SkillResult<SkillToolResult>> execute_shell(fs::path script, fs::path skill_dir,
                                                                   nlohmann::json payload, ExecutionLimits limits) {
  auto r = co_await run_script(shell_texts(), std::move(script), std::move(skill_dir), std::move(payload), limits);
  co_return r;
}

boost::asio::awaitable<SkillResult<SkillToolResult>> execute_skill_tool(const SkillManifest& manifest_ref,
                                                                        const fs::path& skill_dir_ref,
                                                                        const std::string& tool_name_ref,
                                                                        const nlohmann::json& input_ref,
                                                                        ExecutionLimits limits) {
  // Copies first: the caller's values may be temporaries of its co_await expression.
  const SkillRuntimeConfig runtime = manifest_ref.runtime;
  const bool declared = std::any_of(manifest_ref.tools.begin(), manifest_ref.tools.end(),
                                    [&](const SkillToolDef& t) { return t.name == tool_name_ref; });
  const fs::path skill_dir = skill_dir_ref;
  const std::string tool_name = tool_name_ref;
  nlohmann::json payload{{"tool", tool_name}, {"input", input_ref}};

  if (!declared)
    co_return std::unexpected(
        SkillError{SkillError::Kind::NotFound, fmt::format("Tool {} not in skill manifest", tool_name)});
  const RuntimeTexts* texts = nullptr;
  switch (runtime.type) {
    case SkillRuntime::Python:
      texts = &python_texts();
      break;
    case SkillRuntime::Node:
      texts = &node_texts();
      break;
    case SkillRuntime::Shell:
      texts = &shell_texts();
      break;
    case SkillRuntime::Wasm:
      co_return std::unexpected(
          SkillError{SkillError::Kind::RuntimeNotAvailable, "WASM skill runtime not yet implemented"});
    case SkillRuntime::Builtin:
      co_return std::unexpected(
          SkillError{SkillError::Kind::RuntimeNotAvailable, "Builtin skills are handled by the kernel directly"});
    case SkillRuntime::PromptOnly:
      co_return SkillToolResult{
          nlohmann::json{{"note",
                          "Prompt-context skill — instructions are in your system prompt. Use built-in tools "
                          "directly."}},
          false};
  }
  auto script = entry_script_path(skill_dir, runtime.entry);
  if (!script) co_return std::unexpected(script.error());
  auto r = co_await run_script(*texts, std::move(*script), skill_dir, std::move(payload), limits);
  co_return r;
}

}  // namespace kestovan::skills::loader
