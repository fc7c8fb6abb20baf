#pragma once
// Process-wide counts of the shell guards stepping in, for the status report and /api/metrics.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestovan::runtime::tools {

enum class ShellGuardCounter { PathEnforceDenied, PathWarn, PidEnforceDenied };

void count_shell_guard(ShellGuardCounter counter);

// {"shell_path_guard_enforce_denies_total": n, "shell_path_guard_warn_events_total": n,
//  "shell_pid_guard_enforce_denies_total": n}
nlohmann::json shell_guard_metrics_snapshot();

// The three counters in Prometheus text form, followed by an empty line.
std::string render_prometheus_counters();

}  // namespace kestovan::runtime::tools
