#include "kestovan/memory/usage/usage_store.hpp"

#include <string>

#include "kestovan/base/uuid.hpp"
#include "usage_sql.hpp"

namespace kestovan::memory {

using types::DuskwellError;
using usage_sql::Binder;
using usage_sql::connect;
using usage_sql::fail;
using usage_sql::window_start;

UsageStore::UsageStore(std::shared_ptr<base::SqlitePool> pool, Clock now)
    : pool_(std::move(pool)), now_(now ? std::move(now) : Clock([] { return base::Timestamp::now(); })) {}

double UsageStore::now_seconds() const { return usage_sql::unix_seconds(now_()); }
std::string UsageStore::now_text() const { return detail::to_db_time(now_()); }

// One INSERT of every column: a retrying caller never finds a half-written row, and a row is
// never counted twice because a second statement failed after the first.
UsageStore::Result<std::string> UsageStore::record(const UsageRecord& usage) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  const std::string id = base::Uuid::v4().to_string();
  auto st = (*conn)->cached(
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, cost_usd, tool_calls, "
      "mission_id, feature_id, cache_creation_input_tokens, cache_read_input_tokens) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!st) return std::unexpected(fail(st.error()));
  Binder b{**st};
  b.text(id)
      .text(usage.agent_id.to_string())
      .text(now_text())
      .text(usage.model)
      .u64(usage.input_tokens)
      .u64(usage.output_tokens)
      .real(usage.cost_usd)
      .u64(usage.tool_calls)
      .opt_text(usage.mission_id)
      .opt_text(usage.feature_id)
      .u64(usage.cache_creation_input_tokens)
      .u64(usage.cache_read_input_tokens);
  if (!b.result) return std::unexpected(fail(b.result.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(fail(r.error()));
  return id;
}

UsageStore::Result<double> UsageStore::cost_since(const char* modifier, const types::AgentId* agent) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::string sql = "SELECT COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE ";
  if (agent) sql += "agent_id = ?2 AND ";
  sql += "timestamp > " + window_start(1, modifier);
  return usage_sql::single_row<double>(
      **conn, sql,
      [&](base::SqliteStatement& st) {
        auto bound = st.bind_double(1, now_seconds());
        if (bound && agent) bound = st.bind_text(2, agent->to_string());
        return bound;
      },
      [](base::SqliteStatement& st) -> Result<double> {
        auto sum = st.column_double_strict(0);
        if (!sum) return std::unexpected(fail(sum.error()));
        return *sum;
      },
      0.0);
}

UsageStore::Result<double> UsageStore::query_hourly(const types::AgentId& agent) const {
  return cost_since("-1 hour", &agent);
}
UsageStore::Result<double> UsageStore::query_daily(const types::AgentId& agent) const {
  return cost_since("start of day", &agent);
}
UsageStore::Result<double> UsageStore::query_monthly(const types::AgentId& agent) const {
  return cost_since("start of month", &agent);
}
UsageStore::Result<double> UsageStore::query_global_hourly() const { return cost_since("-1 hour", nullptr); }
UsageStore::Result<double> UsageStore::query_today_cost() const { return cost_since("start of day", nullptr); }
UsageStore::Result<double> UsageStore::query_global_monthly() const { return cost_since("start of month", nullptr); }

UsageStore::Result<std::size_t> UsageStore::cleanup_old(std::uint32_t days) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  const double now = now_seconds();
  auto delete_older = [&](const char* table) -> base::SqlResult<std::size_t> {
    const std::string sql =
        std::string("DELETE FROM ") + table + " WHERE timestamp < " + window_start(1, usage_sql::days_modifier(days));
    auto st = (*conn)->prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_double(1, now); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return static_cast<std::size_t>((*conn)->changes());
  };
  auto removed = delete_older("usage_events");
  if (!removed) return std::unexpected(fail(removed.error()));
  (void)delete_older("quota_block_events");
  return *removed;
}

}  // namespace kestovan::memory
