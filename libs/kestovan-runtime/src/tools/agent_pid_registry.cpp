#include "kestovan/runtime/tools/agent_pid_registry.hpp"

#include <utility>

namespace kestovan::runtime::tools {

void AgentPidRegistry::register_root(std::uint32_t pid, std::string agent_id, std::string tag) {
  std::lock_guard lock(mu_);
  roots_.insert_or_assign(pid, AgentPidRoot{std::move(agent_id), std::move(tag)});
}

void AgentPidRegistry::unregister_root(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  roots_.erase(pid);
}

std::optional<AgentPidRoot> AgentPidRegistry::lookup(std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = roots_.find(pid);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

PidRootGuard PidRootGuard::shell_exec_child(std::shared_ptr<AgentPidRegistry> registry,
                                            const std::optional<std::string>& agent_id, std::uint32_t pid) {
  PidRootGuard guard;
  if (!registry || !agent_id || pid == 0) return guard;
  registry->register_root(pid, *agent_id, "shell_exec");
  guard.registry_ = std::move(registry);
  guard.pid_ = pid;
  return guard;
}

PidRootGuard::PidRootGuard(PidRootGuard&& other) noexcept
    : registry_(std::move(other.registry_)), pid_(std::exchange(other.pid_, 0)) {}

PidRootGuard& PidRootGuard::operator=(PidRootGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

void PidRootGuard::release() {
  // Taken out first, so a second release does nothing.
  auto registry = std::move(registry_);
  registry_.reset();
  if (registry) registry->unregister_root(pid_);
  pid_ = 0;
}

}  // namespace kestovan::runtime::tools
