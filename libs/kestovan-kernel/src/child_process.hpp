#pragma once
// Starting helper programs (hostname, sh, node, npm) from the kernel and collecting what
// they print. Programs are looked up on the search path and started without a shell.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestovan::kernel::detail {

struct ChildOutcome {
  bool exited = false;  // ended by exit(); false when ended by a signal
  int exit_code = 0;    // the exit status when `exited`
  int signal = 0;       // the signal that ended it otherwise
  std::string out;      // captured standard output (when captured)
  std::string err;      // captured standard error (when captured)

  bool success() const { return exited && exit_code == 0; }
};

struct ChildOptions {
  bool capture = true;          // false: inherit the kernel's stdio
  bool discard_output = false;  // with capture false: send output to /dev/null
  std::optional<std::filesystem::path> cwd;
  // Added to (or replacing in) the kernel's environment for the child only.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// Runs `argv` to its end. The error is the system's text when the program cannot be
// started (not found, not executable).
std::optional<ChildOutcome> run_child(const std::vector<std::string>& argv, const ChildOptions& options,
                                      std::string* start_error = nullptr);

}  // namespace kestovan::kernel::detail
