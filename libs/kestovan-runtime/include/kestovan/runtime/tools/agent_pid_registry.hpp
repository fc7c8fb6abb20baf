#pragma once
// Which operating-system processes agents started, and through which tool: the root processes
// of shell_exec calls (for the call's duration) and of managed processes (until they end).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kestovan::runtime::tools {

struct AgentPidRoot {
  std::string agent_id;
  std::string source;  // "shell_exec" or "process_start"
  friend bool operator==(const AgentPidRoot&, const AgentPidRoot&) = default;
};

class AgentPidRegistry {
 public:
  // Replaces any entry of the same pid.
  void register_root(std::uint32_t pid, std::string agent_id, std::string tag);
  void unregister_root(std::uint32_t pid);
  std::optional<AgentPidRoot> lookup(std::uint32_t pid) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, AgentPidRoot> roots_;
};

// Holds one registration and removes it when it goes.
class PidRootGuard {
 public:
  PidRootGuard() = default;
  // Registers `pid` as a "shell_exec" root of the agent when a registry and an agent id are given.
  static PidRootGuard shell_exec_child(std::shared_ptr<AgentPidRegistry> registry,
                                       const std::optional<std::string>& agent_id, std::uint32_t pid);
  PidRootGuard(PidRootGuard&& other) noexcept;
  PidRootGuard& operator=(PidRootGuard&& other) noexcept;
  PidRootGuard(const PidRootGuard&) = delete;
  PidRootGuard& operator=(const PidRootGuard&) = delete;
  ~PidRootGuard() { release(); }
  void release();

 private:
  std::shared_ptr<AgentPidRegistry> registry_;
  std::uint32_t pid_ = 0;
};

}  // namespace kestovan::runtime::tools
