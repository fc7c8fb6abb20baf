// The services of the kernel that the agent loops and tools call back into. The runtime
// declares it; the kernel implements it, so the runtime never depends on the kernel.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace kestovan::runtime {

namespace tools {
class AgentPidRegistry;
}

class KernelHandle {
 public:
  virtual ~KernelHandle() = default;

  // Command execution and process tools.
  // The kernel's one registry of the processes agents started.
  virtual std::shared_ptr<tools::AgentPidRegistry> agent_pid_registry() = 0;
  // Records a shell guard's refusal or warning in the audit trail (kind "path_enforce",
  // "path_warn" or "pid_enforce"; outcome "denied" or "warn_only").
  virtual void record_shell_guard_event(std::optional<std::string_view> agent_id, std::string_view kind,
                                        std::string_view detail, std::string_view outcome) = 0;
};

}  // namespace kestovan::runtime
