#pragma once
// One run of a speech engine: the text written to its standard input while its error output
// is drained, under a time limit, in a private temporary folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestovan/base/child_process.hpp"

namespace kestovan::runtime::tts {

struct EngineRun {
  bool started = false;
  std::error_code start_error;
  std::error_code stdin_error;
  bool timed_out = false;
  std::optional<base::ChildExit> exit;
  std::string err;  // the first `err_cap` bytes of standard error
};

// Runs `plan` (its stdin and stderr become pipes, stdout goes nowhere) with `input` on its
// standard input. On time-out the child's group is killed and reaped before returning.
EngineRun run_engine(base::ChildSpec plan, std::string_view input, std::chrono::milliseconds timeout,
                     std::size_t err_cap);

// The child environment: PATH, HOME and the locale variables copied from ours, the temporary
// directory variables pointing into `tmp_dir`, and `extra` entries ("NAME=value").
std::vector<std::string> engine_environment(const std::filesystem::path& tmp_dir,
                                            const std::vector<std::string>& extra);

// A folder of our own (mode 0700) under the system's temporary directory, removed with its
// contents when the value goes.
class PrivateTempDir {
 public:
  static std::expected<PrivateTempDir, std::error_code> create(std::string_view prefix);
  PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// "exit status: 3" or "signal: 9".
std::string exit_display(const base::ChildExit& exit);

}  // namespace kestovan::runtime::tts
