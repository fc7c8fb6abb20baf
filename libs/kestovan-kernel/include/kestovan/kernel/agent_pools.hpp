#pragma once
// Agent pools: the workers spawned from each configured pool, recorded by pool name in spawn
// order, and the listing of every configured pool with its workers that are still registered.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

class AgentRegistry;

class AgentPoolWorkers {
 public:
  void record(const std::string& pool, types::AgentId worker);
  // A copy of the pool's recorded workers; empty when none was ever spawned.
  std::vector<types::AgentId> workers(const std::string& pool) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<types::AgentId>, std::less<>> workers_;
};

// One object per configured pool, in configuration order: "agent_ids" (registered workers
// in spawn order), "manifest_path", "max_instances", "name", "running".
std::vector<nlohmann::json> list_agent_pools(const std::vector<types::AgentPoolConfigEntry>& pools,
                                             const AgentPoolWorkers& recorded, const AgentRegistry& registry);

}  // namespace kestovan::kernel
