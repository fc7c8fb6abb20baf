#pragma once
// A small SQLite layer: one connection type with a per-connection statement cache, a
// statement wrapper with typed binds and reads, and a fixed-size connection pool.
// SQLite's own header stays in the .cpp; callers see only forward declarations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestovan::base {

struct SqliteError {
  int code = 0;         // SQLite result code (extended), or -1 for errors of this layer
  std::string message;  // SQLite's error text
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

// SQLite's storage classes as sqlite3_column_type reports them.
enum class SqlType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// One prepared statement. Binds are 1-based (?1 is index 1); columns are 0-based.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  SqliteStatement& operator=(SqliteStatement&& o) noexcept;
  ~SqliteStatement();

  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_double(int index, double value);
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  int parameter_count() const;

  // Steps once: true when a row is available, false when the statement is done.
  SqlResult<bool> step();
  // Steps to completion, expecting no rows back (INSERT/UPDATE/DELETE).
  SqlResult<void> run();
  void reset();  // resets and clears bindings

  int column_count() const;
  SqlType column_type(int col) const;
  // Typed reads follow the strict rules the stores need: the *_strict forms fail on a
  // cell of another storage class; the plain forms convert like SQLite does.
  SqlResult<std::string> column_text_strict(int col) const;                   // TEXT only
  SqlResult<std::optional<std::string>> column_optional_text(int col) const;  // TEXT or NULL
  SqlResult<std::vector<std::uint8_t>> column_blob_strict(int col) const;     // BLOB (or TEXT bytes)
  SqlResult<std::int64_t> column_int64_strict(int col) const;                 // INTEGER only
  SqlResult<std::optional<std::int64_t>> column_optional_int64(int col) const;
  SqlResult<double> column_double_strict(int col) const;          // REAL or INTEGER
  std::string_view column_text_view(int col) const;               // raw, any class
  std::span<const std::uint8_t> column_blob_view(int col) const;  // raw, any class
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_name(int col) const;

  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  SqliteError error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A cached statement borrowed from a connection; reset and unbound when the lease ends.
class StatementLease {
 public:
  explicit StatementLease(SqliteStatement* stmt) : stmt_(stmt) {}
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  StatementLease(StatementLease&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  ~StatementLease() {
    if (stmt_) stmt_->reset();
  }
  SqliteStatement* operator->() const { return stmt_; }
  SqliteStatement& operator*() const { return *stmt_; }

 private:
  SqliteStatement* stmt_;
};

struct SqliteOpenOptions {
  bool read_only = false;
  bool create = true;
  bool uri = true;
  bool no_mutex = true;  // multi-thread mode: one thread uses a connection at a time
};

class SqliteConnection {
 public:
  static SqlResult<std::unique_ptr<SqliteConnection>> open(const std::string& path, SqliteOpenOptions options = {});
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs a batch of statements (sqlite3_exec).
  SqlResult<void> exec(std::string_view sql);
  // Prepares a statement owned by the caller.
  SqlResult<SqliteStatement> prepare(std::string_view sql);
  // Prepares once per connection and keeps the statement for the next caller.
  SqlResult<StatementLease> cached(std::string_view sql);
  // Runs one statement without results through the cache: transaction control runs several
  // times per turn on the same connections, and sqlite3_exec would parse it again each time.
  SqlResult<void> run_cached(std::string_view sql);
  std::int64_t changes() const;
  bool in_transaction() const;
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class SqliteTransaction;
  friend class SqliteWriteBatch;
  friend class SqlitePool;
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
  bool batched_ = false;  // the connection of an open SqliteWriteBatch
  // Kept for the pool: whether the lease has committed a write, whether it is writing (taken
  // to write, or in a BEGIN IMMEDIATE), and the thread that holds it.
  bool committed_ = false;
  std::atomic<bool> writing_{false};
  std::thread::id holder_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when the guard ends without commit(). Inside an open
// SqliteWriteBatch it is a savepoint of the batch's transaction instead.
class SqliteTransaction {
 public:
  static SqlResult<SqliteTransaction> begin_immediate(SqliteConnection& conn);
  SqliteTransaction(SqliteTransaction&& o) noexcept : conn_(o.conn_), savepoint_(o.savepoint_) { o.conn_ = nullptr; }
  SqliteTransaction(const SqliteTransaction&) = delete;
  ~SqliteTransaction();
  SqlResult<void> commit();

