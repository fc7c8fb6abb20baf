#include "kestovan/runtime/audit/audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <utility>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/crypto.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::audit {

namespace {

constexpr std::array<std::string_view, 19> kActionNames = {
    "ToolInvoke",    "CapabilityCheck", "AgentSpawn",       "AgentKill",           "AgentMessage",
    "MemoryAccess",  "FileAccess",      "NetworkAccess",    "ShellExec",           "AuthAttempt",
    "WireConnect",   "ConfigChange",    "CredentialChange", "AgentManifestUpdate", "CronJobRun",
    "CronJobOutput", "CronJobFailure",  "UpdateCheck",      "UpdateInstall",
};

constexpr std::string_view kInsertSql =
    "INSERT INTO audit_entries (seq, timestamp, agent_id, action, detail, outcome, prev_hash, hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kSelectSql =
    "SELECT seq, timestamp, agent_id, action, detail, outcome, prev_hash, hash FROM audit_entries ORDER BY seq ASC";

constexpr int kSqliteConstraint = 19;  // the primary result code of a refused row

// How one write of a batch ended: rows written, rows refused for good, and the failure (with
// the seq it stopped at) that leaves the rest for a retry.
struct BatchOutcome {
  std::size_t stored = 0;
  std::size_t dropped = 0;
  std::optional<std::pair<std::uint64_t, std::string>> failure;
};

base::SqlResult<void> insert_row(base::SqliteConnection& conn, const AuditEntry& e) {
  auto st = conn.cached(kInsertSql);
  if (!st) return std::unexpected(st.error());
  auto& s = **st;
  if (auto r = s.bind_int64(1, static_cast<std::int64_t>(e.seq)); !r) return r;
  if (auto r = s.bind_text(2, e.timestamp); !r) return r;
  if (auto r = s.bind_text(3, e.agent_id); !r) return r;
  if (auto r = s.bind_text(4, audit_action_name(e.action)); !r) return r;
  if (auto r = s.bind_text(5, e.detail); !r) return r;
  if (auto r = s.bind_text(6, e.outcome); !r) return r;
  if (auto r = s.bind_text(7, e.prev_hash); !r) return r;
  if (auto r = s.bind_text(8, e.hash); !r) return r;
  return s.run();
}

// Writes the rows in one transaction, in order. A row the table refuses (its seq is already
// stored) is logged and skipped; any other failure commits the rows before it and stops.
BatchOutcome write_batch(base::SqlitePool& pool, const std::vector<AuditEntry>& batch) {
  BatchOutcome out;
  auto conn = pool.acquire();
  if (!conn) {
    out.failure.emplace(batch.front().seq, conn.error());
    return out;
  }
  auto tx = base::SqliteTransaction::begin_immediate(**conn);
  if (!tx) {
    out.failure.emplace(batch.front().seq, tx.error().message);
    return out;
  }
  std::size_t done = 0;
  std::size_t dropped = 0;
  for (const auto& e : batch) {
    auto r = insert_row(**conn, e);
    if (!r && (r.error().code & 0xff) == kSqliteConstraint) {
      log()->error("Audit row not stored: seq {} is already in audit_entries ({})", e.seq, r.error().message);
      ++done;
      ++dropped;
      continue;
    }
    if (!r) {
      out.failure.emplace(e.seq, r.error().message);
      break;
    }
    ++done;
  }
  if (auto c = tx->commit(); !c) {
    out.failure.emplace(batch.front().seq, c.error().message);
    return out;
  }
  out.stored = done - dropped;
  out.dropped = dropped;
  return out;
}

}  // namespace

// The one writer of a trail's rows: a bounded queue in seq order, drained on the blocking pool
// by at most one task at a time, so rows reach the table in the order they were chained.
class AuditStoreWriter : public std::enable_shared_from_this<AuditStoreWriter> {
 public:
  AuditStoreWriter(std::shared_ptr<base::SqlitePool> pool, AuditStoreOptions options)
      : pool_(std::move(pool)), options_(options), delay_(options.retry_delay) {
    options_.queue_capacity = std::max<std::size_t>(options_.queue_capacity, 1);
    options_.batch_rows = std::max<std::size_t>(options_.batch_rows, 1);
  }

