#pragma once
// Opening the main database: a bootstrap connection switches the file to WAL and runs the
// schema chain, then the shared pool is built, every connection set up the same way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::memory {

using SqlitePoolPtr = std::shared_ptr<base::SqlitePool>;

// The `[memory]` settings the pool reads.
struct PoolSettings {
  std::uint64_t max_connections = 16;        // clamped to 1..512
  std::uint64_t acquire_timeout_ms = 30000;  // at least 1
  std::uint64_t busy_timeout_ms = 5000;      // at least 1
};

inline constexpr std::uint64_t kMaxPoolSize = 512;

std::expected<SqlitePoolPtr, types::DuskwellError> open_file_pool(const std::filesystem::path& path,
                                                                  const PoolSettings& settings);

}  // namespace kestovan::memory
