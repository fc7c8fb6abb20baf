#include "kestovan/runtime/tools/shell_guard_metrics.hpp"

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace kestovan::runtime::tools {

namespace {

std::atomic<std::uint64_t> path_enforce_denied{0};
std::atomic<std::uint64_t> path_warn{0};
std::atomic<std::uint64_t> pid_enforce_denied{0};

std::atomic<std::uint64_t>& counter_of(ShellGuardCounter c) {
  switch (c) {
    case ShellGuardCounter::PathEnforceDenied:
      return path_enforce_denied;
    case ShellGuardCounter::PathWarn:
      return path_warn;
    case ShellGuardCounter::PidEnforceDenied:
      break;
  }
  return pid_enforce_denied;
}

}  // namespace

void count_shell_guard(ShellGuardCounter counter) { counter_of(counter).fetch_add(1, std::memory_order_relaxed); }

nlohmann::json shell_guard_metrics_snapshot() {
  return {{"shell_path_guard_enforce_denies_total", path_enforce_denied.load(std::memory_order_relaxed)},
          {"shell_path_guard_warn_events_total", path_warn.load(std::memory_order_relaxed)},
          {"shell_pid_guard_enforce_denies_total", pid_enforce_denied.load(std::memory_order_relaxed)}};
}

std::string render_prometheus_counters() {
  auto v = [](const std::atomic<std::uint64_t>& a) { return std::to_string(a.load(std::memory_order_relaxed)); };
  return "# HELP duskwell_shell_path_guard_enforce_denies_total shell_exec path guard enforce-mode denials.\n"
         "# TYPE duskwell_shell_path_guard_enforce_denies_total counter\n"
         "duskwell_shell_path_guard_enforce_denies_total " +
         v(path_enforce_denied) +
         "\n"
         "# HELP duskwell_shell_path_guard_warn_events_total shell_exec path guard warn-mode violations (still "
         "executed).\n"
         "# TYPE duskwell_shell_path_guard_warn_events_total counter\n"
         "duskwell_shell_path_guard_warn_events_total " +
         v(path_warn) +
         "\n"
         "# HELP duskwell_shell_pid_guard_enforce_denies_total shell_exec PID guard enforce-mode denials.\n"
         "# TYPE duskwell_shell_pid_guard_enforce_denies_total counter\n"
         "duskwell_shell_pid_guard_enforce_denies_total " +
         v(pid_enforce_denied) + "\n\n";
}

}  // namespace kestovan::runtime::tools
