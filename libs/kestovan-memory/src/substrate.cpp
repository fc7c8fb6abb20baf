#include "kestovan/memory/substrate.hpp"

#include <exception>

#include "canonical_append.hpp"
#include "common.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/memory/paired_devices.hpp"
#include "kestovan/memory/pool.hpp"

namespace kestovan::memory {

using types::DuskwellError;

namespace {

// Awaits blocking work whose own result is an expected; a task that threw or was dropped
// becomes an internal error carrying the pool's description.
template <class F>
auto on_blocking_pool(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto r = co_await base::run_blocking(std::move(f));
  if (!r) co_return std::unexpected(DuskwellError::Internal(r.error().message));
  co_return std::move(*r);
}

// A recall for the blocking pool: it owns its arguments and hands the store the embedding as
// the span it reads.
template <class Recall>
auto recall_task(SemanticStore store, std::string query, std::uint64_t limit, std::optional<types::MemoryFilter> filter,
                 std::optional<std::vector<float>> embedding, Recall recall) {
  return [store = std::move(store), query = std::move(query), limit, filter = std::move(filter),
          embedding = std::move(embedding), recall] {
    std::optional<std::span<const float>> e;
    if (embedding) e = std::span<const float>(*embedding);
    return (store.*recall)(query, limit, filter, e);
  };
}

// Moves a recall's access counts inside the caller's commit; a refusal is logged and the
// commit goes on without them (their savepoint is rolled back).
void count_recalled(const SemanticStore& store, std::span<const types::MemoryId> ids) {
  if (auto counted = store.touch_recalled(ids); !counted)
    base::logger("memory")->warn("Failed to count the recalled memories' access: {}", counted.error().to_string());
}

// A session's columns, encoded where the caller stands instead of after a copy of the whole
// session for the pool. A failure to encode is raised again in the pool task, which reports it
// as it reports any failure of its own.
struct SessionColumns {
  std::optional<SessionStore::EncodedRow> row;
  std::exception_ptr failed;

