#include "kestovan/base/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kestovan/base/blocking.hpp"

extern char** environ;

namespace kestovan::base {

namespace {

using Clock = std::chrono::steady_clock;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Writes to a pipe whose reader has gone must fail with EPIPE, not end the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// Looks the program up on the child's PATH, as the child's own exec would.
std::expected<std::string, std::error_code> resolve_program(const ChildSpec& plan) {
  const std::string& program = plan.program;
  if (program.empty()) return std::unexpected(errno_code(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  auto path = env_lookup(plan.env, "PATH");
  std::string_view dirs = path && !path->empty() ? *path : std::string_view("/usr/local/bin:/usr/bin:/bin");
  bool denied = false;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    std::filesystem::path probe = candidate;
    if (candidate.is_relative() && plan.cwd) probe = *plan.cwd / candidate;
    struct stat st{};
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(probe.c_str(), X_OK) == 0) return candidate.string();
      denied = true;
    }
    start = end + 1;
  }
  return std::unexpected(errno_code(denied ? EACCES : ENOENT));
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Whether the group has a member that is not a zombie: orphaned members may stay zombies for
// long when no init process reaps them, and those are done.
bool group_has_live_members(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool live = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(dir);
  return live;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {
bool entry_names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}
}  // namespace

std::optional<std::string_view> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& entry : env) {
    if (entry_names(entry, name)) found = std::string_view(entry).substr(name.size() + 1);
  }
  return found;
}

void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [&](const std::string& entry) { return entry_names(entry, name); });
  env.push_back(std::string(name) + "=" + std::string(value));
}

std::optional<int> ChildExit::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ChildExit::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

struct ChildProcess::State {
  pid_t pid = 0;
  UniqueFd in, out, err, pidfd;
  mutable std::mutex mu;
  bool reaped = false;
  ChildExit status;

  // Under `mu`.
  bool poll_reap() {
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      status.raw = st;
    } else if (r < 0 && errno == ECHILD) {
      // Reaped elsewhere (SIGCHLD ignored): the pid is no longer ours.
      reaped = true;
    }
    return reaped;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!s_) return;
  bool running;
  {
    std::lock_guard lock(s_->mu);
    running = !s_->poll_reap();
  }
  if (running) {
    signal_tree(SIGKILL);
    (void)wait();
  }
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ChildSpec& plan) {
  auto program = resolve_program(plan);
  if (!program) return std::unexpected(program.error());

  auto state = std::make_unique<State>();
  std::optional<Pipe> in, out, err;
  if (plan.stdin_mode == ChildStdio::Pipe) {
    ignore_sigpipe_once();
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
  }
  if (plan.stdout_mode == ChildStdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  }
  if (plan.stderr_mode == ChildStdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in) {
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  } else if (plan.stdin_mode == ChildStdio::Null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  } else if (plan.stdout_mode == ChildStdio::Null) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err) {
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  } else if (plan.stderr_mode == ChildStdio::Null) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors some library opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal handling, nothing blocked, and a process group of its own.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(plan.program.c_str()));
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errno_code(rc));

  state->pid = pid;
  state->pidfd.reset(open_pidfd(pid));
  if (in) state->in = std::move(in->write);
  if (out) state->out = std::move(out->read);
  if (err) state->err = std::move(err->read);
  return ChildProcess(std::move(state));
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(s_->pid); }
UniqueFd ChildProcess::take_stdin() { return std::move(s_->in); }
UniqueFd ChildProcess::take_stdout() { return std::move(s_->out); }
UniqueFd ChildProcess::take_stderr() { return std::move(s_->err); }
int ChildProcess::exit_fd() const { return s_->pidfd.get(); }

std::optional<ChildExit> ChildProcess::try_wait() {
  std::lock_guard lock(s_->mu);
  if (!s_->poll_reap()) return std::nullopt;
  return s_->status;
}

