// Turns refused by a quota or budget, and the two reports over them.

#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "usage_sql.hpp"

namespace kestovan::memory {

using usage_sql::Binder;
using usage_sql::Cells;
using usage_sql::connect;
using usage_sql::each_row;
using usage_sql::fail;
using usage_sql::window_start;

UsageStore::Result<void> UsageStore::record_quota_block(const QuotaBlockRecord& block) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(
      "INSERT INTO quota_block_events (id, timestamp, agent_id, reason, est_input_tokens, est_output_tokens, "
      "est_cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return std::unexpected(fail(st.error()));
  Binder b{*st};
  b.text(base::Uuid::v4().to_string())
      .text(now_text())
      .text(block.agent_id.to_string())
      .text(block.reason)
      .u64(block.est_input_tokens)
      .u64(block.est_output_tokens)
      .real(block.est_cost_usd);
  if (!b.result) return std::unexpected(fail(b.result.error()));
  if (auto r = st->run(); !r) return std::unexpected(fail(r.error()));
  return {};
}

// Totals and breakdown come from one snapshot, so they always agree; either statement
// failing fails the summary rather than showing zero totals beside a breakdown.
UsageStore::Result<QuotaBlockSummary> UsageStore::query_quota_block_summary(std::optional<std::uint32_t> days) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  QuotaBlockSummary out;
  std::string filter;
  if (days) {
    out.window = std::to_string(*days) + "d";
    filter = " WHERE timestamp >= " + window_start(1, usage_sql::days_modifier(*days));
  } else {
    out.window = "all";
  }
  auto bind = [&](base::SqliteStatement& st) {
    return days ? st.bind_double(1, now_seconds()) : base::SqlResult<void>{};
  };
  auto read = usage_sql::Transaction::begin(**conn);
  if (!read) return std::unexpected(fail(read.error()));
  const std::string sums =
      "COUNT(*), COALESCE(SUM(est_input_tokens), 0), COALESCE(SUM(est_output_tokens), 0), "
      "COALESCE(SUM(est_cost_usd), 0.0) FROM quota_block_events";
  auto totals = each_row(**conn, "SELECT " + sums + filter, bind, [&](Cells& c) {
    out.block_count = c.u64(0);
    out.total_est_input_tokens_avoided = c.u64(1);
    out.total_est_output_tokens_avoided = c.u64(2);
    out.total_est_cost_avoided_usd = c.real(3);
  });
  if (!totals) return std::unexpected(totals.error());
  auto reasons = each_row(**conn, "SELECT reason, " + sums + filter + " GROUP BY reason ORDER BY COUNT(*) DESC", bind,
                          [&](Cells& c) {
                            std::string reason = c.text(0);
                            out.by_reason[std::move(reason)] = {c.u64(1), c.u64(2), c.u64(3), c.real(4)};
                          });
  if (!reasons) return std::unexpected(reasons.error());
  if (auto done = read->commit(); !done) return std::unexpected(fail(done.error()));
  return out;
}

UsageStore::Result<std::pair<std::uint64_t, double>> UsageStore::query_today_quota_block_totals() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::pair<std::uint64_t, double> out{0, 0.0};
  auto r = each_row(**conn,
                    "SELECT COUNT(*), COALESCE(SUM(est_cost_usd), 0.0) FROM quota_block_events WHERE timestamp > " +
                        window_start(1, "start of day"),
                    usage_sql::bind_now(now_seconds()), [&](Cells& c) { out = {c.u64(0), c.real(1)}; });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace kestovan::memory
