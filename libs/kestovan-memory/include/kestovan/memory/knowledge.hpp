#pragma once
// KnowledgeStore: typed entities (`entities`) and weighted relations (`relations`), with
// single-hop pattern queries. A cheap handle on the shared pool.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/memory.hpp"

namespace kestovan::memory {

inline constexpr std::size_t kGraphQueryLimit = 100;

class KnowledgeStore {
 public:
  explicit KnowledgeStore(std::shared_ptr<base::SqlitePool> pool) : pool_(std::move(pool)) {}

  // Upsert by id (a fresh id when empty): an existing row keeps its type and creation time.
  std::expected<std::string, types::DuskwellError> add_entity(types::Entity entity) const;
  // Always a new row under a new id; endpoints are stored as given.
  std::expected<std::string, types::DuskwellError> add_relation(types::Relation relation) const;
  // At most 100 relations whose two endpoint entities exist; max_depth is not used.
  std::expected<std::vector<types::GraphMatch>, types::DuskwellError> query_graph(types::GraphPattern pattern) const;

 private:
  std::shared_ptr<base::SqlitePool> pool_;
};

// Builds an entity from its stored texts; unreadable texts fall back (custom "unknown",
// empty properties, the current time). Never fails.
types::Entity parse_entity(std::string_view id, std::string_view entity_type, std::string_view name,
                           std::string_view properties, std::string_view created_at, std::string_view updated_at);

}  // namespace kestovan::memory