  explicit SessionColumns(const Session& session) {
    try {
      row.emplace(SessionStore::encode_row(session));
    } catch (...) {
      failed = std::current_exception();
    }
  }
  const SessionStore::EncodedRow& get() const {
    if (failed) std::rethrow_exception(failed);
    return *row;
  }
};

}  // namespace

MemorySubstrate::MemorySubstrate(std::shared_ptr<base::SqlitePool> pool, SemanticStore semantic, float decay_rate)
    : pool_(pool),
      structured_(pool),
      semantic_(std::move(semantic)),
      knowledge_(pool),
      sessions_(pool),
      consolidation_(pool, decay_rate),
      usage_(std::make_shared<UsageStore>(pool)) {}

std::expected<std::shared_ptr<MemorySubstrate>, DuskwellError> MemorySubstrate::open(const std::filesystem::path& path,
                                                                                     const types::MemoryConfig& config,
                                                                                     float decay_rate) {
  PoolSettings settings{config.max_connections, config.acquire_timeout_ms, config.busy_timeout_ms};
  auto pool = open_file_pool(path, settings);
  if (!pool) return std::unexpected(pool.error());
  SemanticStore semantic = create_semantic_store(*pool, config);
  return std::make_shared<MemorySubstrate>(*pool, std::move(semantic), decay_rate);
}

bool sqlite_liveness_probe(const MemorySubstrate& substrate) {
  try {
    auto conn = substrate.pool()->acquire();
    if (!conn) return false;
    auto st = (*conn)->cached("SELECT 1");
    if (!st) return false;
    auto row = (*st)->step();
    if (!row || !*row) return false;
    return (*st)->column_int64(0) == 1;
  } catch (...) {
    return false;
  }
}

types::MemoryResult<types::MemoryId> MemorySubstrate::remember(types::AgentId agent_id, std::string content,
                                                               types::MemorySource source, std::string scope,
                                                               types::JsonMap metadata) {
  return on_blocking_pool([store = semantic_, agent_id, content = std::move(content), source, scope = std::move(scope),
                           metadata = std::move(metadata)] {
    return store.remember_with_embedding(agent_id, content, source, scope, metadata, std::nullopt);
  });
}

types::MemoryResult<std::vector<types::MemoryFragment>> MemorySubstrate::recall(
    std::string query, std::size_t limit, std::optional<types::MemoryFilter> filter) {
  return on_blocking_pool([store = semantic_, query = std::move(query), limit, filter = std::move(filter)] {
    return store.recall_with_embedding(query, limit, filter, std::nullopt);
  });
}

types::MemoryResult<std::string> MemorySubstrate::add_entity(types::Entity entity) {
  return on_blocking_pool(
      [store = knowledge_, entity = std::move(entity)]() mutable { return store.add_entity(std::move(entity)); });
}

types::MemoryResult<std::string> MemorySubstrate::add_relation(types::Relation relation) {
  return on_blocking_pool([store = knowledge_, relation = std::move(relation)]() mutable {
    return store.add_relation(std::move(relation));
  });
}

types::MemoryResult<std::vector<types::GraphMatch>> MemorySubstrate::query_graph(types::GraphPattern pattern) {
  return on_blocking_pool(
      [store = knowledge_, pattern = std::move(pattern)]() mutable { return store.query_graph(std::move(pattern)); });
}

types::MemoryResult<types::ConsolidationReport> MemorySubstrate::consolidate() {
  return on_blocking_pool([engine = consolidation_] { return engine.consolidate(); });
}

AsyncResult<types::MemoryId> MemorySubstrate::remember_with_embedding_async(
    types::AgentId agent_id, std::string content, types::MemorySource source, std::string scope,
    types::JsonMap metadata, std::optional<std::vector<float>> embedding) {
  return on_blocking_pool([store = semantic_, agent_id, content = std::move(content), source, scope = std::move(scope),
                           metadata = std::move(metadata), embedding = std::move(embedding)] {
    std::optional<std::span<const float>> e;
    if (embedding) e = std::span<const float>(*embedding);
    return store.remember_with_embedding(agent_id, content, source, scope, metadata, e);
  });
}

AsyncResult<std::vector<types::MemoryFragment>> MemorySubstrate::recall_with_embedding_async(
    std::string query, std::uint64_t limit, std::optional<types::MemoryFilter> filter,
    std::optional<std::vector<float>> query_embedding) {
  return on_blocking_pool(recall_task(semantic_, std::move(query), limit, std::move(filter), std::move(query_embedding),
                                      &SemanticStore::recall_with_embedding));
}

AsyncResult<SemanticStore::Hits> MemorySubstrate::recall_untouched_async(
    std::string query, std::uint64_t limit, std::optional<types::MemoryFilter> filter,
    std::optional<std::vector<float>> query_embedding) {
  return on_blocking_pool(recall_task(semantic_, std::move(query), limit, std::move(filter), std::move(query_embedding),
                                      &SemanticStore::recall_untouched));
}

AsyncResult<void> MemorySubstrate::touch_recalled_async(std::vector<types::MemoryId> ids) {
  return on_blocking_pool([store = semantic_, ids = std::move(ids)] { return store.touch_recalled(ids); });
}

AsyncResult<void> MemorySubstrate::save_session_async(const Session& session, std::vector<types::MemoryId> touched) {
  // The messages are encoded here, before the batch takes the write lock.
  SessionColumns columns(session);
  if (touched.empty())
    return on_blocking_pool(
        [store = sessions_, columns = std::move(columns)]() mutable { return store.save_encoded(columns.get()); });
  return on_blocking_pool([sessions = sessions_, semantic = semantic_, pool = pool_, columns = std::move(columns),
                           touched = std::move(touched)]() mutable -> std::expected<void, DuskwellError> {
    const SessionStore::EncodedRow& row = columns.get();
    // A batch that cannot begin leaves the two to commit one after the other.
    std::optional<base::SqliteWriteBatch> batch;
    if (auto begun = base::SqliteWriteBatch::begin(pool)) batch.emplace(std::move(*begun));
    std::expected<void, DuskwellError> saved = sessions.save_encoded(row);
    if (saved) {
      count_recalled(semantic, touched);
      if (!batch) return saved;
      auto committed = batch->commit();
      if (committed) return saved;
      saved = std::unexpected(detail::sql_error(committed.error()));
    }
    batch.reset();  // rolls back; the counts still move on their own
    count_recalled(semantic, touched);
    return saved;
  });
}

AsyncResult<void> MemorySubstrate::save_session_and_remember_async(const Session& session, types::AgentId agent_id,
                                                                   std::string content, types::MemorySource source,
                                                                   std::string scope, types::JsonMap metadata,
                                                                   std::shared_ptr<const SaveCompanion> companion,
                                                                   std::vector<types::MemoryId> touched) {
  // The messages are encoded here, before the batch takes the write lock.
  SessionColumns columns(session);
  return on_blocking_pool([sessions = sessions_, store = semantic_, pool = pool_, columns = std::move(columns),
                           agent_id, content = std::move(content), source, scope = std::move(scope),
                           metadata = std::move(metadata), companion = std::move(companion),
                           touched = std::move(touched)]() mutable -> std::expected<void, DuskwellError> {
    const SessionStore::EncodedRow& row = columns.get();
    // One try with the companion's records, then, if they failed or their commit did, one without.
    const bool remote = store.has_remote();
    for (bool joined = companion && !remote;; joined = false) {
      std::optional<base::SqliteWriteBatch> batch;
      if (!remote) {
        // A batch that cannot begin leaves each write to commit on its own.
        if (auto begun = base::SqliteWriteBatch::begin(pool)) batch.emplace(std::move(*begun));
      }
      joined = joined && batch;
      // A failed save ends the batch unwritten and stores no memory, as when the two were apart.
      if (auto saved = sessions.save_encoded(row); !saved) {
        if (companion) companion->landed(false);
        batch.reset();
        count_recalled(store, touched);
        return saved;
      }
      (void)store.remember_with_embedding(agent_id, content, source, scope, metadata, std::nullopt);
      count_recalled(store, touched);
      if (joined) {
        try {
          companion->write();
        } catch (const std::exception& e) {
          base::logger("memory")->warn("Records joined to the session save failed: {}", e.what());
          continue;  // the batch rolls back as it goes
        } catch (...) {
          base::logger("memory")->warn("Records joined to the session save failed");
          continue;
        }
      }
      if (batch) {
        if (auto committed = batch->commit(); !committed) {
          if (joined) continue;
          if (companion) companion->landed(false);
          batch.reset();
          count_recalled(store, touched);
          return std::unexpected(detail::sql_error(committed.error()));
        }
      }
      if (companion) companion->landed(joined);
      return {};
    }
  });
}

AsyncResult<std::string> MemorySubstrate::task_post(std::string title, std::string description,
                                                    std::optional<std::string> assigned_to,
                                                    std::optional<std::string> created_by,
                                                    std::optional<nlohmann::json> payload, std::int64_t priority) {
  return on_blocking_pool(
      [pool = pool_, title = std::move(title), description = std::move(description),
       assigned_to = std::move(assigned_to), created_by = std::move(created_by), payload = std::move(payload),
       priority] { return task_post_blocking(pool, title, description, assigned_to, created_by, payload, priority); });
}

AsyncResult<std::optional<nlohmann::json>> MemorySubstrate::task_claim(std::string agent_id,
                                                                       std::optional<std::string> trace_id,
                                                                       TaskClaimStrategy strategy) {
  return on_blocking_pool([pool = pool_, agent_id = std::move(agent_id), trace_id = std::move(trace_id), strategy] {
    return task_claim_blocking(pool, agent_id, trace_id, strategy);
  });
}

AsyncResult<void> MemorySubstrate::task_complete(std::string task_id, std::string result) {
  return on_blocking_pool([pool = pool_, task_id = std::move(task_id), result = std::move(result)] {
    return task_complete_blocking(pool, task_id, result);
  });
}

AsyncResult<std::vector<nlohmann::json>> MemorySubstrate::task_list(std::optional<std::string> status) {
  return on_blocking_pool([pool = pool_, status = std::move(status)] { return task_list_blocking(pool, status); });
}

std::expected<void, DuskwellError> MemorySubstrate::save_paired_device(
    const std::string& device_id, const std::string& display_name, const std::string& platform,
    const std::string& paired_at, const std::string& last_seen, const std::optional<std::string>& push_token) {
  return memory::save_paired_device(pool_, device_id, display_name, platform, paired_at, last_seen, push_token);
}

std::expected<std::vector<nlohmann::json>, DuskwellError> MemorySubstrate::load_paired_devices() {
  return memory::load_paired_devices(pool_);
}

std::expected<void, DuskwellError> MemorySubstrate::remove_paired_device(const std::string& device_id) {
  return memory::remove_paired_device(pool_, device_id);
}

std::expected<void, DuskwellError> MemorySubstrate::append_canonical(const types::AgentId& agent_id,
                                                                     const std::vector<types::Message>& messages,
                                                                     std::optional<std::size_t> compaction_threshold) {
  return detail::append_canonical_messages(*pool_, agent_id, messages, compaction_threshold);
}

std::expected<void, DuskwellError> MemorySubstrate::remove_agent(const types::AgentId& agent_id) {
  (void)sessions_.delete_agent_sessions(agent_id);
  return structured_.remove_agent(agent_id);
}

}  // namespace kestovan::memory
