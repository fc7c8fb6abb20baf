#include "drivers/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestovan/base/utf8.hpp"

extern char** environ;

namespace kestovan::runtime::drivers::detail {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string decode_trimmed(const std::string& bytes) { return std::string(base::utf8::trim(base::utf8::sanitize(bytes))); }

ChildResult run_child(const ChildCommand& command, const std::function<void(std::string_view)>& on_line,
                      std::size_t max_capture) {
  ChildResult res;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.start_error = std::strerror(errno);
    return res;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.start_error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return res;
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]}, err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and its own process group, so a kill on
  // time-out reaches the grandchildren too.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.start_error = std::strerror(rc);
    return res;
  }
  res.started = true;
  res.pid = pid;
  out_w.reset();
  err_w.reset();

  using Clock = std::chrono::steady_clock;
  const bool limited = command.timeout.count() > 0;
  const auto deadline = Clock::now() + command.timeout;
  std::string line_buf;
  std::size_t line_scan = 0;
  char buf[8192];

  auto deliver_lines = [&](bool final) {
    std::size_t start = 0;
    for (;;) {
      auto nl = line_buf.find('\n', std::max(start, line_scan));
      if (nl == std::string::npos) break;
      std::string_view line(line_buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      start = nl + 1;
      line_scan = start;
    }
    line_buf.erase(0, start);
    line_scan = line_buf.size();
    if (final && !line_buf.empty()) {
      std::string_view line(line_buf);
      if (line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      line_buf.clear();
    }
  };

  while (out_r.fd >= 0 || err_r.fd >= 0) {
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    pollfd fds[2];
    int n = 0;
    int out_idx = -1, err_idx = -1;
    if (out_r.fd >= 0) {
      fds[n] = {out_r.fd, POLLIN, 0};
      out_idx = n++;
    }
    if (err_r.fd >= 0) {
      fds[n] = {err_r.fd, POLLIN, 0};
      err_idx = n++;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Fd& fd, bool is_out) {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) {
        fd.reset();
        return;
      }
      std::string_view data(buf, static_cast<std::size_t>(got));
      if (is_out && on_line) {
        line_buf.append(data);
        deliver_lines(false);
      } else {
        std::string& sink = is_out ? res.out : res.err;
        if (sink.size() < max_capture) sink.append(data.substr(0, max_capture - sink.size()));
      }
    };
    drain(out_idx, out_r, true);
    drain(err_idx, err_r, false);
  }

  // Past the time limit the whole process group is killed and reaped; partial output is dropped.
  auto kill_timed_out = [&] {
    res.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.out.clear();
    res.err.clear();
  };
  if (res.timed_out) {
    kill_timed_out();
    return res;
  }
  if (on_line) deliver_lines(true);

  int status = 0;
  for (;;) {
    pid_t w;
    if (limited) {
      w = ::waitpid(pid, &status, WNOHANG);
      if (w == 0) {
        if (Clock::now() >= deadline) {
          kill_timed_out();
          return res;
        }
        ::usleep(2000);
        continue;
      }
    } else {
      w = ::waitpid(pid, &status, 0);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      res.wait_error = std::strerror(errno);
      return res;
    }
    break;
  }
  if (WIFEXITED(status)) {
    res.exited = true;
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signaled = true;
  }
  return res;
}

}  // namespace kestovan::runtime::drivers::detail
