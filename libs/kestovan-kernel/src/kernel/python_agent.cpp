#include "python_agent.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/python_runtime/python_runtime.hpp"

namespace kestovan::kernel {

namespace py = runtime::python_runtime;
using runtime::agent_loop::AgentLoopResult;
using runtime::agent_loop::LoopPhase;

std::filesystem::path python_script_path(const std::string& module, const std::filesystem::path& home_dir) {
  constexpr std::string_view kPrefix = "python:";
  std::string rest;
  if (module.size() > 6 && module.starts_with(kPrefix)) rest = module.substr(kPrefix.size());
  if (rest.starts_with('/')) return std::filesystem::path(rest);
  return home_dir / rest;
}

std::uint64_t python_timeout_secs(std::uint64_t max_cpu_time_ms) {
  return std::max<std::uint64_t>(max_cpu_time_ms / 1000, 30);
}

boost::asio::awaitable<KernelResult<AgentLoopResult>> execute_python_agent(const DuskwellKernel& kernel,
                                                                           types::AgentEntry entry,
                                                                           types::AgentId agent_id, std::string message,
                                                                           runtime::agent_loop::PhaseCallback phases) {
  auto phase = [&phases](LoopPhase::Kind kind, std::string tool = {}) {
    if (phases && *phases) (*phases)(LoopPhase{kind, std::move(tool)});
  };
  const auto script = python_script_path(entry.manifest.module, kernel.config().home_dir);
  const std::string script_text = script.string();
  kernel_log()->info("Executing Python agent agent={} path={}", entry.name, script_text);

  py::PythonConfig settings;
  const auto parent = script.parent_path();
  settings.working_dir = parent.empty() ? std::string(".") : parent.string();
  settings.timeout_secs = python_timeout_secs(entry.manifest.resources.max_cpu_time_ms);
  nlohmann::json context = {{"agent_name", entry.name}, {"system_prompt", entry.manifest.model.system_prompt}};

  phase(LoopPhase::Kind::ToolUse, "python_agent");
  std::string id_text = agent_id.to_string();
  auto run = co_await py::run_python_agent(script_text, std::move(id_text), std::move(message), std::move(context),
                                           std::move(settings));
  if (!run) {
    phase(LoopPhase::Kind::Error);
    co_return std::unexpected(
        KernelError(types::DuskwellError::Internal("Python execution failed: " + run.error().to_string())));
  }
  kernel_log()->info("Python agent execution complete agent={}", entry.name);
  AgentLoopResult result;
  result.response = std::move(*run);
  result.iterations = 1;
  result.outcome = runtime::agent_loop::AgentLoopOutcome::Completed;
  phase(LoopPhase::Kind::Done);
  co_return result;
}

}  // namespace kestovan::kernel
