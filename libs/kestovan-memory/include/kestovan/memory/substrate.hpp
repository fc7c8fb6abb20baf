#pragma once
// MemorySubstrate: the one object through which the system reaches the main database. It
// owns the connection pool and the stores built over it, and implements the Memory
// interface. Store calls block; the asynchronous entry points run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/memory/consolidation.hpp"
#include "kestovan/memory/knowledge.hpp"
#include "kestovan/memory/semantic.hpp"
#include "kestovan/memory/session.hpp"
#include "kestovan/memory/structured.hpp"
#include "kestovan/memory/task_queue.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/memory.hpp"

namespace kestovan::memory {

template <class T>
using AsyncResult = boost::asio::awaitable<std::expected<T, types::DuskwellError>>;

// The caller's own records that belong with a session's save and commit with it: `write` runs on
// the save's thread inside its transaction, after the session and the memory; `landed` then says
// whether they committed. When no one transaction can hold both (an HTTP memory backend, a
// transaction that cannot begin) `write` does not run; when the joined transaction does not
// commit, the session is saved again without them and `landed(false)` leaves the records to the
// caller. Both run on the save's thread, before the save's result reaches its waiter.
struct SaveCompanion {
  std::function<void()> write;
  std::function<void(bool landed)> landed;
};

class MemorySubstrate : public types::Memory {
 public:
  // Opens (creating when missing) and migrates the file, then builds the pool and stores.
  // Blocks the calling thread.
  static std::expected<std::shared_ptr<MemorySubstrate>, types::DuskwellError> open(const std::filesystem::path& path,
                                                                                    const types::MemoryConfig& config,
                                                                                    float decay_rate);

  const std::shared_ptr<base::SqlitePool>& pool() const { return pool_; }
  StructuredStore& structured() { return structured_; }
  SessionStore& sessions() { return sessions_; }
  const SemanticStore& semantic() const { return semantic_; }
  const KnowledgeStore& knowledge() const { return knowledge_; }
  const ConsolidationEngine& consolidation() const { return consolidation_; }
  // The one usage ledger over this pool.
  const std::shared_ptr<UsageStore>& usage() const { return usage_; }

  // Memory interface.
  types::MemoryResult<types::MemoryId> remember(types::AgentId agent_id, std::string content,
                                                types::MemorySource source, std::string scope,
                                                types::JsonMap metadata) override;
  types::MemoryResult<std::vector<types::MemoryFragment>> recall(std::string query, std::size_t limit,
                                                                 std::optional<types::MemoryFilter> filter) override;
  types::MemoryResult<std::string> add_entity(types::Entity entity) override;
  types::MemoryResult<std::string> add_relation(types::Relation relation) override;
  types::MemoryResult<std::vector<types::GraphMatch>> query_graph(types::GraphPattern pattern) override;
  types::MemoryResult<types::ConsolidationReport> consolidate() override;

  // Embedding-aware and session entry points, run on the blocking pool.
  AsyncResult<types::MemoryId> remember_with_embedding_async(types::AgentId agent_id, std::string content,
                                                             types::MemorySource source, std::string scope,
                                                             types::JsonMap metadata,
                                                             std::optional<std::vector<float>> embedding);
  AsyncResult<std::vector<types::MemoryFragment>> recall_with_embedding_async(
      std::string query, std::uint64_t limit, std::optional<types::MemoryFilter> filter,
      std::optional<std::vector<float>> query_embedding);
  // The recall above in two steps, so a caller can move the access counts later, in a commit it
  // makes anyway (the `touched` of a save below); nothing may read those counts before then.
  AsyncResult<SemanticStore::Hits> recall_untouched_async(std::string query, std::uint64_t limit,
                                                          std::optional<types::MemoryFilter> filter,
                                                          std::optional<std::vector<float>> query_embedding);
  AsyncResult<void> touch_recalled_async(std::vector<types::MemoryId> ids);
  // Saves the session. The access counts of `touched` (local recall hits) move in the same
  // commit, so a recall's counts cost no commit of their own; the result is the save's, and
  // counts that cannot be moved stay as they were.
  AsyncResult<void> save_session_async(const Session& session, std::vector<types::MemoryId> touched = {});
  // Saves the session, then remembers `content` as remember_with_embedding_async does, in one
  // commit on this database: the session and the memory land together. The result is the
  // save's; a memory that cannot be stored is dropped as before. With an HTTP memory backend
  // the two go one after the other, so no database lock waits on its request.
  // A companion's records and the counts of `touched` go into that commit too.
  AsyncResult<void> save_session_and_remember_async(const Session& session, types::AgentId agent_id,
                                                    std::string content, types::MemorySource source, std::string scope,
                                                    types::JsonMap metadata,
                                                    std::shared_ptr<const SaveCompanion> companion = nullptr,
                                                    std::vector<types::MemoryId> touched = {});

  // Task queue.
  AsyncResult<std::string> task_post(std::string title, std::string description, std::optional<std::string> assigned_to,
                                     std::optional<std::string> created_by, std::optional<nlohmann::json> payload,
                                     std::int64_t priority);
  AsyncResult<std::optional<nlohmann::json>> task_claim(std::string agent_id, std::optional<std::string> trace_id,
                                                        TaskClaimStrategy strategy);
  AsyncResult<void> task_complete(std::string task_id, std::string result);
  AsyncResult<std::vector<nlohmann::json>> task_list(std::optional<std::string> status);

  // Paired devices (blocking).
  std::expected<void, types::DuskwellError> save_paired_device(
      const std::string& device_id, const std::string& display_name, const std::string& platform,
      const std::string& paired_at, const std::string& last_seen, const std::optional<std::string>& push_token);
  std::expected<std::vector<nlohmann::json>, types::DuskwellError> load_paired_devices();
  std::expected<void, types::DuskwellError> remove_paired_device(const std::string& device_id);

  // Canonical session append; the saved session is dropped.
  std::expected<void, types::DuskwellError> append_canonical(
      const types::AgentId& agent_id, const std::vector<types::Message>& messages,
      std::optional<std::size_t> compaction_threshold = std::nullopt);

  // Deletes the agent's sessions (failure ignored), then its registry row.
  std::expected<void, types::DuskwellError> remove_agent(const types::AgentId& agent_id);

  MemorySubstrate(std::shared_ptr<base::SqlitePool> pool, SemanticStore semantic, float decay_rate);

 private:
  std::shared_ptr<base::SqlitePool> pool_;
  StructuredStore structured_;
  SemanticStore semantic_;
  KnowledgeStore knowledge_;
  SessionStore sessions_;
  ConsolidationEngine consolidation_;
  std::shared_ptr<UsageStore> usage_;
};

// True when a pooled connection answers a trivial query. Never fails.
bool sqlite_liveness_probe(const MemorySubstrate& substrate);

}  // namespace kestovan::memory
