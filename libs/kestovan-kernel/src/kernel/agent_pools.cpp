#include "kestovan/kernel/agent_pools.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/registry.hpp"

namespace kestovan::kernel {

void AgentPoolWorkers::record(const std::string& pool, types::AgentId worker) {
  std::unique_lock lock(mutex_);
  rows_[pool].workers.push_back(worker);
}

std::vector<types::AgentId> AgentPoolWorkers::workers(const std::string& pool) const {
  std::shared_lock lock(mutex_);
  auto it = rows_.find(pool);
  return it == rows_.end() ? std::vector<types::AgentId>{} : it->second.workers;
}

void AgentPoolWorkers::forget(const types::AgentId& worker) {
  std::unique_lock lock(mutex_);
  for (auto& [pool, row] : rows_) std::erase(row.workers, worker);
}

bool AgentPoolWorkers::try_hold_place(const std::string& pool, std::uint32_t max_instances,
                                      const std::function<bool(const types::AgentId&)>& live) {
  std::unique_lock lock(mutex_);
  Row& row = rows_[pool];
  std::erase_if(row.workers, [&](const types::AgentId& id) { return !live(id); });
  if (row.workers.size() + row.held >= max_instances) return false;
  ++row.held;
  return true;
}

void AgentPoolWorkers::release_place(const std::string& pool, std::optional<types::AgentId> worker) {
  std::unique_lock lock(mutex_);
  Row& row = rows_[pool];
  if (row.held > 0) --row.held;
  if (worker) row.workers.push_back(*worker);
}

std::vector<nlohmann::json> list_agent_pools(const std::vector<types::AgentPoolConfigEntry>& pools,
                                             const AgentPoolWorkers& recorded, const AgentRegistry& registry) {
  std::vector<nlohmann::json> out;
  out.reserve(pools.size());
  for (const auto& pool : pools) {
    nlohmann::json ids = nlohmann::json::array();
    // The copy is taken before the registry is asked, so no lock spans both.
    for (const auto& id : recorded.workers(pool.name))
      if (registry.get(id)) ids.push_back(id.to_string());
    const auto running = ids.size();
    out.push_back({{"agent_ids", std::move(ids)},
                   {"manifest_path", pool.manifest_path.string()},
                   {"max_instances", pool.max_instances},
                   {"name", pool.name},
                   {"running", running}});
  }
  return out;
}

std::vector<nlohmann::json> DuskwellKernel::list_agent_pools() const {
  return kernel::list_agent_pools(config_.agent_pools, agent_pool_workers_, registry_);
}

}  // namespace kestovan::kernel
