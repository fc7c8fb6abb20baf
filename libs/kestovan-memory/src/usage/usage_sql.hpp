#pragma once
// What every ledger operation shares: the connection, the error mapping, binding in order,
// the window start on the store's clock, and transactions of the default mode.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::memory::usage_sql {

using detail::Result;
using types::DuskwellError;

// One pooled connection, or the pool's time-out text as the internal error.
inline Result<base::PooledConnection> connect(const std::shared_ptr<base::SqlitePool>& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(detail::pool_error(conn.error()));
  return std::move(*conn);
}

inline DuskwellError fail(const base::SqliteError& e) { return detail::sql_error(e); }

// The window start as SQL: the store's instant bound as parameter `param` (unix seconds),
// moved by `modifier` and written in the stored form (date, "T", time, "+00:00"). Compared
// with the column as text it orders like the instants: a stored fraction sorts after the
// start's "+", so a row later within the start's own second still counts, and the
// timestamp indexes serve the comparison.
inline std::string window_start(int param, std::string_view modifier) {
  std::string s = "strftime('%Y-%m-%dT%H:%M:%S+00:00', ?";
  s += std::to_string(param);
  s += ", 'unixepoch', '";
  s += modifier;
  s += "')";
  return s;
}

inline std::string days_modifier(std::uint32_t days) { return "-" + std::to_string(days) + " days"; }

inline double unix_seconds(const base::Timestamp& t) { return static_cast<double>(t.unix_nanos()) / 1e9; }

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Integer sums come back signed; they are handed on as the same 64 bits.
inline std::uint64_t as_u64(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Binds every value in order from ?first; the first failure is kept.
struct Binder {
  base::SqliteStatement& st;
  int next = 1;
  base::SqlResult<void> result{};
  Binder& text(std::string_view v) {
    return step([&] { return st.bind_text(next, v); });
  }
  Binder& opt_text(const std::optional<std::string>& v) {
    return step([&] { return st.bind_optional_text(next, v); });
  }
  Binder& u64(std::uint64_t v) {
    const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
    return step([&] { return st.bind_int64(next, clamped); });
  }
  Binder& flag(bool v) {
    return step([&] { return st.bind_int64(next, v ? 1 : 0); });
  }
  Binder& real(double v) {
    return step([&] { return st.bind_double(next, v); });
  }
  Binder& opt_real(std::optional<double> v) {
    return step([&] { return v ? st.bind_double(next, *v) : st.bind_null(next); });
  }
  template <class F>
  Binder& step(F&& bind) {
    if (result) result = bind();
    ++next;
    return *this;
  }
};

inline std::optional<double> widen(std::optional<float> v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

// BEGIN (deferred, or as `sql` says) ... COMMIT, rolled back when the guard ends without
// commit(). A transaction of its own, or a savepoint when the connection is already inside one (the turn's
// bookkeeping batch), so a ledger write inside the batch is kept instead of failing.
class Transaction {
 public:
  static base::SqlResult<Transaction> begin(base::SqliteConnection& conn, std::string_view sql = "BEGIN") {
    const bool nested = conn.in_transaction();
    // Through the statement cache: several ledger writes a turn would parse these again each.
    if (auto r = conn.run_cached(nested ? std::string_view("SAVEPOINT usage_tx") : sql); !r)
      return std::unexpected(r.error());
    return Transaction(&conn, nested);
  }
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), nested_(o.nested_) { o.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction() {
    if (!conn_) return;
    if (nested_) {
      (void)conn_->exec("ROLLBACK TO usage_tx");
      (void)conn_->exec("RELEASE usage_tx");
    } else if (conn_->in_transaction()) {
      (void)conn_->exec("ROLLBACK");
    }
  }
  base::SqlResult<void> commit() {
    auto r = conn_->run_cached(nested_ ? "RELEASE usage_tx" : "COMMIT");
    if (r) conn_ = nullptr;
    return r;
  }

 private:
  Transaction(base::SqliteConnection* conn, bool nested) : conn_(conn), nested_(nested) {}
  base::SqliteConnection* conn_;
  bool nested_;
};

// Prepares `sql`, lets `bind` bind it, and reads one row with `read` (none: `fallback`).
template <class T, class Bind, class Read>
Result<T> single_row(base::SqliteConnection& conn, const std::string& sql, Bind&& bind, Read&& read, T fallback) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(fail(st.error()));
  if (auto b = bind(*st); !b) return std::unexpected(fail(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(fail(row.error()));
  if (!*row) return fallback;
  return read(*st);
}

// Strict reads of one row; the first failure is kept and later reads give zeros.
struct Cells {
  const base::SqliteStatement& st;
  base::SqlResult<void> result{};
  std::int64_t i64(int col) {
    if (!result) return 0;
    auto v = st.column_int64_strict(col);
    if (!v) return keep(v.error()), 0;
    return *v;
  }
  std::uint64_t u64(int col) { return as_u64(i64(col)); }
  double real(int col) {
    if (!result) return 0.0;
    auto v = st.column_double_strict(col);
    if (!v) return keep(v.error()), 0.0;
    return *v;
  }
  std::string text(int col) {
    if (!result) return {};
    auto v = st.column_text_strict(col);
    if (!v) return keep(v.error()), std::string();
    return std::move(*v);
  }
  std::optional<std::string> opt_text(int col) {
    if (!result) return std::nullopt;
    auto v = st.column_optional_text(col);
    if (!v) return keep(v.error()), std::nullopt;
    return std::move(*v);
  }
  std::optional<double> opt_real(int col) {
    if (!result || st.column_type(col) == base::SqlType::Null) return std::nullopt;
    return real(col);
  }
  void keep(const base::SqliteError& e) { result = std::unexpected(e); }
};

// Prepares `sql`, lets `bind` bind it, and hands every row to `each` as Cells; the first
// failure (of a statement or a cell) ends the walk.
template <class Bind, class Each>
Result<void> each_row(base::SqliteConnection& conn, const std::string& sql, Bind&& bind, Each&& each) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(fail(st.error()));
  if (auto b = bind(*st); !b) return std::unexpected(fail(b.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(fail(row.error()));
    if (!*row) return {};
    Cells cells{*st};
    each(cells);
    if (!cells.result) return std::unexpected(fail(cells.result.error()));
  }
}

// Binds the store's instant as ?1.
inline auto bind_now(double now) {
  return [now](base::SqliteStatement& st) { return st.bind_double(1, now); };
}
inline auto bind_nothing() {
  return [](base::SqliteStatement&) { return base::SqlResult<void>{}; };
}

}  // namespace kestovan::memory::usage_sql
