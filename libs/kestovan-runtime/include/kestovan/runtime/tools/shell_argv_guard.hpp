#pragma once
// Screens a shell_exec command before any child is built: the path guard (paths the command
// names must lie under an allowed root, and never on the data home's secrets and stores) and the
// PID guard (kill only the agent's own managed processes; pkill and killall never).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::tools {

class ProcessManager;

struct ShellExecPreflight {
  std::string_view command;
  bool argv_form = true;  // runs without a shell
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> library_dir;
  std::vector<std::string> extra_prefixes;
  types::ShellPathGuardMode path_guard = types::ShellPathGuardMode::Enforce;
  types::ShellPidGuardMode pid_guard = types::ShellPidGuardMode::Enforce;
  std::optional<std::string> agent_id;
  const ProcessManager* process_manager = nullptr;
  KernelHandle* kernel = nullptr;
};

// None when the command may run, else the refusal. Refusals and warnings are counted and
// reported to the kernel's audit trail.
std::optional<std::string> preflight_shell_exec(const ShellExecPreflight& in);

// A path lying under one of the fixed system prefixes (/usr/, /bin/, /etc/, /tmp/ ...).
bool system_prefix_ok(std::string_view path);

// The word's last path part in ASCII lower case ("/bin/KILL" gives "kill").
std::string argv0_basename(std::string_view word);

// The pids a kill command names (the program word first), in order; none for kill -l and the like.
std::vector<std::uint32_t> parse_kill_pids_from_kill_argv(const std::vector<std::string>& words);

}  // namespace kestovan::runtime::tools
