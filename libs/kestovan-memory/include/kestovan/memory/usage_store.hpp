#pragma once
// UsageStore: the usage and cost ledger over the main database's `usage_events` table (and
// its sibling ledger tables). Every call borrows one pooled connection for as long as its
// statements run and blocks the calling thread meanwhile.
//
// Cost windows are in UTC and start where SQLite's datetime puts "now" with a modifier
// ("-1 hour", "start of day", "start of month"); a row counts when its stored time lies
// after the start.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::memory {

// One turn's model spend, a row of usage_events.
struct UsageRecord {
  types::AgentId agent_id;
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  double cost_usd = 0.0;
  std::uint32_t tool_calls = 0;
  std::optional<std::string> mission_id;
  std::optional<std::string> feature_id;
};

// One turn's prompt compression, a row of eco_compression_events.
struct CompressionUsageRecord {
  types::AgentId agent_id;
  std::string mode;
  std::string model;
  std::string provider;
  std::uint64_t original_tokens_est = 0;
  std::uint64_t compressed_tokens_est = 0;
  std::uint64_t input_tokens_saved = 0;  // 0: the difference of the two estimates
  std::uint8_t savings_pct = 0;
  std::optional<float> semantic_preservation_score;
  double input_price_per_million_usd = 0.0;
  double est_input_cost_saved_usd = 0.0;  // 0: priced from the saved tokens
  std::uint64_t billed_input_tokens = 0;
  double billed_input_cost_usd = 0.0;  // 0 or less: priced from the billed tokens
};

// A turn refused by a quota or budget, with what it would have cost.
struct QuotaBlockRecord {
  types::AgentId agent_id;
  std::string reason;
  std::uint64_t est_input_tokens = 0;
  std::uint64_t est_output_tokens = 0;
  double est_cost_usd = 0.0;
};

class UsageStore {
 public:
  using Clock = std::function<base::Timestamp()>;

  // `now` is the clock the windows are measured from (the system clock unless a test
  // fixes it).
  explicit UsageStore(std::shared_ptr<base::SqlitePool> pool, Clock now = {});

  // An agent's cost in US dollars: the last hour (sliding), since the start of the UTC day,
  // since the start of the UTC month. 0.0 without rows. No connection in time is the
  // internal error of the pool's text; a failing statement is the memory error.
  std::expected<double, types::DuskwellError> query_hourly(const types::AgentId& agent) const;
  std::expected<double, types::DuskwellError> query_daily(const types::AgentId& agent) const;
  std::expected<double, types::DuskwellError> query_monthly(const types::AgentId& agent) const;
  // The same windows over all agents.
  std::expected<double, types::DuskwellError> query_global_hourly() const;
  std::expected<double, types::DuskwellError> query_today_cost() const;
  std::expected<double, types::DuskwellError> query_global_monthly() const;

  // Deletes the usage rows stamped more than `days` days before now and the quota-block rows
  // of the same age; returns the number of usage rows deleted. A failing quota-block delete
  // is ignored.
  std::expected<std::size_t, types::DuskwellError> cleanup_old(std::uint32_t days) const;

  // Inserts the row and then its cache token counts; the row's new id. A failing second
  // statement leaves the row and is still an error.
  std::expected<std::string, types::DuskwellError> record(const UsageRecord& usage) const;
  std::expected<void, types::DuskwellError> record_compression(const CompressionUsageRecord& row) const;
  std::expected<void, types::DuskwellError> record_quota_block(const QuotaBlockRecord& block) const;
  std::expected<void, types::DuskwellError> record_adaptive_eco(const types::AdaptiveEcoUsageRecord& row) const;
  // The agent's stored semantic-preservation scores, newest first, at most `limit`.
  std::expected<std::vector<float>, types::DuskwellError> query_recent_semantic_scores(const types::AgentId& agent,
                                                                                       std::uint32_t limit) const;

  const std::shared_ptr<base::SqlitePool>& pool() const { return pool_; }

 private:
  std::expected<double, types::DuskwellError> cost_since(const char* modifier, const types::AgentId* agent) const;

  std::shared_ptr<base::SqlitePool> pool_;
  Clock now_;
};

}  // namespace kestovan::memory
