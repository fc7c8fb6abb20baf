#include "kestovan/base/sqlite_pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "sqlite_wal_writes.hpp"

namespace kestovan::base {

namespace {

SqliteError db_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError{rc, msg ? msg : sqlite3_errstr(rc)};
}

SqliteError type_error(int col, const char* wanted, int actual) {
  static constexpr const char* kNames[] = {"?", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  const char* got = actual >= 1 && actual <= 5 ? kNames[actual] : "?";
  return SqliteError{SQLITE_MISMATCH, "Invalid column type " + std::string(got) + " at index " + std::to_string(col) +
                                          ", expected " + wanted};
}

// The pool's time-out text, with the last connection error when there is one.
std::string timeout_text(const std::string& last_error) {
  std::string text(kPoolTimeoutText);
  if (!last_error.empty()) text += ": " + last_error;
  return text;
}

// Once, before the first open. SQLite keeps its memory figures under one global mutex that
// every allocation of every connection takes; with several threads writing at once (a turn's
// saves, the graph memory, the audit trail) they queue on it, and nothing here reads those
// figures. The setting only takes before SQLite initialises, which the first open does. Then
// the file layer that writes a commit's log frames in one run instead of two calls a frame.
void configure_sqlite() {
  [[maybe_unused]] static const int configured = [] {
    const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)detail::install_wal_write_coalescing();
    return rc;
  }();
}

}  // namespace

// ---- SqliteStatement ----

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteError SqliteStatement::error(int rc) const { return db_error(db_, rc); }

SqlResult<void> SqliteStatement::bind_text(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must stay a blob, not NULL: SQLite needs a non-null pointer for that.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? static_cast<const void*>(&kEmpty) : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> SqliteStatement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> SqliteStatement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> SqliteStatement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqlResult<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

SqlResult<void> SqliteStatement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void SqliteStatement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

SqlType SqliteStatement::column_type(int col) const { return static_cast<SqlType>(sqlite3_column_type(stmt_, col)); }

SqlResult<std::string> SqliteStatement::column_text_strict(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_TEXT) return std::unexpected(type_error(col, "TEXT", t));
  auto v = column_text_view(col);
  return std::string(v);
}

SqlResult<std::optional<std::string>> SqliteStatement::column_optional_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return std::unexpected(type_error(col, "TEXT", t));
  return std::optional<std::string>(std::string(column_text_view(col)));
}

SqlResult<std::vector<std::uint8_t>> SqliteStatement::column_blob_strict(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_BLOB && t != SQLITE_TEXT) return std::unexpected(type_error(col, "BLOB", t));
  auto v = column_blob_view(col);
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

SqlResult<std::int64_t> SqliteStatement::column_int64_strict(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_INTEGER) return std::unexpected(type_error(col, "INTEGER", t));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<std::optional<std::int64_t>> SqliteStatement::column_optional_int64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return std::unexpected(type_error(col, "INTEGER", t));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<double> SqliteStatement::column_double_strict(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(stmt_, col);
  return std::unexpected(type_error(col, "REAL", t));
}

std::string_view SqliteStatement::column_text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return {p, static_cast<std::size_t>(n)};
}

std::span<const std::uint8_t> SqliteStatement::column_blob_view(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return {p, static_cast<std::size_t>(n)};
}

std::int64_t SqliteStatement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double SqliteStatement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string SqliteStatement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---- SqliteConnection ----

SqlResult<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path,
                                                                    SqliteOpenOptions options) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        SqliteError{-1, "nul byte found in provided data at position: " + std::to_string(path.find('\0'))});
  }
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  configure_sqlite();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = db_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

SqliteConnection::~SqliteConnection() {
  cache_.clear();  // statements first, then the handle
  sqlite3_close_v2(db_);
}

SqlResult<void> SqliteConnection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, err ? err : sqlite3_errmsg(db_)};
    sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

SqlResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return SqliteStatement(db_, stmt);
}

SqlResult<StatementLease> SqliteConnection::cached(std::string_view sql) {
  // A turn looks up some thirty statements, nearly all longer than a short string: the lookup
  // key is a buffer this thread keeps, so a hit allocates nothing.
  thread_local std::string key;
  key.assign(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    it = cache_.emplace(key, std::make_unique<SqliteStatement>(std::move(*st))).first;
  }
  return StatementLease(it->second.get());
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string SqliteConnection::last_error() const { return sqlite3_errmsg(db_); }

// ---- SqliteTransaction ----

SqlResult<void> SqliteConnection::run_cached(std::string_view sql) {
  auto st = cached(sql);
  if (!st) return std::unexpected(st.error());
  return (*st)->run();
}

SqlResult<SqliteTransaction> SqliteTransaction::begin_immediate(SqliteConnection& conn) {
  // Inside a write batch the batch already holds the write lock; a savepoint keeps this
  // guard's all-or-nothing without ending the batch's transaction.
  const bool savepoint = conn.batched_ && conn.in_transaction();
  conn.writing_.store(true);  // a write that wants this connection waits for it meanwhile
  auto r = conn.run_cached(savepoint ? "SAVEPOINT batched_write" : "BEGIN IMMEDIATE");
  if (!r) {
    if (!savepoint) conn.writing_.store(false);
    return std::unexpected(r.error());
  }
  return SqliteTransaction(&conn, savepoint);
}

SqliteTransaction::~SqliteTransaction() {
  if (!conn_) return;
  if (savepoint_) {
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK TO batched_write; RELEASE batched_write");
    return;
  }
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_->writing_.store(false);
}

SqlResult<void> SqliteTransaction::commit() {
  if (!conn_) return {};
  auto r = conn_->run_cached(savepoint_ ? "RELEASE batched_write" : "COMMIT");
  if (r) {
    // Past its own transaction the lease no longer holds the write lock a writer would wait for.
    if (!savepoint_) conn_->writing_.store(false);
    conn_ = nullptr;
  }
  return r;
}

// ---- SqliteWriteBatch ----

namespace {
struct OpenBatch {
  const SqlitePool* pool;
  SqliteConnection* conn;
};
thread_local std::vector<OpenBatch> t_open_batches;
}  // namespace

SqliteConnection* SqliteWriteBatch::open_on_this_thread(const SqlitePool* pool) {
  for (const auto& b : t_open_batches)
    if (b.pool == pool) return b.conn;
  return nullptr;
}

std::expected<SqliteWriteBatch, std::string> SqliteWriteBatch::begin(const std::shared_ptr<SqlitePool>& pool) {
  SqliteWriteBatch batch;
  batch.pool_ = pool.get();
  if (open_on_this_thread(pool.get())) return batch;  // joins the outer batch
  auto conn = pool->acquire_to_write();
  if (!conn) return std::unexpected(conn.error());
  if (auto r = (*conn)->run_cached("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error().message);
  (*conn)->batched_ = true;
  t_open_batches.push_back({pool.get(), &**conn});
  batch.conn_ = std::move(*conn);
  batch.registered_ = true;
  return batch;
}

void SqliteWriteBatch::finish() {
  if (!registered_) return;
  registered_ = false;
  std::erase_if(t_open_batches, [&](const OpenBatch& b) { return b.pool == pool_; });
  (**conn_).batched_ = false;
  conn_.reset();  // a transaction still open is rolled back as the connection goes back
}

SqlResult<void> SqliteWriteBatch::commit() {
  if (!registered_) return {};
  auto r = (*conn_)->run_cached("COMMIT");
  finish();
  return r;
}

SqliteWriteBatch::~SqliteWriteBatch() { finish(); }

// ---- Pool ----

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

std::expected<std::shared_ptr<SqlitePool>, std::string> SqlitePool::open(SqlitePoolOptions options) {
  if (options.max_size == 0) options.max_size = 1;
  if (options.acquire_timeout.count() < 1) options.acquire_timeout = std::chrono::milliseconds(1);
  std::shared_ptr<SqlitePool> pool(new SqlitePool(std::move(options)));
  const auto deadline = std::chrono::steady_clock::now() + pool->options_.acquire_timeout;
  std::string last_error;
  while (pool->idle_.size() < pool->options_.max_size) {
    auto conn = SqliteConnection::open(pool->options_.path, pool->options_.open);
    if (conn && !pool->options_.init_sql.empty()) {
      if (auto r = (*conn)->exec(pool->options_.init_sql); !r) {
        conn = std::unexpected(r.error());
      }
    }
    if (conn) {
      sqlite3_commit_hook((*conn)->db_,
                          [](void* c) {
                            static_cast<SqliteConnection*>(c)->committed_ = true;
                            return 0;
                          },
                          conn->get());
      pool->idle_.push_back(std::move(*conn));
      continue;
    }
    last_error = conn.error().message;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(timeout_text(last_error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pool;
}

std::expected<PooledConnection, std::string> SqlitePool::acquire() { return take(options_.acquire_timeout, false); }

std::expected<PooledConnection, std::string> SqlitePool::acquire_for(std::chrono::milliseconds timeout) {
  return take(timeout, false);
}

std::expected<PooledConnection, std::string> SqlitePool::acquire_to_write() {
  return take(options_.acquire_timeout, true);
}

std::expected<PooledConnection, std::string> SqlitePool::take(std::chrono::milliseconds timeout, bool to_write) {
  if (!t_open_batches.empty()) {
    if (SqliteConnection* batched = SqliteWriteBatch::open_on_this_thread(this)) return PooledConnection(batched);
  }
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + timeout;
  // A write that finds the warm connection in another write waits for it, as SQLite would
  // make it wait for that write's lock anyway; past this it takes another connection (and
  // SQLite's own wait), so a writer stuck behind its holder fails as it did before.
  const auto warm_deadline = now + std::min(timeout, options_.warm_write_wait);
  bool wait_for_warm = to_write;
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  auto warm_idle = [&] {
    return std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c.get() == warm_; });
  };
  auto pick = idle_.end();
  for (;;) {
    if (pick = warm_idle(); pick != idle_.end()) break;
    wait_for_warm = wait_for_warm && warm_ && warm_->holder_ != me && warm_->writing_.load();
    if (!wait_for_warm && !idle_.empty()) {
      pick = idle_.end() - 1;
      break;
    }
    if (available_.wait_until(lock, wait_for_warm ? warm_deadline : deadline) == std::cv_status::timeout) {
      if (wait_for_warm && std::chrono::steady_clock::now() < deadline) {
        wait_for_warm = false;
        continue;
      }
      if (idle_.empty()) return std::unexpected(timeout_text(last_error_));
      if (pick = warm_idle(); pick == idle_.end()) pick = idle_.end() - 1;
      break;
    }
  }
  auto conn = std::move(*pick);
  idle_.erase(pick);
  conn->holder_ = me;
  if (to_write) conn->writing_.store(true);
  lock.unlock();
  return PooledConnection(shared_from_this(), std::move(conn));
}

void SqlitePool::give_back(std::unique_ptr<SqliteConnection> conn) {
  // A caller that left a transaction open must not hand its locks to the next user.
  if (conn->in_transaction()) {
    if (auto r = conn->exec("ROLLBACK"); !r) {
      std::lock_guard lock(mutex_);
      last_error_ = r.error().message;
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(conn->committed_, false)) warm_ = conn.get();
    conn->writing_.store(false);
    conn->holder_ = {};
    idle_.push_back(std::move(conn));
  }
  // Waiters may want this connection in particular.
  available_.notify_all();
}

std::size_t SqlitePool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace kestovan::base
