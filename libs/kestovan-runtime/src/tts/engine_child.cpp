#include "tts/engine_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestovan::runtime::tts {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
  EngineRun run;
  plan.stdin_mode = base::ChildStdio::Pipe;
  plan.stdout_mode = base::ChildStdio::Null;
  plan.stderr_mode = base::ChildStdio::Pipe;
  auto spawned = base::ChildProcess::spawn(plan);
  if (!spawned) {
    run.start_error = spawned.error();
    return run;
  }
  run.started = true;
  base::ChildProcess& child = *spawned;
  base::UniqueFd in = child.take_stdin(), err = child.take_stderr();
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  if (input.empty()) in.reset();
  const auto deadline = Clock::now() + timeout;
  char buf[4096];

  while (!(child.reaped() && !err)) {
    const auto now = Clock::now();
    if (now >= deadline) {
      run.timed_out = true;
      child.signal_tree(SIGKILL);
      (void)child.wait();
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int in_i = -1, err_i = -1, exit_i = -1;
    if (in) fds[in_i = static_cast<int>(n++)] = {in.get(), POLLOUT, 0};
    if (err) fds[err_i = static_cast<int>(n++)] = {err.get(), POLLIN, 0};
    if (!child.reaped() && child.exit_fd() >= 0) fds[exit_i = static_cast<int>(n++)] = {child.exit_fd(), POLLIN, 0};
    long long wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (!child.reaped() && child.exit_fd() < 0) wait_ms = std::min<long long>(wait_ms, 5);
    wait_ms = std::clamp<long long>(wait_ms, 0, 60'000);
    if (::poll(fds, n, static_cast<int>(wait_ms)) < 0) {
      if (errno == EINTR) continue;
      child.signal_tree(SIGKILL);
      (void)child.wait();
      break;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t w = ::write(in.get(), input.data(), input.size());
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        run.stdin_error = last_errno();
        in.reset();
      } else if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
        if (input.empty()) in.reset();  // end of input for the engine
      }
    }
    if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(err.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        err.reset();
      } else if (run.err.size() < err_cap) {
        run.err.append(buf, std::min(static_cast<std::size_t>(got), err_cap - run.err.size()));
      }
    }
    if (exit_i < 0 || (fds[exit_i].revents & POLLIN) != 0) child.try_wait();
    // The engine has gone but something of its group keeps stderr open: stop waiting on it.
    if (child.reaped() && err && !child.tree_alive()) err.reset();
  }
  if (!child.reaped()) (void)child.wait();
  run.exit = child.try_wait();
  return run;
}

}  // namespace kestovan::runtime::tts
