#pragma once
// Looking at real child processes from tests: whether a pid still runs, and waiting for it to go.

#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace kestovan::test {

// A child whose standard output comes to the test through a pipe (`out`, the read end).
struct PipedChild {
  pid_t pid = 0;  // 0 when it did not start
  int out = -1;
};

// This process's environment for a child, without GoogleTest's shard variables. ctest runs a
// test executable's cases in shards; a child started to run one case of the same executable
// (`--gtest_filter=...`) would otherwise take the parent's shard of its own single case and,
// in every shard but one, run nothing.
inline std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GTEST_TOTAL_SHARDS=") || entry.starts_with("GTEST_SHARD_INDEX=") ||
        entry.starts_with("GTEST_SHARD_STATUS_FILE="))
      continue;
    env.emplace_back(entry);
  }
  return env;
}

// Starts `program` with `args` and child_environment(), its standard output on a pipe.
inline PipedChild spawn_with_stdout_pipe(const char* program, std::initializer_list<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> words{program};
  words.insert(words.end(), args);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (started != 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// Reads the child's output until `marker` has come, or the pipe ends; all that was read.
inline std::string read_until(const PipedChild& child, std::string_view marker) {
  std::string out;
  char buf[256];
  while (out.find(marker) == std::string::npos) {
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Kills the child, closes its pipe and reaps it; its wait status.
inline int kill_and_reap(const PipedChild& child) {
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  return status;
}

// True while the process exists and is not a zombie (orphans may stay zombies when nothing
// reaps them, and those are done).
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits until the process ends (it may be no child of ours): its pidfd turns readable then.
// True when it has ended within `limit`.
inline bool wait_process_end(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // no such process any more
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0;
}

inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return wait_process_end(pid, limit) || !process_running(pid);
}

// Reads a pid a test child wrote to `file`, waiting for the file to appear (polled: nothing
// tells another process's write to a file).
inline pid_t read_pid_file(const std::string& file, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The major version of the `node` on PATH, 0 when there is none. The pinned end-to-end clients
// that need Node.js 20 (Playwright, the MCP SDK's HTTP server) skip on an older one, such as
// the Node.js 18 that Debian 12 ships.
inline int node_major_version() {
  static const int major = [] {
    std::string out;
    if (FILE* p = ::popen("node --version 2>/dev/null", "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    if (out.size() < 2 || out[0] != 'v') return 0;
    return std::atoi(out.c_str() + 1);
  }();
  return major;
}

}  // namespace kestovan::test
