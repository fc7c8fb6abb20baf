#pragma once
// CapabilityManager: the capabilities the kernel granted each agent, as derived from its
// manifest. A grant replaces the agent's list (it never merges); a manifest update revokes
// and grants again.

#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/capability.hpp"

namespace kestovan::kernel {

class CapabilityManager {
 public:
  void grant(const types::AgentId& id, std::vector<types::Capability> capabilities);
  void revoke_all(const types::AgentId& id);
  // A copy of the agent's grants, in grant order; none when it holds no entry.
  std::optional<std::vector<types::Capability>> granted(const types::AgentId& id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<types::AgentId, std::vector<types::Capability>> grants_;
};

}  // namespace kestovan::kernel
