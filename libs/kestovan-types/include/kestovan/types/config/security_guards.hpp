#pragma once
// The `security` section of config.toml: a second place for the shell guard settings.
// The loader folds it into `exec_policy` (KernelConfig::apply_security_shell_guard_overrides).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::types {

struct SecurityShellGuards {
  std::optional<ShellPathGuardMode> shell_path_guard;
  std::optional<ShellPidGuardMode> shell_pid_guard;
  std::vector<std::string> extra_allowed_path_prefixes;

  friend bool operator==(const SecurityShellGuards&, const SecurityShellGuards&) = default;
  static constexpr std::string_view record_name = "SecurityShellGuards";
  static constexpr auto fields = base::record_fields(
      base::field("shell_path_guard", &SecurityShellGuards::shell_path_guard),
      base::field("shell_pid_guard", &SecurityShellGuards::shell_pid_guard),
      base::field("extra_allowed_path_prefixes", &SecurityShellGuards::extra_allowed_path_prefixes));
};

}  // namespace kestovan::types
