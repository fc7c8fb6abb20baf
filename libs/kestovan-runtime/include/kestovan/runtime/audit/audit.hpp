#pragma once
// The tamper-evident audit trail: every sensitive action becomes an entry chained to the one
// before it by a SHA-256 hash, so that a later edit, removal or reordering of stored entries
// shows when the chain is walked. The whole trail stays in memory for the process's life;
// with a database it is mirrored into `audit_entries` and reloaded and verified at boot.
//
// Recording never waits for the database: the entry joins the chain in memory and one writer
// stores the rows in `seq` order on the blocking pool. A failed write is logged with its seq,
// counted and retried before any later row, so the stored rows stay a gap-free prefix of the
// chain.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::runtime::audit {

enum class AuditAction : std::uint8_t {
  ToolInvoke,
  CapabilityCheck,
  AgentSpawn,
  AgentKill,
  AgentMessage,
  MemoryAccess,
  FileAccess,
  NetworkAccess,
  ShellExec,
  AuthAttempt,
  WireConnect,
  ConfigChange,
  CredentialChange,
  AgentManifestUpdate,
  CronJobRun,
  CronJobOutput,
  CronJobFailure,
  UpdateCheck,
  UpdateInstall,
};

// The action's name: its text in the hash, the `action` column and the JSON form.
std::string_view audit_action_name(AuditAction action);
// The action a stored name stands for (exact, case-sensitive); nothing for any other text.
std::optional<AuditAction> audit_action_from_name(std::string_view name);

// The hash of the empty chain's tip: 64 "0" characters.
inline constexpr std::string_view kGenesisHash = "0000000000000000000000000000000000000000000000000000000000000000";

struct AuditEntry {
  std::uint64_t seq = 0;
  std::string timestamp;
  std::string agent_id;
  AuditAction action = AuditAction::ToolInvoke;
  std::string detail;
  std::string outcome;
  std::string prev_hash;
  std::string hash;
  bool operator==(const AuditEntry&) const = default;
};

// The entry as the diagnostics bundle exports it, keys in field order.
nlohmann::ordered_json audit_entry_json(const AuditEntry& entry);

// SHA-256 over the seven fields' texts joined without separators, as 64 lower-case hex digits.
std::string compute_entry_hash(std::uint64_t seq, std::string_view timestamp, std::string_view agent_id,
                               AuditAction action, std::string_view detail, std::string_view outcome,
                               std::string_view prev_hash);

// RFC 3339 in UTC with the offset written "+00:00" and the fewest fraction digits (0, 3, 6, 9).
std::string audit_timestamp(const base::Timestamp& t);

// What the row writer has done so far.
struct AuditStoreStatus {
  std::uint64_t stored = 0;         // rows written
  std::uint64_t failed_writes = 0;  // write attempts that failed (each retried)
  std::uint64_t dropped = 0;        // rows the table refused for good (their seq already stored)
  std::size_t pending = 0;          // rows recorded and not yet written
  std::optional<std::uint64_t> last_failed_seq;
};

struct AuditStoreOptions {
  std::size_t queue_capacity = 4096;                   // rows waiting; full, `record` waits
  std::size_t batch_rows = 256;                        // rows per write transaction
  std::chrono::milliseconds retry_delay{50};           // first retry after a failed write
  std::chrono::milliseconds max_retry_delay{2000};     // the delay doubles up to this
  std::chrono::milliseconds drop_flush_timeout{5000};  // the destructor's wait for the writer
};

class AuditStoreWriter;

class AuditLog {
 public:
  // A trail in memory only.
  AuditLog();
  // A trail over the main database: loaded from `audit_entries`, verified, then mirrored.
  static std::shared_ptr<AuditLog> with_db(std::shared_ptr<base::SqlitePool> pool, AuditStoreOptions options = {});
  virtual ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends one entry; its hash.
  virtual std::string record(std::string_view agent_id, AuditAction action, std::string_view detail,
                             std::string_view outcome);

  // Walks the chain; the first break or mismatch as text.
  std::expected<void, std::string> verify_integrity() const;
  std::size_t len() const;
  // The last `n` entries, oldest first.
  std::vector<AuditEntry> recent(std::size_t n) const;
  std::string tip_hash() const;

  // The writer's figures (all zero without a database).
  AuditStoreStatus store_status() const;
  // Waits until every row recorded so far is written (or refused); false on the time-out.
  bool flush(std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the writer's figures; false on the time-out.
  bool wait_store(const std::function<bool(const AuditStoreStatus&)>& done, std::chrono::milliseconds timeout) const;

 private:
  mutable std::shared_mutex entries_mutex_;
  std::vector<AuditEntry> entries_;
  std::uint64_t next_seq_ = 0;  // follows the highest stored seq, which may exceed the count
  mutable std::mutex tip_mutex_;
  std::string tip_{kGenesisHash};
  std::shared_ptr<AuditStoreWriter> writer_;
};

}  // namespace kestovan::runtime::audit
