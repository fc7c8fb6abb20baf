// Read-only reports over usage_events (and the compression savings beside them): all-time
// totals, per-day breakdowns, today's and the last hour's figures, calendar days.

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/memory/usage/pricing.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "usage_sql.hpp"

namespace kestovan::memory {

using usage_sql::bind_nothing;
using usage_sql::bind_now;
using usage_sql::Cells;
using usage_sql::connect;
using usage_sql::each_row;
using usage_sql::window_start;

namespace {

std::uint32_t clamp_breakdown_days(std::uint32_t days) { return std::clamp<std::uint32_t>(days, 1, 62); }
std::uint32_t clamp_hour_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, 24); }

// YYYY-MM-DD as ten bytes of digits and dashes; anything else never reaches SQL.
bool calendar_day_shape(std::string_view day) {
  return day.size() == 10 &&
         std::all_of(day.begin(), day.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

const std::string kRollupToday = "timestamp > " + window_start(1, "start of day");
const std::string kRollupLastHour = "timestamp > " + window_start(1, "-1 hour");

}  // namespace

nlohmann::json to_json_value(const TodayAgentUsageRow& row) {
  nlohmann::json j = nlohmann::json::object();
  j["agent_id"] = row.agent_id;
  j["llm_calls"] = row.llm_calls;
  j["tool_calls"] = row.tool_calls;
  j["cost_usd"] = finite_or_null(row.cost_usd);
  return j;
}

nlohmann::json to_json_value(const HourUsageModelRow& row) {
  nlohmann::json j = nlohmann::json::object();
  j["model"] = row.model;
  j["calls"] = row.calls;
  j["cost_usd"] = finite_or_null(row.cost_usd);
  j["tokens"] = row.tokens;
  j["free_route"] = row.free_route;
  return j;
}

nlohmann::json to_json_value(const HourCompressionModelRow& row) {
  nlohmann::json j = nlohmann::json::object();
  j["provider"] = row.provider;
  j["model"] = row.model;
  j["turns"] = row.turns;
  j["est_saved_usd"] = finite_or_null(row.est_saved_usd);
  return j;
}

UsageStore::Result<UsageSummary> UsageStore::query_summary(const std::optional<types::AgentId>& agent) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::string sql =
      "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(cost_usd), 0.0), "
      "COUNT(*), COALESCE(SUM(tool_calls), 0) FROM usage_events";
  if (agent) sql += " WHERE agent_id = ?1";
  UsageSummary out;
  auto r = each_row(
      **conn, sql,
      [&](base::SqliteStatement& st) { return agent ? st.bind_text(1, agent->to_string()) : base::SqlResult<void>{}; },
      [&](Cells& c) { out = {c.u64(0), c.u64(1), c.real(2), c.u64(3), c.u64(4)}; });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::vector<ModelUsage>> UsageStore::query_by_model() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<ModelUsage> out;
  auto r =
      each_row(**conn,
               "SELECT model, COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(input_tokens), 0), "
               "COALESCE(SUM(output_tokens), 0), COUNT(*) FROM usage_events GROUP BY model "
               "ORDER BY SUM(cost_usd) DESC",
               bind_nothing(), [&](Cells& c) { out.push_back({c.text(0), c.real(1), c.u64(2), c.u64(3), c.u64(4)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::map<std::string, std::uint64_t>> UsageStore::query_compression_tokens_saved_by_day(
    std::uint32_t days) const {
  days = clamp_breakdown_days(days);
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::map<std::string, std::uint64_t> out;
  auto r = each_row(**conn,
                    "SELECT date(timestamp) AS day, COALESCE(SUM(input_tokens_saved), 0) FROM eco_compression_events "
                    "WHERE timestamp > " +
                        window_start(1, usage_sql::days_modifier(days)) + " GROUP BY day",
                    bind_now(now_seconds()), [&](Cells& c) {
                      std::string day = c.text(0);
                      out[std::move(day)] = c.u64(1);
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::vector<DailyBreakdown>> UsageStore::query_daily_breakdown(std::uint32_t days) const {
  days = clamp_breakdown_days(days);
  auto saved = query_compression_tokens_saved_by_day(days);
  if (!saved) return std::unexpected(saved.error());
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<DailyBreakdown> out;
  auto r = each_row(
      **conn,
      "SELECT date(timestamp) as day, COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(input_tokens) + SUM(output_tokens), "
      "0), COUNT(*), "
      "COALESCE(SUM(CASE WHEN COALESCE(cost_usd, 0.0) > 0.0 THEN COALESCE(input_tokens, 0) + COALESCE(output_tokens, "
      "0) ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN COALESCE(cost_usd, 0.0) <= 0.0 THEN COALESCE(input_tokens, 0) + COALESCE(output_tokens, "
      "0) ELSE 0 END), 0) "
      "FROM usage_events WHERE timestamp > " +
          window_start(1, usage_sql::days_modifier(days)) + " GROUP BY day ORDER BY day ASC",
      bind_now(now_seconds()), [&](Cells& c) {
        DailyBreakdown d{c.text(0), c.real(1), c.u64(2), c.u64(3), c.u64(4), c.u64(5), 0};
        if (auto it = saved->find(d.date); it != saved->end()) d.compression_tokens_saved = it->second;
        out.push_back(std::move(d));
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::optional<std::string>> UsageStore::query_first_event_date() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::optional<std::string> out;
  auto r = each_row(**conn, "SELECT MIN(timestamp) FROM usage_events", bind_nothing(),
                    [&](Cells& c) { out = c.opt_text(0); });
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {

const char* const kDayRollupColumns =
    "SELECT COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), COUNT(*) "
    "FROM usage_events WHERE ";

template <class Bind>
UsageStore::Result<DayRollup> day_rollup(base::SqliteConnection& conn, const std::string& where, Bind&& bind) {
  DayRollup out;
  auto r = each_row(conn, kDayRollupColumns + where, std::forward<Bind>(bind),
                    [&](Cells& c) { out = {c.real(0), c.u64(1), c.u64(2), c.u64(3)}; });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

UsageStore::Result<DayRollup> UsageStore::query_today_llm_rollup() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  return day_rollup(**conn, kRollupToday, bind_now(now_seconds()));
}

UsageStore::Result<std::uint64_t> UsageStore::query_today_paid_tokens() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::uint64_t out = 0;
  auto r = each_row(**conn,
                    "SELECT COALESCE(SUM(input_tokens + output_tokens), 0) FROM usage_events WHERE " + kRollupToday +
                        " AND cost_usd > 0.0",
                    bind_now(now_seconds()), [&](Cells& c) { out = usage_sql::non_negative(c.i64(0)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<DayRollup> UsageStore::query_llm_rollup_for_utc_calendar_day(std::string_view day) const {
  if (!calendar_day_shape(day)) return DayRollup{};
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  return day_rollup(**conn, "substr(timestamp, 1, 10) = ?1",
                    [day](base::SqliteStatement& st) { return st.bind_text(1, day); });
}

UsageStore::Result<std::map<std::string, std::uint64_t>>
UsageStore::query_llm_calls_by_model_family_for_utc_calendar_day(std::string_view day) const {
  std::map<std::string, std::uint64_t> out;
  if (!calendar_day_shape(day)) return out;
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  auto r = each_row(
      **conn,
      "SELECT CASE "
      "WHEN LOWER(model) LIKE '%claude%' OR LOWER(model) LIKE '%anthropic%' THEN 'anthropic_family' "
      "WHEN LOWER(model) LIKE '%gpt%' OR LOWER(model) LIKE 'o3%' OR LOWER(model) LIKE 'o4%' "
      "OR LOWER(model) LIKE '%openai%' THEN 'openai_family' "
      "WHEN LOWER(model) LIKE '%gemini%' OR LOWER(model) LIKE '%gemma%' THEN 'google_family' "
      "WHEN LOWER(model) LIKE '%groq%' OR LOWER(model) LIKE '%llama%' OR LOWER(model) LIKE '%mixtral%' "
      "THEN 'open_weights_hosted_family' "
      "WHEN LOWER(model) LIKE '%deepseek%' THEN 'deepseek_family' "
      "WHEN LOWER(model) LIKE '%mistral%' OR LOWER(model) LIKE '%pixtral%' THEN 'mistral_family' "
      "WHEN LOWER(model) LIKE '%qwen%' THEN 'qwen_family' "
      "WHEN LOWER(model) LIKE '%grok%' THEN 'xai_family' "
      "ELSE 'other_family' END AS model_family, COUNT(*) FROM usage_events "
      "WHERE substr(timestamp, 1, 10) = ?1 GROUP BY model_family",
      [day](base::SqliteStatement& st) { return st.bind_text(1, day); },
      [&](Cells& c) {
        std::string family = c.text(0);
        out[std::move(family)] = c.u64(1);
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::vector<TodayAgentUsageRow>> UsageStore::query_today_usage_by_agent() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<TodayAgentUsageRow> out;
  auto r =
      each_row(**conn,
               "SELECT agent_id, COUNT(*) AS llm_calls, COALESCE(SUM(tool_calls), 0), COALESCE(SUM(cost_usd), "
               "0.0) FROM usage_events WHERE " +
                   kRollupToday + " GROUP BY agent_id ORDER BY llm_calls DESC",
               bind_now(now_seconds()), [&](Cells& c) { out.push_back({c.text(0), c.u64(1), c.u64(2), c.real(3)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::vector<HourUsageModelRow>> UsageStore::query_last_hour_usage_models(std::uint32_t limit) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<HourUsageModelRow> out;
  auto r = each_row(**conn,
                    "SELECT model, COUNT(*) AS calls, COALESCE(SUM(cost_usd), 0.0), "
                    "COALESCE(SUM(input_tokens + output_tokens), 0) FROM usage_events WHERE " +
                        kRollupLastHour +
                        " GROUP BY model ORDER BY calls DESC, SUM(input_tokens + output_tokens) DESC LIMIT " +
                        std::to_string(clamp_hour_limit(limit)),
                    bind_now(now_seconds()), [&](Cells& c) {
                      HourUsageModelRow row{c.text(0), c.u64(1), c.real(2), c.u64(3), false};
                      row.free_route = is_marginal_free_model_id(row.model);
                      out.push_back(std::move(row));
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<LastHourRollups> UsageStore::query_last_hour_usage_rollups() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  LastHourRollups out;
  auto r = each_row(**conn,
                    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN lower(model) LIKE '%:free%' THEN 1 ELSE 0 END), 0), "
                    "COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE " +
                        kRollupLastHour,
                    bind_now(now_seconds()), [&](Cells& c) { out = {c.u64(0), c.u64(1), c.real(2)}; });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::vector<HourCompressionModelRow>> UsageStore::query_last_hour_compression_models(
    std::uint32_t limit) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<HourCompressionModelRow> out;
  auto r =
      each_row(**conn,
               "SELECT COALESCE(provider, '') AS provider, COALESCE(model, '') AS model, COUNT(*) AS turns, "
               "COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), 0.0) AS est_saved "
               "FROM eco_compression_events WHERE " +
                   kRollupLastHour + " GROUP BY provider, model ORDER BY est_saved DESC, turns DESC LIMIT " +
                   std::to_string(clamp_hour_limit(limit)),
               bind_now(now_seconds()), [&](Cells& c) { out.push_back({c.text(0), c.text(1), c.u64(2), c.real(3)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::vector<TodayUsageEventRow>> UsageStore::query_today_usage_event_rows() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<TodayUsageEventRow> out;
  auto r = each_row(
      **conn,
      "SELECT model, input_tokens, output_tokens, COALESCE(cost_usd, 0.0) FROM usage_events WHERE " + kRollupToday,
      bind_now(now_seconds()), [&](Cells& c) { out.push_back({c.text(0), c.u64(1), c.u64(2), c.real(3)}); });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::uint64_t> UsageStore::query_today_compression_tokens_saved() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::uint64_t out = 0;
  auto r =
      each_row(**conn, "SELECT COALESCE(SUM(input_tokens_saved), 0) FROM eco_compression_events WHERE " + kRollupToday,
               bind_now(now_seconds()), [&](Cells& c) { out = usage_sql::non_negative(c.i64(0)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<double> UsageStore::query_today_compression_est_saved_usd() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  double out = 0.0;
  auto r = each_row(**conn,
                    "SELECT COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), 0.0) FROM eco_compression_events "
                    "WHERE " +
                        kRollupToday,
                    bind_now(now_seconds()), [&](Cells& c) { out = std::max(c.real(0), 0.0); });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<std::pair<double, std::uint64_t>> UsageStore::query_today_cache_heuristic_saved_usd_and_tokens()
    const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  double usd = 0.0;
  std::uint64_t tokens = 0;
  auto r =
      each_row(**conn, "SELECT model, input_tokens, cache_read_input_tokens FROM usage_events WHERE " + kRollupToday,
               bind_now(now_seconds()), [&](Cells& c) {
                 const std::string model = c.text(0);
                 const std::uint64_t cached = c.u64(2);
                 if (cached == 0) return;
                 tokens = usage_sql::add_saturating(tokens, cached);
                 usd += estimate_input_per_million(model) / 1'000'000.0 * static_cast<double>(cached) *
                        cache_discount_factor(model);
               });
  if (!r) return std::unexpected(r.error());
  return std::pair{std::max(usd, 0.0), tokens};
}

}  // namespace kestovan::memory
