#include "kestovan/memory/consolidation.hpp"

#include <chrono>

#include "common.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::memory {

std::expected<types::ConsolidationReport, types::DuskwellError> ConsolidationEngine::consolidate() const {
  const auto start = std::chrono::steady_clock::now();
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(detail::pool_error(conn.error()));
  const auto cutoff = base::Timestamp(base::Timestamp::now().time_point() - std::chrono::seconds(604800));
  const std::string cutoff_text = detail::to_db_time(cutoff);
  const double factor = 1.0 - static_cast<double>(decay_rate_);
  auto st = (*conn)->cached(
      "UPDATE memories SET confidence = MAX(0.1, confidence * ?1) WHERE deleted = 0 AND "
      "accessed_at < ?2 AND confidence > 0.1");
  if (!st) return std::unexpected(detail::sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_double(1, factor);
  if (r) r = (*st)->bind_text(2, cutoff_text);
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(detail::sql_error(r.error()));
  types::ConsolidationReport report;
  report.memories_merged = 0;
  report.memories_decayed = static_cast<std::uint64_t>((*conn)->changes());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  report.duration_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return report;
}

}  // namespace kestovan::memory
