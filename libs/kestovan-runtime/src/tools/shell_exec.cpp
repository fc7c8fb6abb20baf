#include "kestovan/runtime/tools/shell_exec.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"
#include "kestovan/runtime/tools/process_manager.hpp"
#include "kestovan/runtime/tools/shell_argv_guard.hpp"
#include "kestovan/runtime/tools/shell_job_guard.hpp"
#include "kestovan/runtime/tools/shell_port_preflight.hpp"
#include "kestovan/runtime/tools/shell_words.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "tools/capped_text.hpp"

namespace kestovan::runtime::tools {

namespace {

constexpr std::uint64_t kDefaultTimeoutSecs = 30;

std::string format_answer(const std::string& command, int exit_code, std::string out, std::string err) {
  if (exit_code == 0 && out.empty()) {
    out =
        err.empty()
            ? "Exit code: 0 (success) but no output was captured on stdout or stderr.\nCommand: " + command +
                  "\nHint: if this script prints results, redirect to a file and use file_read, or use script_run "
                  "for long-running / structured jobs instead of shell_exec."
            : "Exit code: 0 (success) but stdout was empty.\nCommand: " + command + "\nSTDERR had output — see below.";
  }
  return "Exit code: " + std::to_string(exit_code) + "\n\nSTDOUT:\n" + out + "\nSTDERR:\n" + err;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> tool_shell_exec(nlohmann::json input, ShellExecContext ctx) {
  if (!input.is_object() || !input.contains("command") || !input["command"].is_string())
    co_return std::unexpected(std::string("Missing 'command' parameter"));
  const std::string command = input["command"].get<std::string>();
  // A C string ends at a NUL: what would run is not what was checked.
  if (command.find('\0') != std::string::npos)
    co_return std::unexpected(std::string("Command blocked: contains null byte"));

  const auto& policy = ctx.exec_policy;
  std::uint64_t timeout_secs = policy ? policy->timeout_secs : kDefaultTimeoutSecs;
  if (auto it = input.find("timeout_seconds");
      it != input.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    timeout_secs = it->get<std::uint64_t>();
  const bool argv_form = !policy || policy->mode == types::ExecSecurityMode::Allowlist;

  if (auto refusal = preflight_shell_job_control(command, argv_form)) co_return std::unexpected(*refusal);
  ShellExecPreflight preflight;
  preflight.command = command;
  preflight.argv_form = argv_form;
  preflight.workspace_root = ctx.workspace_root;
  preflight.library_dir = ctx.library_dir;
  if (policy) {
    preflight.extra_prefixes = policy->extra_allowed_path_prefixes;
    preflight.path_guard = policy->shell_path_guard;
    preflight.pid_guard = policy->shell_pid_guard;
  }
  preflight.agent_id = ctx.agent_id;
  preflight.process_manager = ctx.process_manager.get();
  preflight.kernel = ctx.kernel;
  if (auto refusal = preflight_shell_exec(preflight)) co_return std::unexpected(*refusal);

  base::ChildSpec plan;
  if (argv_form) {
    auto words = split_shell_words(command);
    if (!words) co_return std::unexpected(std::string("Command contains unmatched quotes or invalid shell syntax"));
    if (words->empty()) co_return std::unexpected(std::string("Empty command after parsing"));
    plan.program = words->front();
    plan.args.assign(words->begin() + 1, words->end());
  } else {
    plan.program = "sh";
    plan.args = {"-c", command};
  }
  if (ctx.workspace_root) plan.cwd = *ctx.workspace_root;
  sandbox_command(plan, ctx.allowed_env_names, ctx.allowed_env_values);
  if (auto refusal = preflight_shell_listen_ports(command)) co_return std::unexpected(*refusal);

  std::shared_ptr<AgentPidRegistry> registry = ctx.kernel ? ctx.kernel->agent_pid_registry() : nullptr;
  auto pid_guard = std::make_shared<PidRootGuard>();
  auto out = std::make_shared<detail::CappedText>(kShellOutputCap);
  auto err = std::make_shared<detail::CappedText>(kShellOutputCap);
  base::ChildRunOptions options;
  // Far beyond any tool limit, and safe from overflow.
  options.timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 100'000'000));
  options.out.max_bytes = options.err.max_bytes = 0;
  options.out.on_data = [out](std::string_view d) { out->feed(d); };
  options.err.on_data = [err](std::string_view d) { err->feed(d); };
  options.on_spawn = [pid_guard, registry, agent = ctx.agent_id](std::uint32_t pid) {
    *pid_guard = PidRootGuard::shell_exec_child(registry, agent, pid);
  };

  auto run = co_await base::async_run_child(std::move(plan), std::move(options));
  pid_guard->release();
  if (!run.started) co_return std::unexpected("Failed to execute command: " + base::os_error_text(run.start_error));
  if (run.timed_out) co_return std::unexpected("Command timed out after " + std::to_string(timeout_secs) + "s");
  if (run.wait_error || !run.exit)
    co_return std::unexpected("Failed to execute command: " + base::os_error_text(run.wait_error));
  const int code = run.exit->code().value_or(-1);
  co_return format_answer(command, code, out->finish("...\n"), err->finish("...\n"));
}

}  // namespace kestovan::runtime::tools
