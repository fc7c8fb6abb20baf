#include "kestovan/runtime/python_runtime/python_runtime.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kestovan/base/child_process.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::python_runtime {

std::string PythonError::to_string() const {
  switch (kind_) {
    case Kind::ScriptNotFound:
      return fmt::format("Script not found: {}", text_);
    case Kind::PythonNotFound:
      return fmt::format("Python not found: {}", text_);
    case Kind::SpawnFailed:
      return fmt::format("Spawn failed: {}", text_);
    case Kind::Io:
      return fmt::format("IO error: {}", text_);
    case Kind::Timeout:
      return fmt::format("Timeout after {}s", seconds_);
    case Kind::ScriptError:
      return fmt::format("Script error: {}", text_);
    case Kind::InvalidResponse:
      return fmt::format("Invalid response: {}", text_);
  }
  return text_;
}

std::expected<void, PythonError> validate_script_path(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  for (const auto& part : p) {
    if (part == "..")
      return std::unexpected(PythonError::script_not_found(fmt::format("Path traversal denied: {}", path)));
  }
  // The last component must be a plain name: a path ending in a separator, "." or a root has none.
  std::string name;
  if (!path.empty() && path.back() != '/') name = p.filename().string();
  const bool plain = !name.empty() && name != "." && name != "..";
  // A name whose only dot is its first character (".py") has no extension.
  const auto dot = name.rfind('.');
  const bool py = plain && dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "py";
  if (!py) return std::unexpected(PythonError::script_not_found(fmt::format("Script must be a .py file: {}", path)));
  return {};
}

std::expected<std::string, PythonError> parse_python_output(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = nlohmann::json::parse(*it, nullptr, false);
    if (!v.is_object()) continue;
    auto type = v.find("type");
    auto text = v.find("text");
    if (type != v.end() && *type == "response" && text != v.end() && text->is_string()) return text->get<std::string>();
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (joined.empty()) return std::unexpected(PythonError::invalid_response("Script produced no output"));
  return joined;
}

namespace {

// Output lines with trailing white space removed. A line that is not UTF-8 ends the reading,
// as a failed read does; the lines before it count.
std::vector<std::string> stdout_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
    if (!base::utf8::is_valid(line)) {
      log()->warn("Python stdout read error: {}", "stream did not contain valid UTF-8");
      break;
    }
    lines.emplace_back(base::utf8::trim_end(line));
  }
  return lines;
}

// The error text as read: whole lines up to the first one that is not UTF-8.
std::string stderr_text(std::string_view bytes) {
  if (base::utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto len = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (!base::utf8::is_valid(bytes.substr(0, len))) break;
    out.append(bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  return out;
}

std::vector<std::string> child_environment(const std::string& agent_id, const std::string& message,
                                           const std::vector<std::string>& passthrough) {
  std::vector<std::string> env{"DUSKWELL_AGENT_ID=" + agent_id, "DUSKWELL_MESSAGE=" + message};
  const auto parent = base::current_environment();
  auto copy = [&](std::string_view name) {
    // A name that is not a plain variable name could smuggle in a second entry.
    if (name.empty() || name.find_first_of("=\0", 0, 2) != std::string_view::npos) return;
    auto value = base::env_lookup(parent, name);
    if (value && base::utf8::is_valid(*value)) env.push_back(fmt::format("{}={}", name, *value));
  };
  for (std::string_view name : {"PATH", "HOME", "PYTHONPATH", "VIRTUAL_ENV"}) copy(name);
  for (const auto& name : passthrough) copy(name);
  return env;
}

std::string exit_code_debug(const base::ChildExit& exit) {
  auto code = exit.code();
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, PythonError>> run_python_agent(
    std::string script_path, std::string agent_id, std::string message, nlohmann::json context, PythonConfig config) {
  using Result = std::expected<std::string, PythonError>;
  if (auto ok = validate_script_path(script_path); !ok) co_return Result(std::unexpected(ok.error()));
  struct stat st {};
  if (::stat(script_path.c_str(), &st) != 0)
    co_return Result(std::unexpected(PythonError::script_not_found(script_path)));
  log()->debug("Running Python agent: {}", script_path);

  nlohmann::json request = nlohmann::json::object();
  request["agent_id"] = agent_id;
  request["context"] = std::move(context);
  request["message"] = message;
  request["type"] = "message";
  std::string line = base::compact_json(request);
  line += '\n';

  // The environment and argument strings go to the system as C strings: a NUL would cut them.
  if (message.find('\0') != std::string::npos || agent_id.find('\0') != std::string::npos ||
      script_path.find('\0') != std::string::npos)
    co_return Result(std::unexpected(PythonError::spawn_failed(base::os_error_text(EINVAL))));

  base::ChildSpec plan;
  plan.program = config.interpreter;
  plan.args = {script_path};
  plan.env = child_environment(agent_id, message, config.env_passthrough);
  if (config.working_dir) plan.cwd = std::filesystem::path(*config.working_dir);
  plan.stdin_mode = base::ChildStdio::Pipe;

  base::ChildRunOptions options;
  const auto secs = std::min<std::uint64_t>(config.timeout_secs, 100ull * 365 * 24 * 3600);
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
  options.input = std::move(line);
  options.out.max_bytes = kMaxStdoutBytes;
  options.err.max_bytes = kMaxStderrBytes;

  auto run = co_await base::async_run_child(std::move(plan), std::move(options));

  if (!run.started) {
    if (run.start_error == std::errc::no_such_file_or_directory)
      co_return Result(std::unexpected(PythonError::python_not_found(fmt::format(
          "Python interpreter '{}' not found. Install Python 3 or set the interpreter path.", config.interpreter))));
    co_return Result(std::unexpected(PythonError::spawn_failed(base::os_error_text(run.start_error))));
  }
  if (run.input_error) co_return Result(std::unexpected(PythonError::io(base::os_error_text(run.input_error))));
  if (run.timed_out) {
    log()->error("Python script timed out after {}s", config.timeout_secs);
    co_return Result(std::unexpected(PythonError::timeout(config.timeout_secs)));
  }
  if (run.cancelled) co_return Result(std::unexpected(PythonError::io(base::os_error_text(ECANCELED))));
  if (run.wait_error || !run.exit) {
    auto ec = run.wait_error ? run.wait_error : std::error_code(ECHILD, std::system_category());
    co_return Result(std::unexpected(PythonError::io(base::os_error_text(ec))));
  }

  const std::string err = stderr_text(run.err.bytes);
  if (!err.empty()) log()->debug("Python stderr: {}", err);
  if (run.out.truncated) log()->warn("Python stdout cut at {} bytes: {}", kMaxStdoutBytes, script_path);
  if (run.exit->code() != 0)
    co_return Result(std::unexpected(PythonError::script_error(
        fmt::format("Script exited with code {}. Stderr: {}", exit_code_debug(*run.exit), base::utf8::trim(err)))));
  co_return parse_python_output(stdout_lines(run.out.bytes));
}

}  // namespace kestovan::runtime::python_runtime
