#include "kestovan/base/sqlite_pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestovan::base {
namespace {

SqlitePoolOptions options_for(const std::filesystem::path& path, std::size_t size) {
  SqlitePoolOptions o;
  o.path = path.string();
  o.max_size = size;
  o.acquire_timeout = std::chrono::milliseconds(200);
  o.init_sql = "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;";
  return o;
}

TEST(SqlitePool, EveryConnectionRunsTheSetUpBatch) {
  test::TempDir dir;
  auto pool = SqlitePool::open(options_for(dir / "a.db", 3));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->idle(), 3u);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c) << c.error();
    auto st = (*c)->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 1);
    auto jm = (*c)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(jm && *jm->step());
    EXPECT_EQ(jm->column_text_view(0), "wal");
    held.push_back(std::move(*c));
  }
  // All three are out: the next caller times out with the pool's text.
  auto none = (*pool)->acquire();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "timed out waiting for connection");
  held.pop_back();
  EXPECT_TRUE((*pool)->acquire());
}

TEST(SqlitePool, OpenFailureCarriesTheLastConnectionError) {
  test::TempDir dir;
  auto pool = SqlitePool::open(options_for(dir / "missing" / "a.db", 2));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "timed out waiting for connection: unable to open database file");
}

TEST(SqlitePool, SetUpFailureMakesTheConnectionUnusable) {
  test::TempDir dir;
  auto o = options_for(dir / "a.db", 1);
  o.init_sql = "THIS IS NOT SQL";
  auto pool = SqlitePool::open(o);
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().find("timed out waiting for connection: near \"THIS\""), std::string::npos) << pool.error();
}

TEST(SqlitePool, ConnectionLeftInATransactionIsRolledBackOnReturn) {
  test::TempDir dir;
  auto pool = SqlitePool::open(options_for(dir / "a.db", 1));
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE((*c)->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  }
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  auto st = (*c)->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 0);
}

TEST(SqliteStatement, CachedStatementsAreReusedAndReset) {
  test::TempDir dir;
  auto conn = SqliteConnection::open((dir / "a.db").string());
  ASSERT_TRUE(conn);
  auto& db = **conn;
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT, v BLOB)"));
  for (int i = 0; i < 3; ++i) {
    auto st = db.cached("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind_text(1, "k" + std::to_string(i)));
    ASSERT_TRUE((*st)->bind_blob(2, std::span<const std::uint8_t>()));
    ASSERT_TRUE((*st)->run());
  }
  auto a = db.cached("SELECT k, v FROM t ORDER BY k");
  const SqliteStatement* pa = &**a;
  {
    auto tmp = std::move(a);
  }
  auto b = db.cached("SELECT k, v FROM t ORDER BY k");
  EXPECT_EQ(pa, &**b);  // same prepared statement, handed out again
  int rows = 0;
  while (*(*b)->step()) {
    EXPECT_EQ((*b)->column_type(1), SqlType::Blob);  // empty blob stays a blob
    auto blob = (*b)->column_blob_strict(1);
    ASSERT_TRUE(blob);
    EXPECT_TRUE(blob->empty());
    auto not_int = (*b)->column_int64_strict(0);
    EXPECT_FALSE(not_int);
    ++rows;
  }
  EXPECT_EQ(rows, 3);
}

// The lookup key is one buffer reused for every text: a shorter text after a longer one, or a
// text that starts like a cached one, must still find its own statement, on any connection.
TEST(SqliteStatement, CachedLookupFindsEachTextsOwnStatement) {
  test::TempDir dir;
  auto first = SqliteConnection::open((dir / "a.db").string());
  auto second = SqliteConnection::open((dir / "a.db").string());
  ASSERT_TRUE(first && second);
  const std::string long_text = "SELECT 'a long statement text, well past any short string buffer' || ?1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {long_text, "a long statement text, well past any short string buffer!"},
      {"SELECT ?1", "!"},
      {"SELECT ?1 || ?1", "!!"},
      {long_text, "a long statement text, well past any short string buffer!"},
  };
  for (SqliteConnection* db : {first->get(), second->get()}) {
    std::vector<const SqliteStatement*> seen;
    for (const auto& [sql, want] : cases) {
      auto st = db->cached(sql);
      ASSERT_TRUE(st) << sql;
      ASSERT_TRUE((*st)->bind_text(1, "!"));
      ASSERT_TRUE(*(*st)->step()) << sql;
      EXPECT_EQ((*st)->column_text_view(0), want) << sql;
      seen.push_back(&**st);
    }
    EXPECT_EQ(seen[0], seen[3]);  // the long text found its statement again
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_NE(seen[0], seen[1]);
  }
}

TEST(SqliteConnection, PathWithNulByteIsRefusedBeforeOpening) {
  auto conn = SqliteConnection::open(std::string("a\0b.db", 6));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "nul byte found in provided data at position: 1");
}

TEST(SqlitePool, ThreadsShareTheConnectionsWithoutLosingWrites) {
  test::TempDir dir;
  auto pool = SqlitePool::open(options_for(dir / "a.db", 4));
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t (x INTEGER)"));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto c = (*pool)->acquire_for(std::chrono::seconds(10));
        if (!c) {
          ++failures;
          continue;
        }
        auto st = (*c)->cached("INSERT INTO t VALUES (?1)");
        if (!st || !(*st)->bind_int64(1, t * 1000 + i) || !(*st)->run()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto c = (*pool)->acquire();
  auto st = (*c)->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 400);
}

