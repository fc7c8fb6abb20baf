#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::types {

const std::vector<std::string>& default_safe_bins() {
  static const std::vector<std::string> bins = {
      "sleep", "true",    "false",  "cat",      "sort",     "uniq",   "cut",    "tr",    "head",   "tail",  "wc",
      "date",  "echo",    "printf", "basename", "dirname",  "pwd",    "env",    "ls",    "find",   "grep",  "rg",
      "which", "whereis", "type",   "stat",     "file",     "diff",   "cmp",    "od",    "xxd",    "ps",    "df",
      "du",    "uname",   "arch",   "hostname", "id",       "whoami", "lsof",   "lscpu", "uptime", "lsblk", "awk",
      "sed",   "jq",      "xargs",  "realpath", "readlink", "tee",    "mktemp",
  };
  return bins;
}

std::string_view debug_name(ExecSecurityMode m) {
  switch (m) {
    case ExecSecurityMode::Deny:
      return "Deny";
    case ExecSecurityMode::Allowlist:
      return "Allowlist";
    case ExecSecurityMode::Full:
      return "Full";
  }
  return "?";
}

std::string_view debug_name(ShellPathGuardMode m) {
  switch (m) {
    case ShellPathGuardMode::Off:
      return "Off";
    case ShellPathGuardMode::Warn:
      return "Warn";
    case ShellPathGuardMode::Enforce:
      return "Enforce";
  }
  return "?";
}

std::string_view debug_name(ShellPidGuardMode m) {
  switch (m) {
    case ShellPidGuardMode::Off:
      return "Off";
    case ShellPidGuardMode::Enforce:
      return "Enforce";
  }
  return "?";
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ExecPolicy);