std::expected<ChildExit, std::error_code> ChildProcess::wait() {
  for (;;) {
    if (auto st = try_wait()) return *st;
    if (s_->pidfd) {
      pollfd p{s_->pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
    } else {
      ::usleep(2000);
    }
  }
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(s_->mu);
  return s_->reaped;
}

void ChildProcess::signal_tree(int sig) {
  std::lock_guard lock(s_->mu);
  s_->poll_reap();
  if (!s_->reaped) {
    // The unreaped child holds its pid, so neither it nor its group id can be recycled.
    ::kill(-s_->pid, sig);
    ::kill(s_->pid, sig);
  } else if (::kill(-s_->pid, 0) == 0) {
    ::kill(-s_->pid, sig);
  }
}

bool ChildProcess::tree_alive() const {
  std::lock_guard lock(s_->mu);
  return !s_->reaped || group_has_live_members(s_->pid);
}

ChildCancel::ChildCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
ChildCancel::~ChildCancel() {
  if (fd_ >= 0) ::close(fd_);
}
void ChildCancel::cancel() noexcept {
  std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}
bool ChildCancel::cancelled() const noexcept {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}
int ChildCancel::fd() const noexcept { return fd_; }

namespace {

// Keeps what fits under the cap and counts the rest; with close_at_cap the stream ends there.
bool take_chunk(const ChildStreamOptions& o, ChildStream& s, std::string_view data) {
  if (o.on_data) o.on_data(data);
  s.total += data.size();
  if (s.bytes.size() < o.max_bytes) s.bytes.append(data.substr(0, o.max_bytes - s.bytes.size()));
  if (s.total > o.max_bytes) s.truncated = true;
  return !(o.close_at_cap && s.truncated);
}

}  // namespace

ChildRunResult run_child(const ChildSpec& plan, const ChildRunOptions& options) {
  ChildRunResult res;
  auto spawned = ChildProcess::spawn(plan);
  if (!spawned) {
    res.start_error = spawned.error();
    return res;
  }
  ChildProcess& child = *spawned;
  res.started = true;
  res.pid = child.pid();
  if (options.on_spawn) options.on_spawn(res.pid);
  UniqueFd out = child.take_stdout(), err = child.take_stderr();
  // The input goes in through a non-blocking pipe so that a child that never reads it
  // cannot hold the run past its time limit.
  UniqueFd in;
  std::string_view pending;
  if (options.input && plan.stdin_mode == ChildStdio::Pipe) {
    in = child.take_stdin();
    pending = *options.input;
    if (in && ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) < 0) {
      res.input_error = errno_code(errno);
      in.reset();
    }
    if (in && pending.empty()) in.reset();
  }

  const auto start = Clock::now();
  const auto deadline = options.timeout ? start + *options.timeout : Clock::time_point::max();
  // After a kill the pipes get a short while to report their end: a process that left the
  // group and holds them must not hold the call.
  Clock::time_point drain_until = Clock::time_point::max();
  bool killing = false;
  auto kill_now = [&] {
    killing = true;
    child.signal_tree(SIGKILL);
    auto st = child.wait();
    if (!st) res.wait_error = st.error();
    drain_until = Clock::now() + std::chrono::seconds(1);
  };
  std::string buf(64 * 1024, '\0');

  for (;;) {
    const bool reaped = child.reaped();
    if (!out && !err && reaped) break;
    if (killing) in.reset();
    const auto now = Clock::now();
    if (!killing) {
      if (options.cancel && options.cancel->cancelled()) {
        res.cancelled = true;
        kill_now();
        continue;
      }
      if (now >= deadline) {
        res.timed_out = true;
        kill_now();
        continue;
      }
    } else if (now >= drain_until) {
      break;
    }

    pollfd fds[5];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, exit_i = -1, in_i = -1;
    if (in) {
      fds[n] = {in.get(), POLLOUT, 0};
      in_i = static_cast<int>(n++);
    }
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      out_i = static_cast<int>(n++);
    }
    if (err) {
      fds[n] = {err.get(), POLLIN, 0};
      err_i = static_cast<int>(n++);
    }
    if (!reaped && child.exit_fd() >= 0) {
      fds[n] = {child.exit_fd(), POLLIN, 0};
      exit_i = static_cast<int>(n++);
    }
    if (!killing && options.cancel) fds[n++] = {options.cancel->fd(), POLLIN, 0};

    const auto until = killing ? drain_until : deadline;
    long long wait_ms = -1;
    if (until != Clock::time_point::max())
      wait_ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    // Without an exit descriptor the child is looked at every few milliseconds.
    if (!reaped && child.exit_fd() < 0) wait_ms = wait_ms < 0 ? 5 : std::min<long long>(wait_ms, 5);
    if (wait_ms > 60'000) wait_ms = 60'000;
    int pr = ::poll(fds, n, static_cast<int>(wait_ms));
    if (pr < 0) {
      if (errno == EINTR) continue;
      res.wait_error = errno_code(errno);
      kill_now();
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, const ChildStreamOptions& o, ChildStream& s) {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0 || !take_chunk(o, s, std::string_view(buf.data(), static_cast<std::size_t>(got)))) fd.reset();
    };
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t put = ::write(in.get(), pending.data(), pending.size());
      if (put < 0 && errno != EINTR && errno != EAGAIN) {
        res.input_error = errno_code(errno);
        in.reset();
      } else if (put > 0) {
        pending.remove_prefix(static_cast<std::size_t>(put));
        if (pending.empty()) in.reset();
      }
    }
    drain(out_i, out, options.out, res.out);
    drain(err_i, err, options.err, res.err);
    if (exit_i < 0 || (fds[exit_i].revents & POLLIN) != 0) child.try_wait();
  }
  if (!child.reaped()) {
    auto st = child.wait();
    if (!st && !res.wait_error) res.wait_error = st.error();
  }
  res.exit = child.try_wait();
  return res;
}

