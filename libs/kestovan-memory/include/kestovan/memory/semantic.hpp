#pragma once
// SemanticStore: the agents' free-text memories in `memories`, each with an optional
// embedding, or a remote memory service with the local table as fallback. Every operation
// is blocking.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/memory.hpp"

namespace kestovan::memory {

class MemoryApiClient;

// Little-endian IEEE 754 single-precision values, 4 bytes each, no header.
std::vector<std::uint8_t> embedding_to_bytes(std::span<const float> embedding);
std::vector<float> embedding_from_bytes(std::span<const std::uint8_t> bytes);
// Cosine similarity in 32-bit arithmetic; -1 without an embedding, 0 on length mismatch.
float cosine_similarity(std::span<const float> query, const std::optional<std::vector<float>>& e);

class SemanticStore {
 public:
  explicit SemanticStore(std::shared_ptr<base::SqlitePool> pool,
                         std::shared_ptr<const MemoryApiClient> remote = nullptr)
      : pool_(std::move(pool)), remote_(std::move(remote)) {}

  std::expected<types::MemoryId, types::DuskwellError> remember_with_embedding(
      const types::AgentId& agent_id, const std::string& content, types::MemorySource source, const std::string& scope,
      const types::JsonMap& metadata, std::optional<std::span<const float>> embedding) const;

  std::expected<types::MemoryId, types::DuskwellError> remember_sqlite(
      const types::AgentId& agent_id, const std::string& content, types::MemorySource source, const std::string& scope,
      const types::JsonMap& metadata, std::optional<std::span<const float>> embedding) const;

  std::expected<std::vector<types::MemoryFragment>, types::DuskwellError> recall_with_embedding(
      const std::string& query, std::uint64_t limit, const std::optional<types::MemoryFilter>& filter,
      std::optional<std::span<const float>> query_embedding) const;
  // The same recall without its access-count update; `touch_recalled` makes it after, for
  // hits the local table gave (a remote service keeps its own counts).
  struct Hits {
    std::vector<types::MemoryFragment> fragments;
    bool local = true;
  };
  std::expected<Hits, types::DuskwellError> recall_untouched(
      const std::string& query, std::uint64_t limit, const std::optional<types::MemoryFilter>& filter,
      std::optional<std::span<const float>> query_embedding) const;
  // Counts one more access of each memory in the local table, now, in one commit.
  std::expected<void, types::DuskwellError> touch_recalled(std::span<const types::MemoryId> ids) const;

  bool has_remote() const { return remote_ != nullptr; }
  const std::shared_ptr<base::SqlitePool>& pool() const { return pool_; }

 private:
  std::shared_ptr<base::SqlitePool> pool_;
  std::shared_ptr<const MemoryApiClient> remote_;
};

// Chooses the local table or the remote service from `[memory]`; never fails.
SemanticStore create_semantic_store(std::shared_ptr<base::SqlitePool> pool, const types::MemoryConfig& config);

}  // namespace kestovan::memory
