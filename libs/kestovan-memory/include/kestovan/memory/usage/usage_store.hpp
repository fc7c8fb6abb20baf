#pragma once
// UsageStore: the usage and cost ledger in the main database (usage_events and its sibling
// tables for quota blocks, prompt compression, adaptive-eco decisions and graph-memory
// prompt receipts), with the boot repairs and the reports over them. The memory substrate
// builds the one store over its pool; copies share the pool.
//
// Every call borrows one pooled connection for as long as its statements run and blocks the
// calling thread meanwhile. No connection in time is the internal error with the pool's
// text ("timed out waiting for connection"); a failing statement is the memory error with
// SQLite's text.
//
// Stored times are RFC 3339 UTC with "+00:00" and a fraction only when it is not zero. Time
// windows start where SQLite's date functions put the store's clock with a modifier ("-1
// hour", "start of day", "start of month", "-N days") and compare instants: a row counts when
// its time lies after the start (the quota-block summary: at or after).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/value.hpp"
#include "kestovan/memory/usage/records.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/error.hpp"
#include "kestovan/types/graph_memory_accounting.hpp"

namespace kestovan::memory {

class UsageStore {
 public:
  template <class T>
  using Result = std::expected<T, types::DuskwellError>;
  using Clock = std::function<base::Timestamp()>;

  // `now` is the clock stamps and windows are measured from (the system clock unless a test
  // fixes it).
  explicit UsageStore(std::shared_ptr<base::SqlitePool> pool, Clock now = {});

  // ---- model calls

  // One row with all its columns in one statement: an error stores nothing. The new row's id.
  Result<std::string> record(const UsageRecord& usage) const;

  // Cost in US dollars: an agent's last hour (sliding), UTC day so far and UTC month so far,
  // and the same over all agents. 0.0 without rows.
  Result<double> query_hourly(const types::AgentId& agent) const;
  Result<double> query_daily(const types::AgentId& agent) const;
  Result<double> query_monthly(const types::AgentId& agent) const;
  Result<double> query_global_hourly() const;
  Result<double> query_today_cost() const;
  Result<double> query_global_monthly() const;

  // Deletes the usage rows stamped more than `days` days before now and the quota-block rows
  // of the same age; the number of usage rows deleted. A failing quota-block delete is ignored.
  Result<std::size_t> cleanup_old(std::uint32_t days) const;

  // ---- usage rollups

  // All-time totals, of one agent when given.
  Result<UsageSummary> query_summary(const std::optional<types::AgentId>& agent = std::nullopt) const;
  // All-time totals per model, most expensive first.
  Result<std::vector<ModelUsage>> query_by_model() const;
  // Per UTC date over the last `days` days (1 to 62), oldest first, with that date's
  // compression savings.
  Result<std::vector<DailyBreakdown>> query_daily_breakdown(std::uint32_t days) const;
  // Prompt tokens saved by compression per UTC date over the last `days` days (1 to 62).
  Result<std::map<std::string, std::uint64_t>> query_compression_tokens_saved_by_day(std::uint32_t days) const;
  // The oldest usage row's stored time; none for an empty ledger.
  Result<std::optional<std::string>> query_first_event_date() const;
  Result<DayRollup> query_today_llm_rollup() const;
  // Input plus output tokens of today's calls that cost more than 0.
  Result<std::uint64_t> query_today_paid_tokens() const;
  // One UTC calendar day given as YYYY-MM-DD; a text of another shape gives zeros (an
  // empty map) without touching the database.
  Result<DayRollup> query_llm_rollup_for_utc_calendar_day(std::string_view day) const;
  Result<std::map<std::string, std::uint64_t>> query_llm_calls_by_model_family_for_utc_calendar_day(
      std::string_view day) const;

  // ---- today and the last hour

  Result<std::vector<TodayAgentUsageRow>> query_today_usage_by_agent() const;
  // At most `limit` rows, the limit brought into 1..24.
  Result<std::vector<HourUsageModelRow>> query_last_hour_usage_models(std::uint32_t limit) const;
  Result<LastHourRollups> query_last_hour_usage_rollups() const;
  Result<std::vector<HourCompressionModelRow>> query_last_hour_compression_models(std::uint32_t limit) const;
  Result<std::vector<TodayUsageEventRow>> query_today_usage_event_rows() const;
  Result<std::uint64_t> query_today_compression_tokens_saved() const;
  Result<double> query_today_compression_est_saved_usd() const;
  // Dollars prompt-cache reads saved today at the built-in list prices, and the tokens.
  Result<std::pair<double, std::uint64_t>> query_today_cache_heuristic_saved_usd_and_tokens() const;

