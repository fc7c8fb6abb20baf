#pragma once
// Services the kernel reaches through small interfaces because their subsystems arrive in
// other libraries or later: each has an empty implementation that answers as a kernel with
// nothing of that kind would, and the kernel holds one of each until a real one is set.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/event.hpp"
#include "kestovan/types/orchestration.hpp"

namespace kestovan::kernel {

// One turn an event trigger asks for.
struct TriggerDispatch {
  types::AgentId agent_id;
  std::string prompt;
  std::optional<types::OrchestrationContext> context;
};

// Event triggers: which turns an event wakes.
class TriggerEngine {
 public:
  virtual ~TriggerEngine() = default;
  // The dispatches the event fires; a wake context without a budget of its own gets
  // `default_budget_ms`.
  virtual std::vector<TriggerDispatch> evaluate(const types::Event&, std::optional<std::uint64_t> default_budget_ms) {
    (void)default_budget_ms;
    return {};
  }
  // Registers a trigger for the agent from a proactive condition text, firing without
  // limit with `prompt`; false when the condition is not one the engine understands.
  virtual bool register_condition(const types::AgentId&, std::string_view condition, std::string prompt) {
    (void)condition, (void)prompt;
    return false;
  }
  // Drops every trigger of the agent; the number removed.
  virtual std::size_t remove_agent_triggers(const types::AgentId&) { return 0; }
};

enum class AuditAction { ShellExec, AgentSpawn, AgentKill, ConfigChange, ToolInvoke, AgentMessage };

// The tamper-evident audit trail.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  // Appends one entry; the chain hash of the entry (empty when nothing is kept).
  virtual std::string record(std::string_view agent, AuditAction action, std::string_view detail,
                             std::string_view outcome) {
    (void)agent, (void)action, (void)detail, (void)outcome;
    return {};
  }
};

// The kernel's set of such services; every slot is filled (the empty implementation at boot).
struct KernelServices {
  std::shared_ptr<TriggerEngine> triggers = std::make_shared<TriggerEngine>();
  std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>();
};

}  // namespace kestovan::kernel
