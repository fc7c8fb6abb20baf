#include "kestovan/runtime/audit/audit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "kestovan/memory/substrate.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::audit {
namespace {

using namespace std::chrono_literals;

const std::string kZeros(64, '0');

std::shared_ptr<memory::MemorySubstrate> open_db(const std::filesystem::path& path, std::uint64_t busy_ms = 5000) {
  types::MemoryConfig config;
  config.busy_timeout_ms = busy_ms;
  config.max_connections = 4;
  auto db = memory::MemorySubstrate::open(path, config, 0.1f);
  EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
  return db ? *db : nullptr;
}

std::unique_ptr<base::SqliteConnection> raw_connection(const std::filesystem::path& path) {
  auto conn = base::SqliteConnection::open(path.native());
  EXPECT_TRUE(conn);
  (*conn)->exec("PRAGMA busy_timeout=5000;");
  return std::move(*conn);
}

void exec(const std::filesystem::path& path, const std::string& sql) {
  auto conn = raw_connection(path);
  auto r = conn->exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// The stored rows' seq values in table order.
std::vector<std::int64_t> stored_seqs(const std::filesystem::path& path) {
  auto conn = raw_connection(path);
  auto st = conn->prepare("SELECT seq FROM audit_entries ORDER BY rowid");
  std::vector<std::int64_t> out;
  while (st && *st->step()) out.push_back(st->column_int64(0));
  return out;
}

std::vector<std::int64_t> iota_seqs(std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(AuditHash, IsTheDigestOfTheSevenFieldsJoinedAndMovesWithEachOfThem) {
  const std::string ts = "2026-01-02T03:04:05.123+00:00";
  const std::string base_hash =
      compute_entry_hash(7, ts, "agent-1", AuditAction::AgentSpawn, "name=a, parent=none", "ok", kZeros);
  EXPECT_EQ(base_hash, "fb7d2bb26e1d7006577daf34769cea1200b8e6eca47005528db27d5651a71815");

  struct Change {
    const char* name;
    std::function<std::string()> hash;
  };
  const std::vector<Change> changes = {
      {"seq",
       [&] {
         return compute_entry_hash(8, ts, "agent-1", AuditAction::AgentSpawn, "name=a, parent=none", "ok", kZeros);
       }},
      {"fraction digits",
       [&] {
         return compute_entry_hash(7, "2026-01-02T03:04:05.123000+00:00", "agent-1", AuditAction::AgentSpawn,
                                   "name=a, parent=none", "ok", kZeros);
       }},
      {"agent",
       [&] {
         return compute_entry_hash(7, ts, "agent-2", AuditAction::AgentSpawn, "name=a, parent=none", "ok", kZeros);
       }},
      {"action",
       [&] {
         return compute_entry_hash(7, ts, "agent-1", AuditAction::AgentKill, "name=a, parent=none", "ok", kZeros);
       }},
      {"detail",
       [&] {
         return compute_entry_hash(7, ts, "agent-1", AuditAction::AgentSpawn, "name=b, parent=none", "ok", kZeros);
       }},
      {"outcome",
       [&] {
         return compute_entry_hash(7, ts, "agent-1", AuditAction::AgentSpawn, "name=a, parent=none", "ko", kZeros);
       }},
      {"prev_hash",
       [&] {
         return compute_entry_hash(7, ts, "agent-1", AuditAction::AgentSpawn, "name=a, parent=none", "ok",
                                   std::string(63, '0') + "1");
       }},
  };
  for (const auto& c : changes) EXPECT_NE(c.hash(), base_hash) << c.name;
}

TEST(AuditHash, ActionNamesRoundTripAndTimestampsWriteTheUtcOffset) {
  for (int i = 0; i < 19; ++i) {
    const auto a = static_cast<AuditAction>(i);
    EXPECT_EQ(audit_action_from_name(audit_action_name(a)), a);
  }
  EXPECT_EQ(audit_action_name(AuditAction::UpdateInstall), "UpdateInstall");
  EXPECT_EQ(audit_action_from_name("agentspawn"), std::nullopt);

  EXPECT_EQ(audit_timestamp(base::Timestamp::from_unix_seconds(1767323045)), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(audit_timestamp(base::Timestamp::from_unix_millis(1767323045120)), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(audit_timestamp(base::Timestamp(base::Timestamp::TimePoint(std::chrono::nanoseconds(1767323045000000001)))),
            "2026-01-02T03:04:05.000000001+00:00");
}

TEST(AuditLogMemory, StartsEmptyAndChainsFromGenesis) {
  AuditLog trail;
  EXPECT_EQ(trail.len(), 0u);
  EXPECT_EQ(trail.tip_hash(), kZeros);
  EXPECT_TRUE(trail.recent(10).empty());
  EXPECT_TRUE(trail.verify_integrity());

  const std::string h0 = trail.record("a", AuditAction::AgentSpawn, "name=a, parent=none", "ok");
  trail.record(std::string("b"), AuditAction::AgentKill, "name=b", "ok");
  const std::string h2 = trail.record("system", AuditAction::AuthAttempt, "dashboard login failed", "username: x");
  EXPECT_EQ(trail.tip_hash(), h2);
  auto all = trail.recent(10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].seq, 0u);
  EXPECT_EQ(all[0].prev_hash, kZeros);
  EXPECT_EQ(all[0].hash, h0);
  EXPECT_EQ(all[1].prev_hash, h0);
  EXPECT_EQ(all[2].seq, 2u);
  EXPECT_TRUE(all[2].timestamp.ends_with("+00:00"));
  EXPECT_EQ(trail.recent(2).front().seq, 1u);
  EXPECT_TRUE(trail.recent(0).empty());
  EXPECT_TRUE(trail.verify_integrity());
  EXPECT_EQ(trail.store_status().stored, 0u);
  EXPECT_TRUE(trail.flush(0ms));

  EXPECT_EQ(audit_entry_json(all[1]).dump(), nlohmann::ordered_json({{"seq", 1},
                                                                     {"timestamp", all[1].timestamp},
                                                                     {"agent_id", "b"},
                                                                     {"action", "AgentKill"},
                                                                     {"detail", "name=b"},
                                                                     {"outcome", "ok"},
                                                                     {"prev_hash", h0},
                                                                     {"hash", all[1].hash}})
                                                 .dump());
}

class AuditLogDb : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir / "duskwell.db"; }
  // Boots a trail over a fresh pool of the file, as the kernel does.
  std::shared_ptr<AuditLog> boot(std::uint64_t busy_ms = 5000, AuditStoreOptions options = {}) {
    db = open_db(db_path(), busy_ms);
    return AuditLog::with_db(db->pool(), options);
  }
  void record_n(AuditLog& trail, int n) {
    for (int i = 0; i < n; ++i)
      trail.record("agent-" + std::to_string(i), AuditAction::AgentMessage,
                   fmt::format("tokens_in={}, tokens_out=1", i), "ok");
  }

  test::TempDir dir;
  std::shared_ptr<memory::MemorySubstrate> db;
};

TEST_F(AuditLogDb, ConcurrentRecordsTakeConsecutiveSeqAndReloadChainsOntoTheTip) {
  constexpr int kThreads = 8, kEach = 250;
  std::string tip;
  {
    auto trail = boot();
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            trail->record("agent-" + std::to_string(t), AuditAction::ShellExec, "shell_guard:x", std::to_string(i));
          }
        });
    }
    ASSERT_TRUE(trail->flush(10s));
    EXPECT_EQ(trail->store_status().stored, std::uint64_t{kThreads * kEach});
    EXPECT_EQ(stored_seqs(db_path()), iota_seqs(kThreads * kEach));
    // Each task's own entries keep its order in the chain.
    auto all = trail->recent(kThreads * kEach);
    for (int t = 0; t < kThreads; ++t) {
      int next = 0;
      for (const auto& e : all)
        if (e.agent_id == "agent-" + std::to_string(t)) {
          EXPECT_EQ(e.outcome, std::to_string(next++));
        }
    }
    EXPECT_TRUE(trail->verify_integrity());
    tip = trail->tip_hash();
  }
  test::LogCapture logs("runtime");
  auto again = boot();
  EXPECT_TRUE(logs.has("info Audit trail loaded: 2000 entries, chain integrity OK")) << logs.text();
  EXPECT_EQ(again->len(), 2000u);
  EXPECT_EQ(again->tip_hash(), tip);
  again->record("system", AuditAction::ConfigChange, "config set: x", "completed");
  auto last = again->recent(1).front();
  EXPECT_EQ(last.seq, 2000u);
  EXPECT_EQ(last.prev_hash, tip);
  ASSERT_TRUE(again->flush(5s));
  EXPECT_EQ(stored_seqs(db_path()).size(), 2001u);
}

