#pragma once
// What the command tools share: the cleared environment of their children, the exec policy's
// command checks, the shell metacharacter screen, and the process-tree kill.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/child_process.hpp"
#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::runtime::tools {

// The child environment: PATH (always, with /opt/homebrew/bin and /usr/local/bin ahead unless
// one is already on it), then HOME, TMPDIR, TMP, TEMP, LANG, LC_ALL, TERM and each of
// `extra_names`, copied from this process's environment when set and valid UTF-8. An extra
// name with a value in `given` (a hand's settings, its secrets from the vault) takes that value
// instead: it reaches the child only, never this process's environment.
using ChildEnvValues = std::vector<std::pair<std::string, std::string>>;
std::vector<std::string> sandbox_environment(const std::vector<std::string>& extra_names,
                                             const ChildEnvValues& given = {});
void sandbox_command(base::ChildSpec& plan, const std::vector<std::string>& extra_names,
                     const ChildEnvValues& given = {});

// The label of the first shell metacharacter class the text holds, or none.
std::optional<std::string> contains_shell_metacharacters(std::string_view command);

// The exec policy applied to a command line: none when it may run, else the refusal. In
// allowlist mode the program must be listed and the forms that start other programs or write
// files (env/xargs with an unlisted program, find -exec, awk system(), sed -i, tee to a file)
// are refused.
std::optional<std::string> validate_command_allowlist(std::string_view command, const types::ExecPolicy& policy);

// The same for a program and its arguments run without a shell (process_start).
std::optional<std::string> validate_argv_allowlist(const std::vector<std::string>& argv,
                                                   const types::ExecPolicy& policy);

// Ends a process tree: SIGTERM to the child's group, up to `grace` (at most 60 s) for it to go,
// then SIGKILL to what is left. True once the child's exit has been collected.
boost::asio::awaitable<bool> kill_tree_unix(base::ChildProcess& child, std::chrono::milliseconds grace);

}  // namespace kestovan::runtime::tools
