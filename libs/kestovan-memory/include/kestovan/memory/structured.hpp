#pragma once
// StructuredStore: the per-agent key-value store (`kv_store`) and the agent registry
// (`agents`). A cheap handle on the shared pool; every call takes one pooled connection.

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/agent_entry.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::memory {

class StructuredStore {
 public:
  explicit StructuredStore(std::shared_ptr<base::SqlitePool> pool) : pool_(std::move(pool)) {}

  // Upserts one entry; the version rises by one on every overwrite.
  std::expected<void, types::DuskwellError> set(const types::AgentId& agent_id, const std::string& key,
                                                const nlohmann::json& value);
  // None when the entry does not exist; a stored value that is not JSON is a
  // serialization error.
  std::expected<std::optional<nlohmann::json>, types::DuskwellError> get(const types::AgentId& agent_id,
                                                                         const std::string& key);
  std::expected<void, types::DuskwellError> remove(const types::AgentId& agent_id, const std::string& key);
  // Entries ordered by key (byte order); a malformed value lists as its text or null.
  std::expected<std::vector<std::pair<std::string, nlohmann::json>>, types::DuskwellError> list_kv(
      const types::AgentId& agent_id);
  // Inserts or updates the agent's registry row; an existing row keeps its created_at.
  std::expected<void, types::DuskwellError> save_agent(const types::AgentEntry& entry);
  // Every loadable agent in scan order; bad rows are logged and left out, manifests whose
  // encoding changed are rewritten after the scan.
  std::expected<std::vector<types::AgentEntry>, types::DuskwellError> load_all_agents();
  // Deletes the agent's registry row only.
  std::expected<void, types::DuskwellError> remove_agent(const types::AgentId& agent_id);

  const std::shared_ptr<base::SqlitePool>& pool() const { return pool_; }

 private:
  std::shared_ptr<base::SqlitePool> pool_;
};

}  // namespace kestovan::memory
