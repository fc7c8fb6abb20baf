#pragma once
// Pieces shared by the message entry and the agent turn, with access to the kernel's members.

#include <string_view>

#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::kernel {

// The refusal of "wasm:" modules on both roads.
inline constexpr std::string_view kWasmUnavailable =
    "WASM agent execution is not compiled into this build; rebuild kestovan-kernel with --features wasm-sandbox";

// The error of a turn that a stop ended.
KernelError stopped_turn_error();
bool is_stopped_turn(const KernelError& error);

// Completed, Silent and PlannerCompleted are successful turns.
bool is_success_outcome(runtime::agent_loop::AgentLoopOutcome outcome);

// The agent id in its lower-case hyphenated text form, the key of process-wide maps.
inline std::string agent_key(const types::AgentId& id) { return id.to_string(); }

// Prices a call at the catalog's list prices; 0 for a marginal-free route.
double turn_cost_estimate(const DuskwellKernel& k, std::string_view model, std::uint64_t input_tokens,
                          std::uint64_t output_tokens);

struct KernelTurn {
  // The Python runner's row of the dispatch table, with the turn's loop phases recorded.
  static boost::asio::awaitable<TurnResult> execute_python_agent(DuskwellKernel& k, types::AgentEntry entry,
                                                                 std::string message, types::AgentId agent_id);
  // Session compaction arrives with the session management; until then it says so.
  static boost::asio::awaitable<KernelResult<std::string>> compact_agent_session(DuskwellKernel& k,
                                                                                 types::AgentId agent_id);
  static const types::KernelConfig& config(const DuskwellKernel& k) { return k.config_; }
  static const SkillRegistry& skills(const DuskwellKernel& k) { return *k.skill_registry_; }
  static std::shared_mutex& skills_mutex(const DuskwellKernel& k) { return k.skills_mutex_; }
};

}  // namespace kestovan::kernel