  // Takes a place in the queue, waiting while it is full.
  void reserve() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reserved_ < options_.queue_capacity; });
    ++reserved_;
  }

  // Queues a row whose place was reserved; called in seq order.
  void push(AuditEntry entry) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(entry));
      if (!draining_) start = draining_ = true;
    }
    if (start) boost::asio::post(base::blocking_pool(), [self = shared_from_this()] { self->drain(); });
  }

  AuditStoreStatus status() const {
    std::lock_guard lock(mutex_);
    return status_locked();
  }

  // Lets go of the pool once every row is stored and no drain task runs any more. A drain task
  // keeps the writer alive a little past the last stored row; without this the pool, and with
  // it the file's connections, would close later on a pool thread, after the trail's owner has
  // closed the database and perhaps begun to edit or remove the file.
  bool close(std::chrono::milliseconds timeout) {
    std::shared_ptr<base::SqlitePool> pool;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !draining_; })) return false;
    pool = std::move(pool_);  // released after the lock, on the caller's thread
    return true;
  }

  bool wait(const std::function<bool(const AuditStoreStatus&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(status_locked()); });
  }

 private:
  AuditStoreStatus status_locked() const {
    AuditStoreStatus s = status_;
    s.pending = queue_.size();
    return s;
  }

  void drain() {
    for (;;) {
      std::vector<AuditEntry> batch;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          draining_ = false;
          changed_.notify_all();
          return;
        }
        const std::size_t n = std::min(queue_.size(), options_.batch_rows);
        batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      BatchOutcome out = write_batch(*pool_, batch);
      std::chrono::milliseconds retry{0};
      {
        std::lock_guard lock(mutex_);
        const std::size_t done = out.stored + out.dropped;
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(done));
        reserved_ -= done;
        status_.stored += out.stored;
        status_.dropped += out.dropped;
        if (out.failure) {
          ++status_.failed_writes;
          status_.last_failed_seq = out.failure->first;
          retry = delay_;
          delay_ = std::min(delay_ * 2, options_.max_retry_delay);
        } else {
          delay_ = options_.retry_delay;
        }
        changed_.notify_all();
      }
      if (out.failure) {
        log()->error("Audit row write failed seq={} error={}; retrying in {} ms", out.failure->first,
                     out.failure->second, retry.count());
        retry_after(retry);
        return;
      }
    }
  }

  // The queue keeps its draining mark through the wait, so no other drain starts meanwhile.
  void retry_after(std::chrono::milliseconds delay) {
    auto timer = std::make_shared<boost::asio::steady_timer>(base::blocking_pool().get_executor(), delay);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) { self->drain(); });
  }

  std::shared_ptr<base::SqlitePool> pool_;
  AuditStoreOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<AuditEntry> queue_;
  std::size_t reserved_ = 0;
  bool draining_ = false;
  AuditStoreStatus status_;
  std::chrono::milliseconds delay_;
};

std::string_view audit_action_name(AuditAction action) {
  const auto i = static_cast<std::size_t>(action);
  return i < kActionNames.size() ? kActionNames[i] : kActionNames[0];
}

std::optional<AuditAction> audit_action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i)
    if (kActionNames[i] == name) return static_cast<AuditAction>(i);
  return std::nullopt;
}

nlohmann::ordered_json audit_entry_json(const AuditEntry& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["timestamp"] = e.timestamp;
  j["agent_id"] = e.agent_id;
  j["action"] = audit_action_name(e.action);
  j["detail"] = e.detail;
  j["outcome"] = e.outcome;
  j["prev_hash"] = e.prev_hash;
  j["hash"] = e.hash;
  return j;
}

std::string compute_entry_hash(std::uint64_t seq, std::string_view timestamp, std::string_view agent_id,
                               AuditAction action, std::string_view detail, std::string_view outcome,
                               std::string_view prev_hash) {
  std::string text = std::to_string(seq);
  const std::string_view name = audit_action_name(action);
  text.reserve(text.size() + timestamp.size() + agent_id.size() + name.size() + detail.size() + outcome.size() +
               prev_hash.size());
  text.append(timestamp).append(agent_id).append(name).append(detail).append(outcome).append(prev_hash);
  return base::sha256_hex(text);
}