  // ---- quota blocks

  Result<void> record_quota_block(const QuotaBlockRecord& block) const;
  // Over the last `days` days (at or after the start), or all time. Totals and breakdown are
  // read in one read transaction; either failing fails the summary.
  Result<QuotaBlockSummary> query_quota_block_summary(std::optional<std::uint32_t> days) const;
  // Today's block count and their estimated cost.
  Result<std::pair<std::uint64_t, double>> query_today_quota_block_totals() const;

  // ---- prompt compression

  Result<void> record_compression(const CompressionUsageRecord& row) const;
  // Boot repairs, each in one transaction (a failure leaves the tables as they were): prices,
  // saved and billed dollars and providers of older rows from the catalog; billed input
  // tokens from the same agent's usage row less than 60 s away; free-route costs zeroed in
  // usage_events and eco_compression_events (rows matched, usage first).
  Result<std::size_t> backfill_compression_pricing(const CompressionPricingLookup& catalog) const;
  Result<std::size_t> backfill_compression_billed_tokens() const;
  Result<std::pair<std::size_t, std::size_t>> backfill_marginal_free_tier_costs() const;
  // Per UTC hour over the last `hours` hours (at least 1), oldest first.
  Result<std::vector<CompressionHourlyBucket>> query_compression_hourly(std::uint32_t hours) const;
  // The compression report over the last `days` days, or all rows.
  Result<CompressionSummary> query_compression_summary(std::optional<std::uint32_t> days) const;

  // ---- adaptive eco

  Result<void> record_adaptive_eco(const types::AdaptiveEcoUsageRecord& row) const;
  Result<types::AdaptiveEcoUsageSummary> query_adaptive_eco_summary(std::optional<std::uint32_t> days) const;
  Result<types::AdaptiveEcoReplayReport> query_adaptive_eco_replay_report(std::optional<std::uint32_t> days) const;
  // The agent's stored semantic-preservation scores, newest first, at most `limit` (0: none,
  // without touching the database).
  Result<std::vector<float>> query_recent_semantic_scores(const types::AgentId& agent, std::uint64_t limit) const;

  // ---- graph-memory prompt receipts

  // The receipt row and one more appearance of every injected node, in one transaction.
  Result<void> record_graph_memory_accounting(const types::AgentId& agent, std::string_view model,
                                              const types::GraphMemoryPromptReceipt& receipt,
                                              const std::optional<GraphMemoryAccountingMetered>& metered) const;
  // Every stored (agent, node, appearances) row, for seeding the runtime's counters.
  Result<std::vector<GraphMemoryNodeTurnCount>> bootstrap_graph_memory_cross_turn_counts() const;
  // JSON views over the last `days` days (absent: 7, at least 1): hourly buckets, the newest
  // receipts (limit 1..500, of one agent when given, no window) and a summary object.
  Result<nlohmann::json> query_graph_memory_prompt_accounting_hourly(std::optional<std::uint32_t> days) const;
  Result<nlohmann::json> query_graph_memory_prompt_accounting_recent(std::uint64_t limit,
                                                                     const std::optional<types::AgentId>& agent) const;
  Result<nlohmann::json> query_graph_memory_prompt_accounting_summary(std::optional<std::uint32_t> days) const;

  const std::shared_ptr<base::SqlitePool>& pool() const { return pool_; }

 private:
  Result<double> cost_since(const char* modifier, const types::AgentId* agent) const;
  double now_seconds() const;
  std::string now_text() const;

  std::shared_ptr<base::SqlitePool> pool_;
  Clock now_;
};

namespace usage {
// A stored JSON column parsed, or none when its brackets nest deeper than 48 levels or it
// is not JSON.
std::optional<nlohmann::json> try_parse_json_column_bounded(std::string_view text);
}  // namespace usage

}  // namespace kestovan::memory
