#pragma once
// One step of the schema chain, for building files of earlier versions in tests.

#include "kestovan/base/sqlite_pool.hpp"

namespace kestovan::memory {

// Runs schema step `step` (1..kSchemaVersion) without touching `user_version`.
base::SqlResult<void> run_migration_step(base::SqliteConnection& conn, int step);

}  // namespace kestovan::memory
