// A commit's write-ahead log frames are written in one run: every commit must still be in the
// file, for other connections and after the writer dies, at every transaction size and
// synchronous level, and a transaction's own uncommitted frames must read back and roll back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "kestovan/base/sqlite_pool.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::base {
namespace {

std::unique_ptr<SqliteConnection> open_wal(const std::filesystem::path& path, std::string_view synchronous) {
  auto conn = SqliteConnection::open(path.string());
  EXPECT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE((*conn)->exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=" +
                            std::string(synchronous) + ";"));
  return std::move(*conn);
}

// The first column of the first row; a failure is the test's and reads as -1.
std::int64_t scalar(SqliteConnection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().message;
    return -1;
  }
  auto row = st->step();
  if (!row || !*row) {
    ADD_FAILURE() << sql << ": " << (row ? "no row" : row.error().message);
    return -1;
  }
  return st->column_int64(0);
}

std::string integrity(SqliteConnection& db) {
  auto st = db.prepare("PRAGMA integrity_check");
  if (!st) return st.error().message;
  auto row = st->step();
  if (!row || !*row) return row ? "no row" : row.error().message;
  return std::string(st->column_text_view(0));
}

// Inserts `rows` rows of `bytes` bytes each in one transaction.
void insert(SqliteConnection& db, int rows, int bytes) {
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  for (int i = 0; i < rows; ++i) {
    auto st = db.cached("INSERT INTO t (body) VALUES (randomblob(?1))");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind_int64(1, bytes));
    ASSERT_TRUE((*st)->run());
  }
  ASSERT_TRUE(db.exec("COMMIT"));
}

TEST(WalWrites, EveryCommitIsSeenByAnotherConnectionAtOnce) {
  struct Case {
    const char* synchronous;
    int rows, bytes;  // one page, a few pages, and far more than one write of the file layer
  };
  for (const Case c : {Case{"OFF", 1, 10}, Case{"NORMAL", 1, 10}, Case{"FULL", 1, 10}, Case{"OFF", 12, 3000},
                       Case{"NORMAL", 12, 3000}, Case{"NORMAL", 200, 3000}, Case{"FULL", 200, 3000},
                       Case{"NORMAL", 3, 300'000}}) {
    SCOPED_TRACE(std::string(c.synchronous) + " rows=" + std::to_string(c.rows) + " bytes=" + std::to_string(c.bytes));
    test::TempDir dir;
    auto writer = open_wal(dir / "a.db", c.synchronous);
    ASSERT_TRUE(writer->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
    auto reader = open_wal(dir / "a.db", c.synchronous);
    for (int round = 1; round <= 3; ++round) {
      insert(*writer, c.rows, c.bytes);
      EXPECT_EQ(scalar(*reader, "SELECT COUNT(*) FROM t"), round * c.rows);
      EXPECT_EQ(scalar(*reader, "SELECT SUM(length(body)) FROM t"),
                static_cast<std::int64_t>(round) * c.rows * c.bytes);
    }
    EXPECT_EQ(integrity(*reader), "ok");
  }
}

TEST(WalWrites, ATransactionReadsBackWhatItSpilledAndRollsItBack) {
  test::TempDir dir;
  auto writer = open_wal(dir / "a.db", "NORMAL");
  // A cache of a few pages makes the transaction write its pages to the log before it commits.
  ASSERT_TRUE(writer->exec("PRAGMA cache_size=2; CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  insert(*writer, 5, 100);
  auto reader = open_wal(dir / "a.db", "NORMAL");

  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(writer->exec("INSERT INTO t (body) VALUES (zeroblob(2000))"));
  EXPECT_EQ(scalar(*writer, "SELECT COUNT(*) FROM t"), 305);
  EXPECT_EQ(scalar(*writer, "SELECT SUM(length(body)) FROM t"), 5 * 100 + 300 * 2000);
  EXPECT_EQ(scalar(*reader, "SELECT COUNT(*) FROM t"), 5);
  ASSERT_TRUE(writer->exec("ROLLBACK"));

  EXPECT_EQ(scalar(*writer, "SELECT COUNT(*) FROM t"), 5);
  insert(*writer, 2, 100);
  EXPECT_EQ(scalar(*reader, "SELECT COUNT(*) FROM t"), 7);
  EXPECT_EQ(integrity(*reader), "ok");
  writer.reset();
  reader.reset();
  auto again = open_wal(dir / "a.db", "FULL");
  EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM t"), 7);
  EXPECT_EQ(integrity(*again), "ok");
}

// Runs only as the child of the test below: commits, says how many rows, and waits to be killed.
TEST(WalWritesChild, CommitsAndWaits) {
  const char* path = std::getenv("KESTOVAN_WAL_CHILD_DB");
  if (!path) GTEST_SKIP() << "runs as a child process only";
  auto db = open_wal(path, "OFF");
  ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  // Counted here, not read back: a read would write out anything still held.
  int committed = 0;
  for (int i = 0; i < 20; ++i) {
    insert(*db, 1 + i % 7, 1500);
    committed += 1 + i % 7;
  }
  std::cout << "committed " << committed << " ready" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(WalWrites, EveryCommitOfAKilledWriterIsInTheFile) {
  test::TempDir dir;
  const auto db_path = dir / "a.db";
  test::EnvGuard env("KESTOVAN_WAL_CHILD_DB", db_path.string());
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = test::spawn_with_stdout_pipe(exe.c_str(), {"--gtest_filter=WalWritesChild.CommitsAndWaits"});
  ASSERT_GT(child.pid, 0);
  const std::string out = test::read_until(child, " ready");
  (void)test::kill_and_reap(child);
  const auto at = out.find("committed ");
  ASSERT_TRUE(at != std::string::npos && out.find(" ready") != std::string::npos) << out;
  const std::int64_t committed = std::stoll(out.substr(at + 10));
  EXPECT_GT(committed, 0);

  auto db = open_wal(db_path, "FULL");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM t"), committed);
  EXPECT_EQ(integrity(*db), "ok");
}

}  // namespace
}  // namespace kestovan::base
