#pragma once
// Schema of the main database and the chain of steps that brings any older file up to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/sqlite_pool.hpp"

namespace kestovan::memory {

// The schema version this build writes into `PRAGMA user_version`.
inline constexpr std::int32_t kSchemaVersion = 23;

// Brings the database behind `conn` to kSchemaVersion, step by step, in one transaction. A
// failing step is undone and the steps before it are kept, with the stored version left as it
// was, so the next run resumes from there; a chain cut short by a crash leaves the file as it
// was. Every statement is safe to repeat. A file whose stored version is newer than this build is
// refused and left untouched.
base::SqlResult<void> run_migrations(base::SqliteConnection& conn);

// Recall reads an agent's live memories newest access first and stops at its limit; without an
// index in that order it reads every row of the agent and sorts them. The index is not part of
// the versioned schema: a file keeps its version, and a build without it reads the file as
// before. Ties come out in rowid order either way, so recall returns the same rows. Each write
// to a memory's access time also moves its entry in this index.
inline constexpr std::string_view kRecallIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_memories_agent_recent ON memories(agent_id, accessed_at DESC, access_count DESC)";
base::SqlResult<void> ensure_recall_index(base::SqliteConnection& conn);

// True when `PRAGMA table_info(table)` lists `column`; false on any failure.
bool column_exists(base::SqliteConnection& conn, std::string_view table, std::string_view column);

// Reads the stored schema version without creating or changing the file; none on failure.
std::optional<std::int32_t> read_sqlite_user_version(const std::string& path);

// The column-adding steps.
base::SqlResult<void> migrate_v14(base::SqliteConnection& conn);
base::SqlResult<void> migrate_v15(base::SqliteConnection& conn);
base::SqlResult<void> migrate_v16(base::SqliteConnection& conn);
base::SqlResult<void> migrate_v18(base::SqliteConnection& conn);
base::SqlResult<void> migrate_v19(base::SqliteConnection& conn);
base::SqlResult<void> migrate_v21(base::SqliteConnection& conn);
base::SqlResult<void> migrate_v23(base::SqliteConnection& conn);

}  // namespace kestovan::memory
