#include "kestovan/memory/pool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/memory/migration.hpp"

namespace kestovan::memory {

using types::DuskwellError;

std::expected<SqlitePoolPtr, DuskwellError> open_file_pool(const std::filesystem::path& path,
                                                           const PoolSettings& settings) {
  const std::uint64_t busy = std::max<std::uint64_t>(settings.busy_timeout_ms, 1);
  const std::string& native = path.native();

  base::SqliteOpenOptions mode;  // read-write, create, URI names, no per-connection mutex
  {
    auto boot = base::SqliteConnection::open(native, mode);
    if (!boot) return std::unexpected(DuskwellError::Memory(boot.error().message));
    // The wait comes first: switching to WAL needs the file's lock, which a connection that
    // is closing elsewhere (it checkpoints) holds for a moment.
    if (auto r = (*boot)->exec(fmt::format("PRAGMA busy_timeout={}; PRAGMA journal_mode=WAL;", busy)); !r) {
      return std::unexpected(DuskwellError::Memory(r.error().message));
    }
    if (auto r = run_migrations(**boot); !r) {
      return std::unexpected(DuskwellError::Memory(r.error().message));
    }
    // Only recall's speed depends on it: a file where it cannot be made (full disk, a writer
    // holding the lock) still opens, and recall sorts as it did without it.
    if (auto r = ensure_recall_index(**boot); !r)
      base::logger("memory")->warn("Recall index not created: {}", r.error().message);
  }  // the bootstrap connection is closed before the pool exists

  if (!base::utf8::is_valid(native)) {
    return std::unexpected(DuskwellError::Memory("database path is not valid UTF-8"));
  }

  base::SqlitePoolOptions options;
  options.path = native;
  options.open = mode;
  options.max_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.max_connections, 1, kMaxPoolSize));
  options.acquire_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(settings.acquire_timeout_ms, 1), 1ull << 40)));
  options.init_sql = fmt::format("PRAGMA busy_timeout={}; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;", busy);
  auto pool = base::SqlitePool::open(std::move(options));
  if (!pool) return std::unexpected(DuskwellError::Memory(pool.error()));
  return std::move(*pool);
}

}  // namespace kestovan::memory