std::string audit_timestamp(const base::Timestamp& t) {
  std::string text = t.to_rfc3339();
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

AuditLog::AuditLog() = default;

AuditLog::~AuditLog() {
  if (writer_ && !writer_->close(AuditStoreOptions{}.drop_flush_timeout)) {
    const auto s = writer_->status();
    log()->error("Audit trail closed with {} rows not yet stored", s.pending);
  }
}

std::shared_ptr<AuditLog> AuditLog::with_db(std::shared_ptr<base::SqlitePool> pool, AuditStoreOptions options) {
  auto trail = std::make_shared<AuditLog>();
  std::optional<std::uint64_t> highest;
  if (pool) {
    if (auto conn = pool->acquire(); !conn) {
      log()->error("Audit trail not loaded: {}", conn.error());
    } else if (auto st = (*conn)->prepare(kSelectSql); !st) {
      log()->error("Audit trail not loaded: {}", st.error().message);
    } else {
      for (;;) {
        auto row = st->step();
        if (!row) {
          log()->error("Audit trail load stopped after {} entries: {}", trail->entries_.size(), row.error().message);
          break;
        }
        if (!*row) break;
        auto seq = st->column_int64_strict(0);
        if (!seq || *seq < 0) {
          log()->warn("Audit row skipped: unreadable seq {}", st->column_text_view(0));
          continue;
        }
        const auto n = static_cast<std::uint64_t>(*seq);
        highest = std::max(highest.value_or(0), n);
        std::array<std::string, 7> text;
        std::optional<std::string> bad;
        for (int col = 1; col <= 7 && !bad; ++col) {
          auto v = st->column_text_strict(col);
          if (v)
            text[static_cast<std::size_t>(col - 1)] = std::move(*v);
          else
            bad = v.error().message;
        }
        if (bad) {
          log()->warn("Audit row skipped seq={} error={}", n, *bad);
          continue;
        }
        AuditEntry e{n,
                     std::move(text[0]),
                     std::move(text[1]),
                     audit_action_from_name(text[2]).value_or(AuditAction::ToolInvoke),
                     std::move(text[3]),
                     std::move(text[4]),
                     std::move(text[5]),
                     std::move(text[6])};
        trail->tip_ = e.hash;
        trail->entries_.push_back(std::move(e));
      }
    }
    trail->writer_ = std::make_shared<AuditStoreWriter>(std::move(pool), options);
  }
  // After skipped or deleted rows the count is below the highest stored seq: follow the table
  // so that no new row collides with a stored one.
  trail->next_seq_ = std::max<std::uint64_t>(trail->entries_.size(), highest ? *highest + 1 : 0);
  if (!trail->entries_.empty()) {
    if (auto ok = trail->verify_integrity(); ok)
      log()->info("Audit trail loaded: {} entries, chain integrity OK", trail->entries_.size());
    else
      log()->error("Audit trail integrity check FAILED on boot: {}", ok.error());
  }
  return trail;
}

std::string AuditLog::record(std::string_view agent_id, AuditAction action, std::string_view detail,
                             std::string_view outcome) {
  std::string timestamp = audit_timestamp(base::Timestamp::now());
  if (writer_) writer_->reserve();
  std::unique_lock entries_lock(entries_mutex_);
  std::lock_guard tip_lock(tip_mutex_);
  AuditEntry e{
      next_seq_, std::move(timestamp), std::string(agent_id), action, std::string(detail), std::string(outcome), tip_,
      {}};
  e.hash = compute_entry_hash(e.seq, e.timestamp, e.agent_id, e.action, e.detail, e.outcome, e.prev_hash);
  ++next_seq_;
  std::string hash = e.hash;
  if (writer_) writer_->push(e);
  entries_.push_back(std::move(e));
  tip_ = hash;
  return hash;
}

std::expected<void, std::string> AuditLog::verify_integrity() const {
  std::shared_lock lock(entries_mutex_);
  std::string_view expected_prev = kGenesisHash;
  for (const auto& e : entries_) {
    if (e.prev_hash != expected_prev)
      return std::unexpected(
          fmt::format("chain break at seq {}: expected prev_hash {} but found {}", e.seq, expected_prev, e.prev_hash));
    std::string computed =
        compute_entry_hash(e.seq, e.timestamp, e.agent_id, e.action, e.detail, e.outcome, e.prev_hash);
    if (computed != e.hash)
      return std::unexpected(fmt::format("hash mismatch at seq {}: expected {} but found {}", e.seq, computed, e.hash));
    expected_prev = e.hash;
  }
  return {};
}

std::size_t AuditLog::len() const {
  std::shared_lock lock(entries_mutex_);
  return entries_.size();
}

std::vector<AuditEntry> AuditLog::recent(std::size_t n) const {
  std::shared_lock lock(entries_mutex_);
  const std::size_t k = std::min(n, entries_.size());
  return {entries_.end() - static_cast<std::ptrdiff_t>(k), entries_.end()};
}

std::string AuditLog::tip_hash() const {
  std::lock_guard lock(tip_mutex_);
  return tip_;
}

AuditStoreStatus AuditLog::store_status() const { return writer_ ? writer_->status() : AuditStoreStatus{}; }

bool AuditLog::flush(std::chrono::milliseconds timeout) const {
  return wait_store([](const AuditStoreStatus& s) { return s.pending == 0; }, timeout);
}

bool AuditLog::wait_store(const std::function<bool(const AuditStoreStatus&)>& done,
                          std::chrono::milliseconds timeout) const {
  if (!writer_) return done(AuditStoreStatus{});
  return writer_->wait(done, timeout);
}

}  // namespace kestovan::runtime::audit
