#include "tts/engine_child.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestovan::runtime::tts {

namespace fs = std::filesystem;

namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

void put_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  env.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace

std::vector<std::string> engine_environment(const fs::path& tmp_dir, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  put_env(env, "PATH", path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (const char* name : {"HOME", "LANG", "LC_ALL", "LC_CTYPE"})
    if (const char* v = std::getenv(name)) put_env(env, name, v);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) put_env(env, name, tmp_dir.string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::expected<PrivateTempDir, std::error_code> PrivateTempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(last_errno());
  return PrivateTempDir(fs::path(templ));
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string exit_display(const base::ChildExit& exit) {
  if (auto code = exit.code()) return "exit status: " + std::to_string(*code);
  if (auto sig = exit.signal()) return "signal: " + std::to_string(*sig);
  return "unknown exit status";
}

EngineRun run_engine(base::ChildSpec plan, std::string_view input, std::chrono::milliseconds timeout,
                     std::size_t err_cap) {
  plan.stdin_mode = base::ChildStdio::Pipe;
  plan.stdout_mode = base::ChildStdio::Null;
  plan.stderr_mode = base::ChildStdio::Pipe;
  base::ChildRunOptions options;
  options.timeout = timeout;
  options.input = std::string(input);
  options.err.max_bytes = err_cap;
  base::ChildRunResult r = base::run_child(plan, options);
  EngineRun run;
  run.started = r.started;
  run.start_error = r.start_error;
  run.stdin_error = r.input_error;
  run.timed_out = r.timed_out;
  run.exit = r.exit;
  run.err = std::move(r.err.bytes);
  return run;
}

}  // namespace kestovan::runtime::tts
