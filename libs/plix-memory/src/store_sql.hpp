#pragma once
// Shared pieces of the graph store's sources: error texts, the write scopes and row decoding.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "plix/memory/node.hpp"

namespace plix::memory::detail {

inline std::string sql_text(const base::SqliteError& e) { return e.message; }

inline std::int64_t now_unix() { return base::Timestamp::now().unix_seconds(); }

// The scope of one write: a savepoint inside a transaction the caller holds, otherwise a
// transaction of its own taken with BEGIN IMMEDIATE, so it holds the write lock from its start
// (and waits for it under the busy timeout) instead of failing when a read lock must be raised.
class WriteScope {
 public:
  static std::expected<WriteScope, std::string> begin(base::SqliteConnection& conn) {
    if (conn.in_transaction()) {
      std::string name = "plix_w" + std::to_string(counter().fetch_add(1));
      if (auto r = conn.exec("SAVEPOINT " + name); !r) return std::unexpected(sql_text(r.error()));
      return WriteScope(&conn, std::move(name));
    }
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(sql_text(r.error()));
    return WriteScope(&conn, {});
  }
  WriteScope(WriteScope&& o) noexcept : conn_(o.conn_), savepoint_(std::move(o.savepoint_)) { o.conn_ = nullptr; }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  WriteScope& operator=(WriteScope&&) = delete;
  ~WriteScope() {
    if (!conn_) return;
    if (savepoint_.empty()) {
      if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    } else {
      (void)conn_->exec("ROLLBACK TO " + savepoint_);
      (void)conn_->exec("RELEASE " + savepoint_);
    }
  }
  std::expected<void, std::string> commit() {
    auto r = conn_->exec(savepoint_.empty() ? std::string("COMMIT") : "RELEASE " + savepoint_);
    if (!r) return std::unexpected(sql_text(r.error()));
    conn_ = nullptr;
    return {};
  }

 private:
  WriteScope(base::SqliteConnection* conn, std::string savepoint) : conn_(conn), savepoint_(std::move(savepoint)) {}
  static std::atomic<std::uint64_t>& counter() {
    static std::atomic<std::uint64_t> n{0};
    return n;
  }
  base::SqliteConnection* conn_;
  std::string savepoint_;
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
    if (conn.in_transaction() || !conn.exec("BEGIN")) conn_ = nullptr;
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  ~ReadScope() {
    if (conn_ && conn_->in_transaction()) (void)conn_->exec("COMMIT");
  }

 private:
  base::SqliteConnection* conn_;
};

inline std::expected<PlixMemoryNode, std::string> parse_payload(std::string_view text) {
  auto n = node_from_json(text);
  if (!n) return std::unexpected(n.error().to_string());
  return std::move(*n);
}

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
