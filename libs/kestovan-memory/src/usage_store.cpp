#include "kestovan/memory/usage_store.hpp"

#include <string>

#include "common.hpp"

namespace kestovan::memory {

using detail::pool_error;
using detail::sql_error;
using types::DuskwellError;

UsageStore::UsageStore(std::shared_ptr<base::SqlitePool> pool, Clock now)
    : pool_(std::move(pool)), now_(now ? std::move(now) : Clock([] { return base::Timestamp::now(); })) {}

// The window start is written in the stored form (date, "T", time, "+00:00") so the text
// comparison with the column keeps the timestamp indexes usable. A stored fraction sorts
// after the start's "+", so a row later within the start's own second still counts.
std::expected<double, DuskwellError> UsageStore::cost_since(const char* modifier, const types::AgentId* agent) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  std::string sql = "SELECT COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE ";
  if (agent) sql += "agent_id = ?2 AND ";
  sql += "timestamp > strftime('%Y-%m-%dT%H:%M:%S+00:00', ?1, 'unixepoch', '";
  sql += modifier;
  sql += "')";
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  const double now = static_cast<double>(now_().unix_nanos()) / 1e9;
  base::SqlResult<void> bound = st->bind_double(1, now);
  if (bound && agent) bound = st->bind_text(2, agent->to_string());
  if (!bound) return std::unexpected(sql_error(bound.error()));
  auto row = st->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return 0.0;
  auto sum = st->column_double_strict(0);
  if (!sum) return std::unexpected(sql_error(sum.error()));
  return *sum;
}

std::expected<double, DuskwellError> UsageStore::query_hourly(const types::AgentId& agent) const {
  return cost_since("-1 hour", &agent);
}
std::expected<double, DuskwellError> UsageStore::query_daily(const types::AgentId& agent) const {
  return cost_since("start of day", &agent);
}
std::expected<double, DuskwellError> UsageStore::query_monthly(const types::AgentId& agent) const {
  return cost_since("start of month", &agent);
}
std::expected<double, DuskwellError> UsageStore::query_global_hourly() const { return cost_since("-1 hour", nullptr); }
std::expected<double, DuskwellError> UsageStore::query_today_cost() const {
  return cost_since("start of day", nullptr);
}
std::expected<double, DuskwellError> UsageStore::query_global_monthly() const {
  return cost_since("start of month", nullptr);
}

// Rows older than the window start "-{days} days" go; the start is written in the stored form
// like the cost windows, so the timestamp index serves the delete.
std::expected<std::size_t, DuskwellError> UsageStore::cleanup_old(std::uint32_t days) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const double now = static_cast<double>(now_().unix_nanos()) / 1e9;
  auto delete_older = [&](const char* table) -> base::SqlResult<std::size_t> {
    const std::string sql = std::string("DELETE FROM ") + table +
                            " WHERE timestamp < strftime('%Y-%m-%dT%H:%M:%S+00:00', ?1, 'unixepoch', '-" +
                            std::to_string(days) + " days')";
    auto st = (*conn)->prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_double(1, now); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return static_cast<std::size_t>((*conn)->changes());
  };
  auto removed = delete_older("usage_events");
  if (!removed) return std::unexpected(sql_error(removed.error()));
  (void)delete_older("quota_block_events");
  return *removed;
}

}  // namespace kestovan::memory
