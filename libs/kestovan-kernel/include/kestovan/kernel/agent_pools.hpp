#pragma once
// Agent pools: the workers spawned from each configured pool, recorded by pool name in spawn
// order, and the listing of every configured pool with its workers that are still registered.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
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
  // Takes the agent out of every pool's list.
  void forget(const types::AgentId& worker);

  // Drops the pool's workers that `live` rejects, then holds one place for a spawn under way
  // when the live workers and the places already held stay below `max_instances`. Holding
  // the place until the spawn ends keeps concurrent spawns of one pool within its limit.
  bool try_hold_place(const std::string& pool, std::uint32_t max_instances,
                      const std::function<bool(const types::AgentId&)>& live);
  // Gives the held place back, recording the worker when the spawn made one.
  void release_place(const std::string& pool, std::optional<types::AgentId> worker);

 private:
  struct Row {
    std::vector<types::AgentId> workers;
    std::uint32_t held = 0;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, Row, std::less<>> rows_;
};

// One object per configured pool, in configuration order: "agent_ids" (registered workers
// in spawn order), "manifest_path", "max_instances", "name", "running".
std::vector<nlohmann::json> list_agent_pools(const std::vector<types::AgentPoolConfigEntry>& pools,
                                             const AgentPoolWorkers& recorded, const AgentRegistry& registry);

}  // namespace kestovan::kernel