// A connection's page cache lasts only while no other connection commits, so the pool hands
// out the one that committed last whenever it is free. A write that finds it out in another
// thread's write waits for it (SQLite would make it wait for that lock anyway); one that finds
// it out with a reader, or held by its own thread, takes another connection at once.
TEST(SqlitePool, HandsOutTheConnectionThatCommittedLast) {
  test::TempDir dir;
  // A wait for the warm connection far longer than any stall of a loaded machine: a write that
  // should not wait shows it by coming back well before, one that should gets it for sure.
  SqlitePoolOptions options = options_for(dir / "a.db", 3);
  options.acquire_timeout = std::chrono::seconds(60);
  options.warm_write_wait = std::chrono::seconds(30);
  auto pool = SqlitePool::open(options);
  ASSERT_TRUE(pool);
  auto commit_on = [](PooledConnection& c, int x) {
    auto st = c->cached("INSERT INTO t VALUES (?1)");
    return st && (*st)->bind_int64(1, x) && (*st)->run();
  };
  sqlite3* warm = nullptr;
  {
    auto reader = (*pool)->acquire();
    auto writer = (*pool)->acquire();
    ASSERT_TRUE(reader && writer);
    ASSERT_TRUE((*writer)->exec("CREATE TABLE t (x INTEGER)"));
    warm = (*writer)->raw();
    (void)(*reader)->exec("SELECT 1");
  }  // the reader goes back last
  for (int i = 0; i < 2; ++i) {
    auto c = i == 0 ? (*pool)->acquire() : (*pool)->acquire_to_write();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->raw(), warm) << i;
  }

  // Out with a reader, or with this thread: a write takes another connection without waiting.
  for (bool same_thread : {false, true}) {
    auto held = (*pool)->acquire();
    ASSERT_EQ((*held)->raw(), warm);
    std::optional<SqliteTransaction> tx;
    if (same_thread) tx.emplace(std::move(*SqliteTransaction::begin_immediate(**held)));
    const auto t0 = std::chrono::steady_clock::now();
    auto other = (*pool)->acquire_to_write();
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->raw(), warm);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  }

  // Out in another thread's write: the write waits and gets it once that write is done.
  std::atomic<bool> began{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    auto c = (*pool)->acquire();
    auto tx = SqliteTransaction::begin_immediate(**c);
    began = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)commit_on(*c, 1);
    (void)tx->commit();
    done = true;
  });
  while (!began) std::this_thread::yield();
  auto after = (*pool)->acquire_to_write();
  ASSERT_TRUE(after);
  EXPECT_TRUE(done.load());
  EXPECT_EQ((*after)->raw(), warm);
  EXPECT_TRUE(commit_on(*after, 2));
  holder.join();
}

std::int64_t count_rows(SqlitePool& pool) {
  auto c = pool.acquire();
  auto st = (*c)->prepare("SELECT COUNT(*) FROM t");
  return st && *st->step() ? st->column_int64(0) : -1;
}

// Writes made through the pool on the batch's thread, nested guards included, land together at
// commit; a guard that fails inside keeps its own part out; a batch dropped without commit
// leaves nothing; other threads keep their own connections meanwhile.
TEST(SqliteWriteBatch, WritesOnItsThreadCommitTogether) {
  test::TempDir dir;
  auto pool = SqlitePool::open(options_for(dir / "a.db", 2));
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t (x INTEGER)"));
  }
  auto insert = [&](int x) {
    auto c = (*pool)->acquire();
    auto st = (*c)->cached("INSERT INTO t VALUES (?1)");
    return st && (*st)->bind_int64(1, x) && (*st)->run();
  };
  {
    auto batch = SqliteWriteBatch::begin(*pool);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ((*pool)->idle(), 1u);
    ASSERT_TRUE(insert(1));
    {
      auto c = (*pool)->acquire();
      auto tx = SqliteTransaction::begin_immediate(**c);
      ASSERT_TRUE(tx) << tx.error().message;
      ASSERT_TRUE(insert(2));
      ASSERT_TRUE(tx->commit());
    }
    {
      auto c = (*pool)->acquire();
      auto tx = SqliteTransaction::begin_immediate(**c);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(insert(99));  // dropped with its guard
    }
    auto joined = SqliteWriteBatch::begin(*pool);
    ASSERT_TRUE(joined);
    ASSERT_TRUE(insert(3));
    ASSERT_TRUE(joined->commit());  // the outer batch still holds it
    std::int64_t seen_elsewhere = -2;
    std::thread([&] { seen_elsewhere = count_rows(**pool); }).join();
    EXPECT_EQ(seen_elsewhere, 0);
    ASSERT_TRUE(batch->commit());
  }
  EXPECT_EQ((*pool)->idle(), 2u);
  EXPECT_EQ(count_rows(**pool), 3);
  {
    auto batch = SqliteWriteBatch::begin(*pool);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(insert(4));
  }
  EXPECT_EQ(count_rows(**pool), 3);
  ASSERT_TRUE(insert(5));  // after the batch, writes commit on their own again
  EXPECT_EQ(count_rows(**pool), 4);
}

}  // namespace
}  // namespace kestovan::base
