#pragma once
// The script runner the workspace actions hand their runs to: the body of the script_run tool
// behind an interface, so the workspace tools and the scheduler can use it before (and
// without) knowing its implementation. An error text is passed on unchanged; a success text is
// the JSON object describing the run.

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

namespace kestovan::runtime::tools {

class ProcessManager;

// What a direct script_run call receives besides its input.
struct ScriptRunContext {
  std::vector<std::string> allowed_env_names;  // may pass into the child
  // Values for some of those names (a hand's settings and vault secrets), for the child only.
  std::vector<std::pair<std::string, std::string>> allowed_env_values;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> library_dir;
  std::optional<std::string> agent_id;
  std::shared_ptr<ProcessManager> process_manager;  // daemon mode needs one
  std::optional<types::ExecPolicy> exec_policy;
};

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // Runs one script_run input. Implementations copy what they keep before suspending.
  virtual boost::asio::awaitable<ToolOutcome> run(const nlohmann::json& input, const ScriptRunContext& context) = 0;
};

}  // namespace kestovan::runtime::tools
