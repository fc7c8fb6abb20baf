#include "kestovan/memory/substrate.hpp"

#include <gtest/gtest.h>

#include <future>

#include "kestovan/memory/migration.hpp"
#include "memory_fixture.hpp"
#include "support/log_capture.hpp"

namespace kestovan::memory {
namespace {

using testing::small_config;

TEST(SubstrateOpen, CreatesAndMigratesAMissingFileAndReopensWithoutChanges) {
  test::TempDir dir;
  const auto path = dir / "duskwell.db";
  {
    auto s = MemorySubstrate::open(path, small_config(), 0.1f);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(sqlite_liveness_probe(**s));
  }
  EXPECT_EQ(read_sqlite_user_version(path.string()), 23);
  auto again = MemorySubstrate::open(path, small_config(), 0.1f);
  ASSERT_TRUE(again);
  auto c = (*again)->pool()->acquire();
  auto st = (*c)->prepare("SELECT COUNT(*) FROM migrations");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 23);
  // Every pooled connection has the per-connection settings.
  auto fk = (*c)->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk && *fk->step());
  EXPECT_EQ(fk->column_int64(0), 1);
  auto jm = (*c)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(jm && *jm->step());
  EXPECT_EQ(jm->column_text_view(0), "wal");
}

TEST(SubstrateOpen, PoolSizeAndTimeoutsAreClamped) {
  test::TempDir dir;
  struct Case {
    std::uint64_t max_connections;
    std::size_t expected;
  };
  for (auto [max, expected] : {Case{0, 1}, Case{3, 3}, Case{1000, 512}}) {
    auto config = small_config();
    config.max_connections = max;
    config.acquire_timeout_ms = 10000;
    config.busy_timeout_ms = 0;
    auto s = MemorySubstrate::open(dir / ("p" + std::to_string(max) + ".db"), config, 0.1f);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ((*s)->pool()->size(), expected);
    auto c = (*s)->pool()->acquire();
    auto st = (*c)->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 1);
  }
}

TEST(SubstrateOpen, FailuresAreMemoryErrors) {
  test::TempDir dir;
  auto missing_dir = MemorySubstrate::open(dir / "nope" / "duskwell.db", small_config(), 0.1f);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(), "Memory error: unable to open database file");

  // A file of a newer build is refused, not rewritten.
  const auto newer = dir / "newer.db";
  {
    auto c = base::SqliteConnection::open(newer.string());
    ASSERT_TRUE((*c)->exec("CREATE TABLE future (x INTEGER); PRAGMA user_version = 30;"));
  }
  auto refused = MemorySubstrate::open(newer, small_config(), 0.1f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), types::DuskwellError::Kind::Memory);
  EXPECT_EQ(refused.error().to_string(),
            "Memory error: database schema version 30 is newer than this build supports (23); "
            "refusing to open it");
  EXPECT_EQ(read_sqlite_user_version(newer.string()), 30);

  // Not a database at all.
  const auto junk = dir / "junk.db";
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    std::string bytes(4096, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto not_db = MemorySubstrate::open(junk, small_config(), 0.1f);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().to_string(), "Memory error: file is not a database");
}

TEST(SubstrateOpen, PathThatIsNotUtf8FailsAfterMigrating) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / std::string("bad\xff\xfe.db");
  auto s = MemorySubstrate::open(path, small_config(), 0.1f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Memory error: database path is not valid UTF-8");
  EXPECT_EQ(read_sqlite_user_version(path.string()), 23);
}

TEST(SubstrateOpen, LivenessProbeFailsWhenEveryConnectionStaysBusy) {
  test::TempDir dir;
  auto config = small_config();
  config.max_connections = 1;
  config.acquire_timeout_ms = 20;
  auto s = MemorySubstrate::open(dir / "a.db", config, 0.1f);
  ASSERT_TRUE(s);
  EXPECT_TRUE(sqlite_liveness_probe(**s));
  auto held = (*s)->pool()->acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sqlite_liveness_probe(**s));
  // Stores report the pool time-out as an internal error with the pool's text.
  auto r = (*s)->structured().get(types::AgentId::generate(), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: timed out waiting for connection");
  // Paired devices report it as a memory error.
  auto d = (*s)->load_paired_devices();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Memory error: timed out waiting for connection");
}

}  // namespace
}  // namespace kestovan::memory

