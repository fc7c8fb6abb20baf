// A child process for the command-line drivers: started without a shell, with an explicit
// environment, standard input closed, both output pipes drained together (so a child that
// writes a lot to standard error cannot stall), and an optional time limit after which it is
// killed and reaped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::runtime::drivers::detail {

struct ChildCommand {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries; exactly what the child sees
  std::chrono::milliseconds timeout{0};  // 0: no limit
};

struct ChildResult {
  bool started = false;
  std::string start_error;  // the operating system's text when it could not start
  long pid = 0;
  bool timed_out = false;
  bool exited = false;  // ended normally (exit_code valid)
  int exit_code = 0;
  bool signaled = false;
  std::string out;  // standard output, unless a line handler took it
  std::string err;  // standard error (capped)
  std::string wait_error;

  bool success() const { return started && !timed_out && exited && exit_code == 0; }
  // The exit code, or 1 when the child was ended by a signal.
  int code() const { return exited ? exit_code : 1; }
};

// Runs the child to its end. With `on_line`, standard output is handed over line by line
// (the "\n" and a "\r" before it removed; a last line without "\n" is handed over too) and
// not collected. Output beyond `max_capture` bytes per stream is dropped.
ChildResult run_child(const ChildCommand& command, const std::function<void(std::string_view)>& on_line = {},
                      std::size_t max_capture = 64u * 1024u * 1024u);

// A child's output as text: decoded with replacement, trimmed.
std::string decode_trimmed(const std::string& bytes);

// The current process environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace kestovan::runtime::drivers::detail
