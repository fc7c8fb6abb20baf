#pragma once
// Runs one child to completion under a wall-clock limit and byte caps on both output streams,
// counting time-outs, truncations and kills process-wide. A blocking call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "kestovan/base/child_process.hpp"

namespace kestovan::runtime::tools {

struct SubprocessLimits {
  std::uint64_t max_stdout_bytes = 8 * 1024 * 1024;
  std::uint64_t max_stderr_bytes = 2 * 1024 * 1024;
  std::chrono::nanoseconds wall_clock = std::chrono::seconds(120);
};

struct BoundedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  base::ChildExit status;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;
};

struct SubprocessGovernorError {
  enum class Kind { Spawn, Io, StdoutJoin, StderrJoin };
  Kind kind = Kind::Spawn;
  std::string detail;  // the operating system's text for Spawn and Io
  // "spawn failed: {}", "io: {}", "stdout reader join failed", "stderr reader join failed"
  std::string to_string() const;
};

// The defaults, overridden by KESTOVAN_SUBPROCESS_WALL_SECS, PLIX_BUNDLE_EXPORT_TIMEOUT_SECS (wins
// over the first), KESTOVAN_SUBPROCESS_MAX_STDOUT_BYTES and KESTOVAN_SUBPROCESS_MAX_STDERR_BYTES
// when they hold a positive decimal number. Read at every call.
SubprocessLimits limits_from_env_or_default();

// Runs `plan` (its standard streams are set here: input empty, outputs piped). A stream past its
// cap is closed (the child's further writes to it fail). Past the wall clock the child's process
// group is killed and the child reaped; the run still completes, with `timed_out` set.
std::expected<BoundedOutput, SubprocessGovernorError> run_command_bounded(base::ChildSpec plan,
                                                                          const SubprocessLimits& limits);

// {"subprocess_kills_after_timeout_total": n, "subprocess_output_truncations_total": n,
//  "subprocess_timeouts_total": n}
nlohmann::json subprocess_governor_metrics_snapshot();

}  // namespace kestovan::runtime::tools
