#include "kestovan/kernel/capabilities.hpp"

#include <mutex>

namespace kestovan::kernel {

void CapabilityManager::grant(const types::AgentId& id, std::vector<types::Capability> capabilities) {
  std::unique_lock lock(mutex_);
  grants_.insert_or_assign(id, std::move(capabilities));
}

void CapabilityManager::revoke_all(const types::AgentId& id) {
  std::unique_lock lock(mutex_);
  grants_.erase(id);
}

std::optional<std::vector<types::Capability>> CapabilityManager::granted(const types::AgentId& id) const {
  std::shared_lock lock(mutex_);
  auto it = grants_.find(id);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestovan::kernel
