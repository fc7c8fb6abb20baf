#include "kestovan/runtime/tools/subprocess_governor.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"
#include "tools/decimal.hpp"
#include "tools/path_rules.hpp"

namespace kestovan::runtime::tools {

namespace {

std::atomic<std::uint64_t> timeouts{0};
std::atomic<std::uint64_t> truncations{0};
std::atomic<std::uint64_t> kills_after_timeout{0};

std::optional<std::uint64_t> positive_env(const char* name) {
  auto v = detail::utf8_env(name);
  return v ? detail::parse_positive_decimal<std::uint64_t>(*v) : std::nullopt;
}

}  // namespace

std::string SubprocessGovernorError::to_string() const {
  switch (kind) {
    case Kind::Spawn:
      return "spawn failed: " + detail;
    case Kind::Io:
      return "io: " + detail;
    case Kind::StdoutJoin:
      return "stdout reader join failed";
    case Kind::StderrJoin:
      break;
  }
  return "stderr reader join failed";
}

SubprocessLimits limits_from_env_or_default() {
  SubprocessLimits limits;
  // Seconds beyond this would overflow the clock; they mean "no limit" in practice.
  constexpr std::uint64_t kMaxSecs = 100'000'000;
  if (auto s = positive_env("KESTOVAN_SUBPROCESS_WALL_SECS"))
    limits.wall_clock = std::chrono::seconds(std::min(*s, kMaxSecs));
  if (auto s = positive_env("PLIX_BUNDLE_EXPORT_TIMEOUT_SECS"))
    limits.wall_clock = std::chrono::seconds(std::min(*s, kMaxSecs));
  if (auto b = positive_env("KESTOVAN_SUBPROCESS_MAX_STDOUT_BYTES")) limits.max_stdout_bytes = *b;
  if (auto b = positive_env("KESTOVAN_SUBPROCESS_MAX_STDERR_BYTES")) limits.max_stderr_bytes = *b;
  return limits;
}

std::expected<BoundedOutput, SubprocessGovernorError> run_command_bounded(base::ChildSpec plan,
                                                                          const SubprocessLimits& limits) {
  plan.stdin_mode = base::ChildStdio::Null;
  plan.stdout_mode = plan.stderr_mode = base::ChildStdio::Pipe;
  base::ChildRunOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.wall_clock);
  options.out.max_bytes = static_cast<std::size_t>(limits.max_stdout_bytes);
  options.err.max_bytes = static_cast<std::size_t>(limits.max_stderr_bytes);
  options.out.close_at_cap = options.err.close_at_cap = true;
  auto r = base::run_child(plan, options);
  if (!r.started)
    return std::unexpected(
        SubprocessGovernorError{SubprocessGovernorError::Kind::Spawn, base::os_error_text(r.start_error)});
  if (r.timed_out) {
    timeouts.fetch_add(1, std::memory_order_relaxed);
    log()->warn("subprocess wall-clock exceeded; killing child");
    kills_after_timeout.fetch_add(1, std::memory_order_relaxed);
  }
  if (r.wait_error || !r.exit)
    return std::unexpected(
        SubprocessGovernorError{SubprocessGovernorError::Kind::Io, base::os_error_text(r.wait_error)});
  if (r.out.truncated || r.err.truncated) truncations.fetch_add(1, std::memory_order_relaxed);
  return BoundedOutput{std::move(r.out.bytes), std::move(r.err.bytes), *r.exit,
                       r.out.truncated,        r.err.truncated,        r.timed_out};
}

nlohmann::json subprocess_governor_metrics_snapshot() {
  return {{"subprocess_kills_after_timeout_total", kills_after_timeout.load(std::memory_order_relaxed)},
          {"subprocess_output_truncations_total", truncations.load(std::memory_order_relaxed)},
          {"subprocess_timeouts_total", timeouts.load(std::memory_order_relaxed)}};
}

}  // namespace kestovan::runtime::tools
