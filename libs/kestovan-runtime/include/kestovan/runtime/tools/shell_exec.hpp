#pragma once
// The shell_exec tool: one command on the host, its exit code and output once it has ended.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::tools {

class ProcessManager;

// What the dispatcher hands a shell_exec call besides its input.
struct ShellExecContext {
  std::optional<std::string> agent_id;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> library_dir;
  std::vector<std::string> allowed_env_names;  // passed through to the child
  std::vector<std::pair<std::string, std::string>> allowed_env_values;  // values of some of those names
  std::optional<types::ExecPolicy> exec_policy;
  std::shared_ptr<ProcessManager> process_manager;
  KernelHandle* kernel = nullptr;
};

inline constexpr std::size_t kShellOutputCap = 100000;

// Runs the command after the guards (job control, paths and pids, busy ports): as words
// without a shell (allowlist mode or no policy) or through sh -c (full mode), in the workspace,
// with the cleared environment and standard input empty. The child leads its own process
// group; on time-out, or when the call is abandoned, the group is killed and reaped before the
// call ends. Its pid is registered for the agent while it runs.
boost::asio::awaitable<ToolOutcome> tool_shell_exec(nlohmann::json input, ShellExecContext context);

}  // namespace kestovan::runtime::tools
