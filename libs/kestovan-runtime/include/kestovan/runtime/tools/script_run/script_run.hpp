#pragma once
// The script_run tool: runs a workspace script once, bounded in time with its output captured,
// or as a service under the process manager with an HTTP readiness probe. The interpreter
// always comes from runner resolution; answers are compact JSON.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/tools/script_run/script_runner.hpp"
#include "kestovan/runtime/tools/script_runner.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

inline constexpr std::size_t kScriptOutputCap = 100'000;
inline constexpr std::uint64_t kScriptMaxTimeoutSecs = 600;

boost::asio::awaitable<ToolOutcome> tool_script_run(nlohmann::json input, ScriptRunContext context);

// "daemon" for an object health_check or a service-like word in the script or its arguments.
std::string infer_script_run_mode(std::string_view script, const std::vector<std::string>& args,
                                  const nlohmann::json& input);

boost::asio::awaitable<ToolOutcome> run_oneshot(script_runner::ResolvedRunner runner, std::vector<std::string> args,
                                                std::map<std::string, std::string> env, std::filesystem::path cwd,
                                                std::vector<std::string> allowed_env_names, nlohmann::json input,
                                                nlohmann::json runner_description,
                                                std::vector<std::pair<std::string, std::string>> allowed_env_values = {});

struct HealthProbe {
  std::string url;
  bool ready = false;
  std::uint32_t attempts = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> last_status;
  std::optional<std::string> last_error;
  nlohmann::json to_json() const;
};

// GETs the URL until it answers `expected` or the budget is spent; never fails. A URL that is
// not loopback must pass the private-address check first.
boost::asio::awaitable<HealthProbe> probe_http_until_ready(std::string url, std::uint64_t timeout_secs,
                                                           std::uint16_t expected);

boost::asio::awaitable<ToolOutcome> run_daemon(script_runner::ResolvedRunner runner, std::vector<std::string> args,
                                               std::map<std::string, std::string> env, std::filesystem::path cwd,
                                               nlohmann::json input, nlohmann::json runner_description,
                                               ScriptRunContext context);

// The runner the dispatcher, the workspace actions and the scheduler hand their runs to.
std::shared_ptr<ScriptRunner> script_runner_service();

}  // namespace kestovan::runtime::tools
