#pragma once
// One turn of a Python-module agent ("python:<script>"): the script runs once as a child
// process and its reply comes back in the shape of an LLM turn's result, so that the turn
// entries book it like any other turn. Nothing is locked, no session is read or written.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kestovan/kernel/error.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/types/agent_entry.hpp"

namespace kestovan::kernel {

class DuskwellKernel;

// The script a "python:" module names: an absolute path as written, anything else (the empty
// rest included) joined onto the data home, unnormalised.
std::filesystem::path python_script_path(const std::string& module, const std::filesystem::path& home_dir);

// The run's time limit in seconds: the manifest's CPU-time quota in whole seconds, at least 30.
std::uint64_t python_timeout_secs(std::uint64_t max_cpu_time_ms);

// Runs the turn. `phases`, when given, sees ToolUse "python_agent" before the run and Done or
// Error after it. Every failure is the internal error "Python execution failed: {}".
boost::asio::awaitable<KernelResult<runtime::agent_loop::AgentLoopResult>> execute_python_agent(
    const DuskwellKernel& kernel, types::AgentEntry entry, types::AgentId agent_id, std::string message,
    runtime::agent_loop::PhaseCallback phases = nullptr);

}  // namespace kestovan::kernel
