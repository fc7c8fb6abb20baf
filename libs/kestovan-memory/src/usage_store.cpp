#include "kestovan/memory/usage_store.hpp"

#include <algorithm>
#include <string>

#include "common.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/uuid.hpp"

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

namespace {

// Binds every value in order from ?1 and runs the statement once.
struct Binder {
  base::SqliteStatement& st;
  int next = 1;
  base::SqlResult<void> result{};
  Binder& text(std::string_view v) {
    return step([&] { return st.bind_text(next, v); });
  }
  Binder& opt_text(const std::optional<std::string>& v) {
    return step([&] { return st.bind_optional_text(next, v); });
  }
  Binder& u64(std::uint64_t v) {
    const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
    return step([&] { return st.bind_int64(next, clamped); });
  }
  Binder& flag(bool v) {
    return step([&] { return st.bind_int64(next, v ? 1 : 0); });
  }
  Binder& real(double v) {
    return step([&] { return st.bind_double(next, v); });
  }
  Binder& opt_real(std::optional<double> v) {
    return step([&] { return v ? st.bind_double(next, *v) : st.bind_null(next); });
  }
  template <class F>
  Binder& step(F&& bind) {
    if (result) result = bind();
    ++next;
    return *this;
  }
};

std::optional<double> widen(std::optional<float> v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

}  // namespace

std::expected<std::string, DuskwellError> UsageStore::record(const UsageRecord& usage) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const std::string id = base::Uuid::v4().to_string();
  {
    auto st = (*conn)->prepare(
        "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, cost_usd, tool_calls, "
        "mission_id, feature_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!st) return std::unexpected(sql_error(st.error()));
    Binder b{*st};
    b.text(id)
        .text(usage.agent_id.to_string())
        .text(detail::to_db_time(now_()))
        .text(usage.model)
        .u64(usage.input_tokens)
        .u64(usage.output_tokens)
        .real(usage.cost_usd)
        .u64(usage.tool_calls)
        .opt_text(usage.mission_id)
        .opt_text(usage.feature_id);
    if (!b.result) return std::unexpected(sql_error(b.result.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql_error(r.error()));
  }
  auto st = (*conn)->prepare(
      "UPDATE usage_events SET cache_creation_input_tokens = ?1, cache_read_input_tokens = ?2 WHERE id = ?3");
  if (!st) return std::unexpected(sql_error(st.error()));
  Binder b{*st};
  b.u64(usage.cache_creation_input_tokens).u64(usage.cache_read_input_tokens).text(id);
  if (!b.result) return std::unexpected(sql_error(b.result.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error(r.error()));
  return id;
}

std::expected<void, DuskwellError> UsageStore::record_compression(const CompressionUsageRecord& row) const {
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
  std::string mode = row.mode;
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });

  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->prepare(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, model, original_tokens_est, "
      "compressed_tokens_est, savings_pct, semantic_preservation_score, input_tokens_saved, "
      "input_price_per_million_usd, est_input_cost_saved_usd, provider, billed_input_tokens, billed_input_cost_usd) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  if (!st) return std::unexpected(sql_error(st.error()));
  Binder b{*st};
  b.text(base::Uuid::v4().to_string())
      .text(row.agent_id.to_string())
      .text(detail::to_db_time(now_()))
      .text(mode)
      .text(row.model)
      .u64(row.original_tokens_est)
      .u64(row.compressed_tokens_est)
      .u64(row.savings_pct)
      .opt_real(widen(row.semantic_preservation_score))
      .u64(saved)
      .real(price)
      .real(est_saved)
      .text(row.provider)
      .u64(row.billed_input_tokens)
      .real(billed_cost);
  if (!b.result) return std::unexpected(sql_error(b.result.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error(r.error()));
  return {};
}

std::expected<void, DuskwellError> UsageStore::record_quota_block(const QuotaBlockRecord& block) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->prepare(
      "INSERT INTO quota_block_events (id, timestamp, agent_id, reason, est_input_tokens, est_output_tokens, "
      "est_cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return std::unexpected(sql_error(st.error()));
  Binder b{*st};
  b.text(base::Uuid::v4().to_string())
      .text(detail::to_db_time(now_()))
      .text(block.agent_id.to_string())
      .text(block.reason)
      .u64(block.est_input_tokens)
      .u64(block.est_output_tokens)
      .real(block.est_cost_usd);
  if (!b.result) return std::unexpected(sql_error(b.result.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error(r.error()));
  return {};
}

std::expected<void, DuskwellError> UsageStore::record_adaptive_eco(const types::AdaptiveEcoUsageRecord& row) const {
  nlohmann::json codes = nlohmann::json::array();
  for (const auto& c : row.reason_codes) codes.push_back(c);
  std::optional<std::string> counterfactual;
  if (row.counterfactual) counterfactual = base::to_json(*row.counterfactual);

  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->prepare(
      "INSERT INTO adaptive_eco_events (id, agent_id, timestamp, effective_mode, recommended_mode, "
      "base_mode_before_circuit, circuit_breaker_tripped, hysteresis_blocked, shadow_only, enforce, provider, model, "
      "cache_capability, input_price_per_million, reason_codes_json, semantic_preservation_score, "
      "adaptive_confidence, counterfactual_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18)");
  if (!st) return std::unexpected(sql_error(st.error()));
  Binder b{*st};
  b.text(base::Uuid::v4().to_string())
      .text(row.agent_id.to_string())
      .text(detail::to_db_time(now_()))
      .text(row.effective_mode)
      .text(row.recommended_mode)
      .opt_text(row.base_mode_before_circuit)
      .flag(row.circuit_breaker_tripped)
      .flag(row.hysteresis_blocked)
      .flag(row.shadow_only)
      .flag(row.enforce)
      .text(row.provider)
      .text(row.model)
      .text(row.cache_capability)
      .opt_real(row.input_price_per_million)
      .text(codes.dump())
      .opt_real(widen(row.semantic_preservation_score))
      .opt_real(widen(row.adaptive_confidence))
      .opt_text(counterfactual);
  if (!b.result) return std::unexpected(sql_error(b.result.error()));
  if (auto r = st->run(); !r) return std::unexpected(sql_error(r.error()));
  return {};
}

std::expected<std::vector<float>, DuskwellError> UsageStore::query_recent_semantic_scores(const types::AgentId& agent,
                                                                                          std::uint32_t limit) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->prepare(
      "SELECT semantic_preservation_score FROM eco_compression_events WHERE agent_id = ?1 AND "
      "semantic_preservation_score IS NOT NULL ORDER BY timestamp DESC LIMIT ?2");
  if (!st) return std::unexpected(sql_error(st.error()));
  Binder b{*st};
  b.text(agent.to_string()).u64(limit);
  if (!b.result) return std::unexpected(sql_error(b.result.error()));
  std::vector<float> scores;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    scores.push_back(static_cast<float>(st->column_double(0)));
  }
  return scores;
}

}  // namespace kestovan::memory
