// Prompt-compression rows: the write, the three boot repairs and the hourly rollup.

#include <algorithm>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/usage/pricing.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "usage_sql.hpp"

namespace kestovan::memory {

using usage_sql::Binder;
using usage_sql::Cells;
using usage_sql::connect;
using usage_sql::each_row;
using usage_sql::fail;
using usage_sql::Transaction;
using usage_sql::window_start;

UsageStore::Result<void> UsageStore::record_compression(const CompressionUsageRecord& row) const {
  const std::uint64_t saved = row.input_tokens_saved != 0 ? row.input_tokens_saved
                                                          : (row.original_tokens_est > row.compressed_tokens_est
                                                                 ? row.original_tokens_est - row.compressed_tokens_est
                                                                 : 0);
  const double price = row.input_price_per_million_usd;
  double est_saved = row.est_input_cost_saved_usd;
  if (est_saved == 0.0 && price > 0.0 && saved > 0) est_saved = price * static_cast<double>(saved) / 1'000'000.0;
  double billed_cost = row.billed_input_cost_usd;
  if (!(billed_cost > 0.0))
    billed_cost = price > 0.0 && row.billed_input_tokens != 0
                      ? price * static_cast<double>(row.billed_input_tokens) / 1'000'000.0
                      : 0.0;

  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->cached(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, model, original_tokens_est, "
      "compressed_tokens_est, savings_pct, semantic_preservation_score, input_tokens_saved, "
      "input_price_per_million_usd, est_input_cost_saved_usd, provider, billed_input_tokens, billed_input_cost_usd) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  if (!st) return std::unexpected(fail(st.error()));
  Binder b{**st};
  b.text(base::Uuid::v4().to_string())
      .text(row.agent_id.to_string())
      .text(now_text())
      .text(base::ascii_lower(row.mode))
      .text(row.model)
      .u64(row.original_tokens_est)
      .u64(row.compressed_tokens_est)
      .u64(row.savings_pct)
      .opt_real(usage_sql::widen(row.semantic_preservation_score))
      .u64(saved)
      .real(price)
      .real(est_saved)
      .text(row.provider)
      .u64(row.billed_input_tokens)
      .real(billed_cost);
  if (!b.result) return std::unexpected(fail(b.result.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(fail(r.error()));
  return {};
}

namespace {

struct PricingCandidate {
  std::string id;
  std::string model;
  std::string provider;
  std::uint64_t tokens_saved = 0;
  std::uint64_t billed_tokens = 0;
  double price = 0.0;
  double est_saved = 0.0;
  double billed_cost = 0.0;
};

struct BilledCandidate {
  std::string id;
  std::string agent_id;
  std::string timestamp;
};

}  // namespace

UsageStore::Result<std::size_t> UsageStore::backfill_compression_pricing(
    const CompressionPricingLookup& catalog) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<PricingCandidate> rows;
  auto selected =
      each_row(**conn,
               "SELECT id, model, COALESCE(provider, ''), input_tokens_saved, COALESCE(billed_input_tokens, 0), "
               "input_price_per_million_usd, est_input_cost_saved_usd, COALESCE(billed_input_cost_usd, 0.0) "
               "FROM eco_compression_events WHERE input_price_per_million_usd <= 0 "
               "OR (input_tokens_saved > 0 AND est_input_cost_saved_usd <= 0) "
               "OR (COALESCE(billed_input_tokens, 0) > 0 AND COALESCE(billed_input_cost_usd, 0.0) <= 0) "
               "OR COALESCE(provider, '') = ''",
               usage_sql::bind_nothing(), [&](Cells& c) {
                 rows.push_back({c.text(0), c.text(1), c.text(2), c.u64(3), c.u64(4), c.real(5), c.real(6), c.real(7)});
               });
  if (!selected) return std::unexpected(selected.error());
  if (rows.empty()) return 0;

  auto tx = Transaction::begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(fail(tx.error()));
  std::size_t count = 0;
  for (const auto& row : rows) {
    // Free routes are zeroed by the free-route repair, never priced.
    if (is_marginal_free_model_id(row.model)) continue;
    const std::optional<CompressionPricingSnapshot> entry = catalog ? catalog(row.model) : std::nullopt;
    if (!entry) continue;
    bool changed = false;
    double price = row.price;
    if (!(price > 0.0) && entry->input_cost_per_m > 0.0) {
      price = entry->input_cost_per_m;
      changed = true;
    }
    double est_saved = row.est_saved;
    if (price > 0.0 && row.tokens_saved >= 1 && !(est_saved > 0.0)) {
      est_saved = static_cast<double>(row.tokens_saved) / 1'000'000.0 * price;
      changed = true;
    }
    double billed_cost = row.billed_cost;
    if (price > 0.0 && row.billed_tokens >= 1 && !(billed_cost > 0.0)) {
      billed_cost = static_cast<double>(row.billed_tokens) / 1'000'000.0 * price;
      changed = true;
    }
    const std::string provider = row.provider.empty() ? entry->provider : row.provider;
    if (provider == row.provider && !changed) continue;
    auto st = (*conn)->prepare(
        "UPDATE eco_compression_events SET input_price_per_million_usd = ?1, est_input_cost_saved_usd = ?2, "
        "billed_input_cost_usd = ?3, provider = ?4 WHERE id = ?5");
    if (!st) return std::unexpected(fail(st.error()));
    Binder b{*st};
    b.real(price).real(est_saved).real(billed_cost).text(provider).text(row.id);
    if (!b.result) return std::unexpected(fail(b.result.error()));
    if (auto r = st->run(); !r) return std::unexpected(fail(r.error()));
    ++count;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(fail(r.error()));
  return count;
}

UsageStore::Result<std::size_t> UsageStore::backfill_compression_billed_tokens() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<BilledCandidate> rows;
  auto selected =
      each_row(**conn,
               "SELECT id, agent_id, timestamp FROM eco_compression_events "
               "WHERE COALESCE(billed_input_tokens, 0) = 0",
               usage_sql::bind_nothing(), [&](Cells& c) { rows.push_back({c.text(0), c.text(1), c.text(2)}); });
  if (!selected) return std::unexpected(selected.error());
  if (rows.empty()) return 0;

  auto tx = Transaction::begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(fail(tx.error()));
  std::size_t count = 0;
  // The distance is taken in whole milliseconds, so a partner exactly 60 s away is out
  // whatever the floating-point rounding of the two day numbers.
  const char* const kDistance = "ABS(CAST(ROUND((julianday(timestamp) - julianday(?2)) * 86400000.0) AS INTEGER))";
  const std::string nearest = std::string("SELECT input_tokens FROM usage_events WHERE agent_id = ?1 AND ") +
                              kDistance + " < 60000 AND input_tokens > 0 ORDER BY " + kDistance + " ASC LIMIT 1";
  for (const auto& row : rows) {
    std::int64_t tokens = 0;
    auto found = each_row(
        **conn, nearest,
        [&](base::SqliteStatement& st) {
          auto b = st.bind_text(1, row.agent_id);
          if (b) b = st.bind_text(2, row.timestamp);
          return b;
        },
        [&](Cells& c) { tokens = c.i64(0); });
    if (!found || tokens <= 0) continue;  // no partner: the row waits for the next boot
    auto st = (*conn)->prepare("UPDATE eco_compression_events SET billed_input_tokens = ?1 WHERE id = ?2");
    if (!st) return std::unexpected(fail(st.error()));
    auto b = st->bind_int64(1, tokens);
    if (b) b = st->bind_text(2, row.id);
    if (b) b = st->run();
    if (!b) return std::unexpected(fail(b.error()));
    ++count;
  }
  if (auto r = (*conn)->exec(
          "UPDATE eco_compression_events SET billed_input_cost_usd = CAST(billed_input_tokens AS REAL) / 1000000.0 * "
          "input_price_per_million_usd WHERE COALESCE(billed_input_tokens, 0) > 0 AND "
          "COALESCE(input_price_per_million_usd, 0.0) > 0.0 AND COALESCE(billed_input_cost_usd, 0.0) <= 0.0");
      !r)
    return std::unexpected(fail(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(fail(r.error()));
  return count;
}

// Both updates in one transaction: a failure of the second leaves the usage costs as they
// were too, so the two tables never disagree about a free route.
UsageStore::Result<std::pair<std::size_t, std::size_t>> UsageStore::backfill_marginal_free_tier_costs() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(fail(tx.error()));
  if (auto r = (*conn)->exec("UPDATE usage_events SET cost_usd = 0.0 WHERE lower(model) LIKE '%:free%'"); !r)
    return std::unexpected(fail(r.error()));
  const auto usage_rows = static_cast<std::size_t>((*conn)->changes());
  if (auto r = (*conn)->exec(
          "UPDATE eco_compression_events SET input_price_per_million_usd = 0.0, est_input_cost_saved_usd = 0.0, "
          "billed_input_cost_usd = 0.0 WHERE lower(model) LIKE '%:free%'");
      !r)
    return std::unexpected(fail(r.error()));
  const auto compression_rows = static_cast<std::size_t>((*conn)->changes());
  if (auto r = tx->commit(); !r) return std::unexpected(fail(r.error()));
  return std::pair{usage_rows, compression_rows};
}

UsageStore::Result<std::vector<CompressionHourlyBucket>> UsageStore::query_compression_hourly(
    std::uint32_t hours) const {
  hours = std::max<std::uint32_t>(hours, 1);
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<CompressionHourlyBucket> out;
  auto r = each_row(**conn,
                    "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) AS hour, COUNT(*), "
                    "COALESCE(SUM(original_tokens_est), 0), COALESCE(SUM(compressed_tokens_est), 0), "
                    "COALESCE(SUM(input_tokens_saved), 0), COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), "
                    "0.0) FROM eco_compression_events WHERE timestamp > " +
                        window_start(1, "-" + std::to_string(hours) + " hours") + " GROUP BY hour ORDER BY hour ASC",
                    usage_sql::bind_now(now_seconds()),
                    [&](Cells& c) { out.push_back({c.text(0), c.u64(1), c.u64(2), c.u64(3), c.u64(4), c.real(5)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace kestovan::memory