 private:
  SqliteTransaction(SqliteConnection* conn, bool savepoint) : conn_(conn), savepoint_(savepoint) {}
  SqliteConnection* conn_;
  bool savepoint_;
};

class SqlitePool;

// A connection checked out of the pool; given back when destroyed. Inside an open
// SqliteWriteBatch it only borrows the batch's connection.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<SqlitePool> pool, std::unique_ptr<SqliteConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)), in_use_(conn_.get()) {}
  explicit PooledConnection(SqliteConnection* borrowed) : in_use_(borrowed) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();
  SqliteConnection* operator->() const { return in_use_; }
  SqliteConnection& operator*() const { return *in_use_; }

 private:
  std::shared_ptr<SqlitePool> pool_;
  std::unique_ptr<SqliteConnection> conn_;
  SqliteConnection* in_use_ = nullptr;
};

struct SqlitePoolOptions {
  std::string path;
  SqliteOpenOptions open;
  std::size_t max_size = 16;
  std::chrono::milliseconds acquire_timeout{30000};
  // How long a write waits for the connection that committed last while another thread
  // writes on it, before it takes another one (and SQLite's own wait for the lock).
  std::chrono::milliseconds warm_write_wait{100};
  std::string init_sql;  // batch run on every new connection before first use
};

// The pool's own failure text when no connection comes in time.
inline constexpr std::string_view kPoolTimeoutText = "timed out waiting for connection";

class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
 public:
  // Opens every connection up front; fails with the time-out text (plus ": " and the last
  // connection error) when they cannot all be opened and set up within the time-out.
  static std::expected<std::shared_ptr<SqlitePool>, std::string> open(SqlitePoolOptions options);

  // Waits at most the acquire time-out for a free connection: the one that committed last
  // when it is free (its page cache is the one still valid), else the one given back last.
  std::expected<PooledConnection, std::string> acquire();
  std::expected<PooledConnection, std::string> acquire_for(std::chrono::milliseconds timeout);
  // The same for a lease that is about to write, except that while another thread holds the
  // connection that committed last in a write (which this write would wait for in SQLite in
  // any case) it waits a little for that one to come back first.
  std::expected<PooledConnection, std::string> acquire_to_write();

  std::size_t size() const { return options_.max_size; }
  std::size_t idle() const;
  const SqlitePoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  explicit SqlitePool(SqlitePoolOptions options) : options_(std::move(options)) {}
  void give_back(std::unique_ptr<SqliteConnection> conn);
  std::expected<PooledConnection, std::string> take(std::chrono::milliseconds timeout, bool to_write);

  friend class SqliteWriteBatch;
  SqlitePoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
  // The connection that committed last. A connection drops its whole page cache when it
  // finds that another one has committed since its last read, so this is the one connection
  // whose cache still holds what the last turns read and wrote.
  SqliteConnection* warm_ = nullptr;
  std::string last_error_;
};

// Writes that belong together share one transaction (one commit, one sync of the journal):
// while the batch is open, every acquire() of its pool on the thread that opened it hands out
// the batch's connection, and a SqliteTransaction begun there becomes a savepoint. commit()
// ends it; a batch that ends without commit rolls back. Open and end it on one thread, with no
// suspension in between: other work on that thread would join it. A batch opened while one is
// already open on the same pool and thread joins the outer one.
class SqliteWriteBatch {
 public:
  static std::expected<SqliteWriteBatch, std::string> begin(const std::shared_ptr<SqlitePool>& pool);
  SqliteWriteBatch(SqliteWriteBatch&& o) noexcept
      : pool_(o.pool_), conn_(std::move(o.conn_)), registered_(std::exchange(o.registered_, false)) {
    o.conn_.reset();
  }
  SqliteWriteBatch(const SqliteWriteBatch&) = delete;
  SqliteWriteBatch& operator=(const SqliteWriteBatch&) = delete;
  SqliteWriteBatch& operator=(SqliteWriteBatch&&) = delete;
  ~SqliteWriteBatch();
  SqlResult<void> commit();

  // The connection of the batch open on `pool` on this thread, if any.
  static SqliteConnection* open_on_this_thread(const SqlitePool* pool);

 private:
  SqliteWriteBatch() = default;
  void finish();
  const SqlitePool* pool_ = nullptr;
  std::optional<PooledConnection> conn_;  // empty for a batch that joined an outer one
  bool registered_ = false;
};

}  // namespace kestovan::base
