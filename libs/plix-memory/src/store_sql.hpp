#pragma once
// Shared pieces of the graph store's sources: error texts, the write scopes and row decoding.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "plix/memory/node.hpp"
#include "plix/memory/store.hpp"

namespace plix::memory::detail {

inline std::string sql_text(const base::SqliteError& e) { return e.message; }

inline std::int64_t now_unix() { return base::Timestamp::now().unix_seconds(); }

// Transaction control through the connection's statement cache, with this library's error text.
inline std::expected<void, std::string> run_control(base::SqliteConnection& conn, std::string_view sql) {
  if (auto r = conn.run_cached(sql); !r) return std::unexpected(sql_text(r.error()));
  return {};
}

// The scope of one write: a savepoint inside a transaction the caller holds, otherwise a
// transaction of its own taken with BEGIN IMMEDIATE, so it holds the write lock from its start
// (and waits for it under the busy timeout) instead of failing when a read lock must be raised.
// Scopes nest strictly, so one savepoint name serves them all: RELEASE and ROLLBACK TO reach
// the innermost savepoint of that name, which is this scope's own.
class WriteScope {
 public:
  static std::expected<WriteScope, std::string> begin(base::SqliteConnection& conn) {
    const bool nested = conn.in_transaction();
    if (auto r = run_control(conn, nested ? "SAVEPOINT plix_w" : "BEGIN IMMEDIATE"); !r)
      return std::unexpected(r.error());
    WriteScope scope(&conn, nested);
    if (const auto* held = DeferredFullText::of(conn)) {
      scope.held_serial_ = held->serial();
      scope.held_mark_ = held->held();
    }
    return scope;
  }
  WriteScope(WriteScope&& o) noexcept
      : conn_(o.conn_), savepoint_(o.savepoint_), held_serial_(o.held_serial_), held_mark_(o.held_mark_) {
    o.conn_ = nullptr;
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  WriteScope& operator=(WriteScope&&) = delete;
  ~WriteScope() {
    if (!conn_) return;
    // The full-text rows held back since this scope began go with its rows; a deferral made
    // after it began holds only rows of this scope.
    if (auto* held = DeferredFullText::of(*conn_)) held->drop_from(held->serial() == held_serial_ ? held_mark_ : 0);
    if (!savepoint_) {
      if (conn_->in_transaction()) (void)run_control(*conn_, "ROLLBACK");
    } else {
      (void)run_control(*conn_, "ROLLBACK TO plix_w");
      (void)run_control(*conn_, "RELEASE plix_w");
    }
  }
  std::expected<void, std::string> commit() {
    if (auto r = run_control(*conn_, savepoint_ ? "RELEASE plix_w" : "COMMIT"); !r) return r;
    conn_ = nullptr;
    return {};
  }

 private:
  WriteScope(base::SqliteConnection* conn, bool savepoint) : conn_(conn), savepoint_(savepoint) {}
  base::SqliteConnection* conn_;
  bool savepoint_;
  std::uint64_t held_serial_ = 0;  // the deferral of full-text rows when the scope began (0: none)
  std::size_t held_mark_ = 0;      // and how many rows it held then
};

// Runs `fn` (returning std::expected<T, std::string>) in one write scope, committed when it
// succeeds and rolled back when it fails.
template <class F>
auto in_write_scope(base::SqliteConnection& conn, F&& fn) -> std::invoke_result_t<F> {
  auto scope = WriteScope::begin(conn);
  if (!scope) return std::unexpected(scope.error());
  auto result = fn();
  if (!result) return result;
  if (auto c = scope->commit(); !c) return std::unexpected(c.error());
  return result;
}

// A read transaction, so several statements see one state of the file.
class ReadScope {
 public:
  explicit ReadScope(base::SqliteConnection& conn) : conn_(&conn) {
    if (conn.in_transaction() || !run_control(conn, "BEGIN")) conn_ = nullptr;
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  // Whether this scope began the transaction (not when the caller held one or BEGIN failed).
  bool began() const { return conn_ != nullptr; }
  ~ReadScope() {
    if (conn_ && conn_->in_transaction()) (void)run_control(*conn_, "COMMIT");
  }

 private:
  base::SqliteConnection* conn_;
};

// A stored payload decoded; the latest decodings are remembered by their whole text (store.cpp).
std::expected<PlixMemoryNode, std::string> parse_payload(std::string_view text);

// Every row's payload (column 0) decoded, in the statement's order; the first bad row fails all.
inline std::expected<std::vector<PlixMemoryNode>, std::string> read_payload_rows(base::SqliteStatement& st) {
  std::vector<PlixMemoryNode> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    auto text = st.column_text_strict(0);
    if (!text) return std::unexpected(sql_text(text.error()));
    auto node = parse_payload(*text);
    if (!node) return std::unexpected(node.error());
    out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace plix::memory::detail