// Each change is made on the file between two boots; the second boot names the first broken
// entry, goes on, and chains new entries onto the loaded tip.
TEST_F(AuditLogDb, TamperedRowsAreNamedByTheBootCheck) {
  struct Case {
    const char* name;
    std::string sql;
    std::string boot_line;  // prefix of the line the second boot logs
    std::uint64_t loaded;
    std::uint64_t next_seq;
  };
  const std::vector<Case> cases = {
      {"detail edited", "UPDATE audit_entries SET detail='x' WHERE seq=2",
       "error Audit trail integrity check FAILED on boot: hash mismatch at seq 2: expected ", 6, 6},
      {"timestamp edited", "UPDATE audit_entries SET timestamp='2020-01-01T00:00:00+00:00' WHERE seq=1",
       "error Audit trail integrity check FAILED on boot: hash mismatch at seq 1: expected ", 6, 6},
      {"hash edited", "UPDATE audit_entries SET hash=substr(hash,2)||'0' WHERE seq=2",
       "error Audit trail integrity check FAILED on boot: hash mismatch at seq 2: expected ", 6, 6},
      {"prev_hash edited", "UPDATE audit_entries SET prev_hash='" + std::string(64, 'f') + "' WHERE seq=3",
       "error Audit trail integrity check FAILED on boot: chain break at seq 3: expected prev_hash ", 6, 6},
      {"middle row deleted", "DELETE FROM audit_entries WHERE seq=2",
       "error Audit trail integrity check FAILED on boot: chain break at seq 3: expected prev_hash ", 5, 6},
      {"two rows swapped",
       "CREATE TEMP TABLE t AS SELECT * FROM audit_entries WHERE seq IN (2,3);"
       "UPDATE audit_entries SET (timestamp, agent_id, action, detail, outcome, prev_hash, hash) = "
       "(SELECT timestamp, agent_id, action, detail, outcome, prev_hash, hash FROM t WHERE t.seq = 5 - "
       "audit_entries.seq)"
       " WHERE seq IN (2,3)",
       "error Audit trail integrity check FAILED on boot: chain break at seq 2: expected prev_hash ", 6, 6},
      {"unknown action", "UPDATE audit_entries SET action='Teleport' WHERE seq=4",
       "error Audit trail integrity check FAILED on boot: hash mismatch at seq 4: expected ", 6, 6},
      {"unreadable row skipped", "UPDATE audit_entries SET detail=x'00ff' WHERE seq=1",
       "error Audit trail integrity check FAILED on boot: chain break at seq 2: expected prev_hash ", 5, 6},
      {"last row deleted (not detectable)", "DELETE FROM audit_entries WHERE seq=5",
       "info Audit trail loaded: 5 entries, chain integrity OK", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    {
      auto trail = boot();
      record_n(*trail, 6);
      ASSERT_TRUE(trail->flush(5s));
    }
    db.reset();
    exec(db_path(), c.sql);

    test::LogCapture logs("runtime");
    auto trail = boot();
    EXPECT_TRUE(logs.has(c.boot_line)) << logs.text();
    EXPECT_EQ(trail->len(), c.loaded);
    const std::string loaded_tip = trail->tip_hash();
    trail->record("system", AuditAction::ConfigChange, "after", "ok");
    const auto last = trail->recent(1).front();
    EXPECT_EQ(last.seq, c.next_seq);
    EXPECT_EQ(last.prev_hash, loaded_tip);
    ASSERT_TRUE(trail->flush(5s));
    EXPECT_EQ(trail->store_status().dropped, 0u);
    EXPECT_EQ(trail->store_status().stored, 1u);
  }
}

TEST_F(AuditLogDb, AWriteBlockedByAnotherConnectionIsLoggedCountedAndStoredLaterInOrder) {
  AuditStoreOptions options;
  options.retry_delay = 10ms;
  options.max_retry_delay = 40ms;
  auto trail = boot(30, options);
  record_n(*trail, 3);
  ASSERT_TRUE(trail->flush(5s));

  test::LogCapture logs("runtime");
  auto holder = raw_connection(db_path());
  holder->exec("PRAGMA busy_timeout=0;");
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  record_n(*trail, 4);
  ASSERT_TRUE(trail->wait_store([](const AuditStoreStatus& s) { return s.failed_writes >= 2; }, 10s));
  const auto during = trail->store_status();
  EXPECT_EQ(during.stored, 3u);
  EXPECT_EQ(during.pending, 4u);
  EXPECT_EQ(during.last_failed_seq, 3u);
  EXPECT_TRUE(logs.has("error Audit row write failed seq=3 error=")) << logs.text();
  // Recording goes on meanwhile and joins the same queue.
  record_n(*trail, 2);
  ASSERT_TRUE(holder->exec("COMMIT"));

  ASSERT_TRUE(trail->flush(10s));
  EXPECT_EQ(trail->store_status().stored, 9u);
  EXPECT_EQ(stored_seqs(db_path()), iota_seqs(9));
  trail.reset();
  auto again = boot();
  EXPECT_EQ(again->len(), 9u);
  EXPECT_TRUE(again->verify_integrity());
}

TEST_F(AuditLogDb, ARowWhoseSeqIsAlreadyStoredIsLoggedAndTheRestFollow) {
  auto trail = boot();
  record_n(*trail, 2);
  ASSERT_TRUE(trail->flush(5s));
  // Another writer takes the next seq behind this trail's back.
  exec(db_path(), "INSERT INTO audit_entries VALUES (2, 't', 'x', 'ToolInvoke', '', '', '', '')");
  test::LogCapture logs("runtime");
  record_n(*trail, 2);
  ASSERT_TRUE(trail->flush(5s));
  EXPECT_TRUE(logs.has("error Audit row not stored: seq 2 is already in audit_entries")) << logs.text();
  EXPECT_EQ(trail->store_status().dropped, 1u);
  EXPECT_EQ(stored_seqs(db_path()), iota_seqs(4));
}

// Runs only as the child of the test below: records until killed, saying "ready" once rows
// are stored.
TEST(AuditChildProcess, RecordsUntilKilled) {
  const char* path = std::getenv("KESTOVAN_AUDIT_CHILD_DB");
  if (!path) GTEST_SKIP() << "runs as a child process only";
  auto db = open_db(path);
  auto trail = AuditLog::with_db(db->pool());
  for (int i = 0; i < 200; ++i) trail->record("child", AuditAction::AgentMessage, "tokens_in=1, tokens_out=1", "ok");
  ASSERT_TRUE(trail->flush(10s));
  std::cout << "ready" << std::endl;
  for (std::uint64_t i = 0;; ++i) trail->record("child", AuditAction::AgentMessage, std::to_string(i), "ok");
}

TEST_F(AuditLogDb, AProcessKilledWhileRecordingLeavesAChainThatVerifies) {
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  open_db(db_path()).reset();  // migrated before the child starts
  test::EnvGuard env("KESTOVAN_AUDIT_CHILD_DB", db_path().string());
  auto child = test::spawn_with_stdout_pipe(exe.c_str(), {"--gtest_filter=AuditChildProcess.RecordsUntilKilled"});
  ASSERT_GT(child.pid, 0);
  const std::string out = test::read_until(child, "ready");
  const int status = test::kill_and_reap(child);
  ASSERT_NE(out.find("ready"), std::string::npos) << out;
  EXPECT_TRUE(WIFSIGNALED(status));

  test::LogCapture logs("runtime");
  auto trail = boot();
  EXPECT_GE(trail->len(), 200u);
  EXPECT_TRUE(trail->verify_integrity());
  EXPECT_TRUE(logs.has("info Audit trail loaded: ")) << logs.text();
  auto seqs = stored_seqs(db_path());
  EXPECT_EQ(seqs, iota_seqs(static_cast<std::int64_t>(seqs.size())));
}

}  // namespace
}  // namespace kestovan::runtime::audit
