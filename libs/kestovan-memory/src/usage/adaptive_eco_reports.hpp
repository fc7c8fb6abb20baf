#pragma once
// The adaptive-eco summary and replay report on a connection the caller already holds, so
// the compression report can embed them without a second connection from the pool.

#include <cstdint>
#include <optional>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "usage_sql.hpp"

namespace kestovan::memory::usage_sql {

Result<types::AdaptiveEcoUsageSummary> adaptive_eco_summary_on(base::SqliteConnection& conn,
                                                               std::optional<std::uint32_t> days, double now);
Result<types::AdaptiveEcoReplayReport> adaptive_eco_replay_on(base::SqliteConnection& conn,
                                                              std::optional<std::uint32_t> days, double now);

// The element at index round((n - 1) * p), a half rounding up, capped at n - 1.
std::size_t percentile_index(std::size_t n, double p);

}  // namespace kestovan::memory::usage_sql