namespace kestovan::memory {
namespace {

class AsyncEntryPointsTest : public testing::SubstrateTest {
 protected:
  // `test_records`, whose rows name a parent checked only at commit: a child row with no
  // parent passes its INSERT and fails the commit.
  void plant_deferred_records() {
    exec(
        "CREATE TABLE test_parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE test_records (note TEXT, parent INTEGER REFERENCES test_parent(id) "
        "DEFERRABLE INITIALLY DEFERRED);");
  }
};

TEST_F(AsyncEntryPointsTest, StoreErrorsPassThroughWithTheirOwnVariant) {
  auto s = Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  s.messages = {types::Message::user("saved off the event loop")};
  ASSERT_TRUE(testing::run(substrate->save_session_async(s)));
  auto loaded = substrate->sessions().get_session(s.id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->messages, s.messages);

  exec("DROP TABLE sessions");
  auto failed = testing::run(substrate->save_session_async(s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Memory error: no such table: sessions");
  auto recalled = testing::run(substrate->recall_with_embedding_async("x", 3, std::nullopt, std::nullopt));
  ASSERT_TRUE(recalled);
  EXPECT_TRUE(recalled->empty());
}

// A recall's access counts move in the commit of the save that carries them, through either
// save: counts that are refused leave the save standing and are logged; a save that fails, or
// whose commit fails, still moves them.
TEST_F(AsyncEntryPointsTest, ARecallsCountsMoveWithTheSaveThatCarriesThem) {
  plant_deferred_records();
  struct Case {
    const char* label;
    const char* refusal;  // a trigger planted for the case
    bool saves;
    bool counts;
  } cases[] = {
      {"both land", nullptr, true, true},
      {"counts refused", "BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'disk says no'); END", true, false},
      {"save fails", "BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'disk says no'); END", false, true},
      {"commit fails", "AFTER INSERT ON sessions BEGIN INSERT INTO test_records VALUES (NEW.id, 42); END", false, true},
  };
  for (const bool remember : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (remember ? ", with the turn's memory" : ""));
      auto s = Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
      s.messages = {types::Message::user("hello")};
      auto hit = substrate->semantic().remember_with_embedding(
          s.agent_id, "tea with lemon", types::MemorySource::UserProvided, "episodic", {}, std::nullopt);
      ASSERT_TRUE(hit) << hit.error().to_string();
      if (c.refusal) exec(std::string("CREATE TRIGGER refusal ") + c.refusal);
      test::LogCapture logs("memory");
      auto saved =
          remember
              ? testing::run(substrate->save_session_and_remember_async(
                    s, s.agent_id, "turn memory", types::MemorySource::Conversation, "episodic", {}, nullptr, {*hit}))
              : testing::run(substrate->save_session_async(s, {*hit}));
      if (c.refusal) exec("DROP TRIGGER refusal");
      EXPECT_EQ(saved.has_value(), c.saves);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE id = '" + s.id.to_string() + "'"), c.saves ? 1 : 0);
      EXPECT_EQ(scalar("SELECT access_count FROM memories WHERE id = '" + hit->to_string() + "'"), c.counts ? 1 : 0);
      EXPECT_EQ(logs.count("warning Failed to count the recalled memories' access: "), c.counts ? 0u : 1u)
          << logs.text();
    }
  }
}

// The session and the turn's memory land together; a save that fails stores no memory either.
TEST_F(AsyncEntryPointsTest, SessionAndMemoryLandTogether) {
  auto s = Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  s.messages = {types::Message::user("hello"), types::Message::assistant("hi")};
  ASSERT_TRUE(testing::run(substrate->save_session_and_remember_async(
      s, s.agent_id, "User asked: hello\nI responded: hi", types::MemorySource::Conversation, "episodic", {})));
  auto loaded = substrate->sessions().get_session(s.id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->messages, s.messages);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE scope = 'episodic' AND content LIKE 'User asked: hello%'"), 1);

  exec("DROP TABLE sessions");
  auto failed = testing::run(substrate->save_session_and_remember_async(
      s, s.agent_id, "never stored", types::MemorySource::Conversation, "episodic", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Memory error: no such table: sessions");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE content = 'never stored'"), 0);
}

// A companion's records commit with the session and its memory: while they are written another
// connection sees none of the save. Records that fail, or whose commit fails, leave nothing
// behind, and the session and its memory are saved once more without them.
TEST_F(AsyncEntryPointsTest, ACompanionsRecordsCommitWithTheSaveOrNotAtAll) {
  plant_deferred_records();
  struct Case {
    const char* label;
    const char* insert;
    bool throws;
    bool lands;
  } cases[] = {
      {"lands", "INSERT INTO test_records VALUES ('lands', NULL)", false, true},
      {"commit fails", "INSERT INTO test_records VALUES ('commit fails', 42)", false, false},
      {"write throws", "INSERT INTO test_records VALUES ('write throws', NULL)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
    s.messages = {types::Message::user("hello"), types::Message::assistant(c.label)};
    const std::string session_rows = "SELECT COUNT(*) FROM sessions WHERE id = '" + s.id.to_string() + "'";
    const std::string memory_rows =
        "SELECT COUNT(*) FROM memories WHERE content = 'turn memory' AND agent_id = '" + s.agent_id.to_string() + "'";
    int writes = 0;
    std::vector<bool> landed;
    std::int64_t seen_elsewhere = -1;
    auto companion = std::make_shared<SaveCompanion>();
    companion->write = [&] {
      ++writes;
      exec(c.insert);
      seen_elsewhere = std::async(std::launch::async, [&] { return scalar(session_rows) + scalar(memory_rows); }).get();
      if (c.throws) throw std::runtime_error("records refused");
    };
    companion->landed = [&](bool l) { landed.push_back(l); };
    auto saved = testing::run(substrate->save_session_and_remember_async(
        s, s.agent_id, "turn memory", types::MemorySource::Conversation, "episodic", {}, companion));
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(seen_elsewhere, 0);
    EXPECT_EQ(landed, std::vector<bool>{c.lands});
    auto loaded = substrate->sessions().get_session(s.id);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->messages, s.messages);
    EXPECT_EQ(scalar(memory_rows), 1);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM test_records WHERE note = '") + c.label + "'"), c.lands ? 1 : 0);
  }

  // A save that fails runs no records and says they did not land.
  exec("DROP TABLE sessions");
  bool wrote = false;
  std::vector<bool> landed;
  auto companion = std::make_shared<SaveCompanion>();
  companion->write = [&] { wrote = true; };
  companion->landed = [&](bool l) { landed.push_back(l); };
  auto s = Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  auto failed = testing::run(substrate->save_session_and_remember_async(
      s, s.agent_id, "never stored", types::MemorySource::Conversation, "episodic", {}, companion));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(landed, std::vector<bool>{false});
}

}  // namespace
}  // namespace kestovan::memory