namespace {

struct AsyncRun {
  ChildSpec plan;
  ChildRunOptions options;
};

// Delivers the result on the awaiting coroutine's executor exactly once; a task that the pool
// drops unrun resumes the waiter with a cancelled start instead of leaving it hanging. The
// waiter's executor counts as outstanding work until the result is posted, so its io_context
// cannot go away while the pool thread is still inside the post.
template <class Handler>
struct RunCompletion {
  using WorkExecutor =
      std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                                boost::asio::execution::outstanding_work.tracked))>;

  Handler handler;
  WorkExecutor work;
  bool done = false;
  explicit RunCompletion(Handler h)
      : handler(std::move(h)),
        work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                 boost::asio::execution::outstanding_work.tracked)) {}
  void complete(ChildRunResult r) {
    done = true;
    WorkExecutor ex = std::move(work);  // released when this returns, after the post
    boost::asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
  }
  ~RunCompletion() {
    if (done) return;
    ChildRunResult r;
    r.start_error = std::make_error_code(std::errc::operation_canceled);
    try {
      complete(std::move(r));
    } catch (...) {
    }
  }
};

struct RunInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<AsyncRun> job) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([cancel = job->options.cancel](boost::asio::cancellation_type) { cancel->cancel(); });
    auto done = std::make_shared<RunCompletion<Handler>>(std::move(handler));
    blocking_jobs().post([done, job] { done->complete(run_child(job->plan, job->options)); });
  }
};

// Torn down with the coroutine frame: a run whose waiter is gone is stopped.
struct CancelOnDrop {
  std::shared_ptr<ChildCancel> cancel;
  bool armed = true;
  ~CancelOnDrop() {
    if (armed) cancel->cancel();
  }
};

}  // namespace

boost::asio::awaitable<ChildRunResult> async_run_child(ChildSpec plan, ChildRunOptions options) {
  if (!options.cancel) options.cancel = std::make_shared<ChildCancel>();
  CancelOnDrop guard{options.cancel};
  auto job = std::make_shared<AsyncRun>(AsyncRun{std::move(plan), std::move(options)});
  auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(ChildRunResult)>(
      RunInitiation{}, boost::asio::use_awaitable, job);
  guard.armed = false;
  co_return result;
}

}  // namespace kestovan::base
