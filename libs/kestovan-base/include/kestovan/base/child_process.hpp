#pragma once
// Child processes started without a shell. Every child gets exactly the environment the
// caller gives, leads a process group of its own (so one signal reaches its grandchildren),
// keeps no descriptor of ours but its three standard streams, and has its program looked up on
// the PATH of that environment, not ours.
//
// Two forms:
//  - `ChildProcess`, a handle for children that outlive a call (managed processes): pipes,
//    an exit notification descriptor, non-blocking and blocking waits, group signals.
//  - `run_child` / `async_run_child`, which run a child to its end while draining both output
//    pipes together under byte caps, with a time limit. On time-out or cancellation (an awaiting
//    coroutine that is abandoned cancels too) the group is killed and the child reaped before
//    the call returns.
//
// A reaped child's pid is never signalled again, and its group only while the group still has
// members, so a recycled pid is never hit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestovan/base/posix.hpp"

namespace kestovan::base {

// Inherit: the child shares the caller's descriptor (an installer printing to the daemon's log).
enum class ChildStdio : std::uint8_t { Null, Pipe, Inherit };

struct ChildSpec {
  std::string program;  // a path, or a name looked up on the PATH of `env`
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries: exactly what the child sees
  std::optional<std::filesystem::path> cwd;
  ChildStdio stdin_mode = ChildStdio::Null;
  ChildStdio stdout_mode = ChildStdio::Pipe;
  ChildStdio stderr_mode = ChildStdio::Pipe;
};

// The current process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// The value of `name` in "NAME=value" entries (the last entry wins, as for a real environment).
std::optional<std::string_view> env_lookup(const std::vector<std::string>& env, std::string_view name);
// Sets `name` in "NAME=value" entries: every earlier entry of the name goes, the new one is last.
void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value);

// A wait status as waitpid reports it.
struct ChildExit {
  int raw = 0;
  std::optional<int> code() const;    // the exit code of a normal exit
  std::optional<int> signal() const;  // the signal that ended the child
};

class ChildProcess {
 public:
  // Starts the child. Errors are the operating system's (ENOENT for a program not found).
  static std::expected<ChildProcess, std::error_code> spawn(const ChildSpec& plan);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child that is still running when its handle goes is killed with its group and reaped.
  ~ChildProcess();

  std::uint32_t pid() const;
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Becomes readable once the child has exited (a pidfd); -1 when the kernel offers none.
  int exit_fd() const;

  // Reaps the child if it has exited; the status once reaped (remembered afterwards).
  std::optional<ChildExit> try_wait();
  // Blocks until the child is reaped.
  std::expected<ChildExit, std::error_code> wait();
  bool reaped() const;

  // Sends `sig` to the child's process group and to the child itself while it is unreaped;
  // after reaping, to the group only while it still has members.
  void signal_tree(int sig);
  // The child is unreaped, or its process group still has members that are not zombies.
  bool tree_alive() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Lets another thread stop a run: the run kills the child's group and returns.
class ChildCancel {
 public:
  ChildCancel();
  ~ChildCancel();
  ChildCancel(const ChildCancel&) = delete;
  ChildCancel& operator=(const ChildCancel&) = delete;
  void cancel() noexcept;
  bool cancelled() const noexcept;
  int fd() const noexcept;  // readable once cancelled

 private:
  int fd_ = -1;
};

struct ChildStreamOptions {
  std::size_t max_bytes = 64u * 1024u * 1024u;  // bytes kept in the result
  // At the cap: stop reading and close the pipe (the child's further writes fail), or go on
  // draining and counting without keeping.
  bool close_at_cap = false;
  // Sees every chunk as it is read, on the thread that runs the child.
  std::function<void(std::string_view)> on_data;
};

struct ChildRunOptions {
  std::optional<std::chrono::milliseconds> timeout;  // none: no limit; zero: already over
  ChildStreamOptions out, err;
  // Called once with the pid as soon as the child runs, on the thread that runs it.
  std::function<void(std::uint32_t)> on_spawn;
  std::shared_ptr<ChildCancel> cancel;
  // Written to the child's standard input (ChildStdio::Pipe) under the same time limit while
  // the output pipes are drained, then the pipe is closed. Without it a piped standard input
  // stays open until the run ends.
  std::optional<std::string> input;
};

struct ChildStream {
  std::string bytes;        // at most the cap
  std::uint64_t total = 0;  // bytes read in all
  bool truncated = false;   // more came than the cap kept
};

struct ChildRunResult {
  bool started = false;
  std::error_code start_error;
  std::error_code wait_error;
  std::error_code input_error;  // writing `input` failed (the child closed its end, ...)
  std::uint32_t pid = 0;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<ChildExit> exit;
  ChildStream out, err;

  bool exited_normally() const { return exit && exit->code().has_value(); }
  bool success() const { return started && !timed_out && !cancelled && exit && exit->code() == 0; }
};

// Runs the child to its end (both pipes closed and the child reaped), the time limit passed or
// the run cancelled. Blocks the calling thread.
ChildRunResult run_child(const ChildSpec& plan, const ChildRunOptions& options = {});

// The same on the blocking pool. A cancellation of the awaiting operation, or the destruction of
// the waiting coroutine, kills the child's group; the operation completes once it is reaped.
boost::asio::awaitable<ChildRunResult> async_run_child(ChildSpec plan, ChildRunOptions options = {});

}  // namespace kestovan::base
