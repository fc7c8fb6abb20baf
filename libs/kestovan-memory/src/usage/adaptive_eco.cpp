// Adaptive-eco decisions: the write, the summary and replay report, and the recent
// semantic scores of an agent's compression rows.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "adaptive_eco_reports.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/usage/usage_store.hpp"

namespace kestovan::memory {

using usage_sql::Binder;
using usage_sql::Cells;
using usage_sql::connect;
using usage_sql::each_row;
using usage_sql::fail;

UsageStore::Result<void> UsageStore::record_adaptive_eco(const types::AdaptiveEcoUsageRecord& row) const {
  std::string codes;
  try {
    codes = nlohmann::json(row.reason_codes).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(types::DuskwellError::Internal(e.what()));
  }
  std::optional<std::string> counterfactual;
  if (row.counterfactual) {
    std::string text = base::to_json(*row.counterfactual);
    if (!text.empty()) counterfactual = std::move(text);  // an encoding failure stores NULL
  }

  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->cached(
      "INSERT INTO adaptive_eco_events (id, agent_id, timestamp, effective_mode, recommended_mode, "
      "base_mode_before_circuit, circuit_breaker_tripped, hysteresis_blocked, shadow_only, enforce, provider, model, "
      "cache_capability, input_price_per_million, reason_codes_json, semantic_preservation_score, "
      "adaptive_confidence, counterfactual_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18)");
  if (!st) return std::unexpected(fail(st.error()));
  Binder b{**st};
  b.text(base::Uuid::v4().to_string())
      .text(row.agent_id.to_string())
      .text(now_text())
      .text(base::ascii_lower(row.effective_mode))
      .text(base::ascii_lower(row.recommended_mode))
      .opt_text(row.base_mode_before_circuit)
      .flag(row.circuit_breaker_tripped)
      .flag(row.hysteresis_blocked)
      .flag(row.shadow_only)
      .flag(row.enforce)
      .text(row.provider)
      .text(row.model)
      .text(row.cache_capability)
      .opt_real(row.input_price_per_million)
      .text(codes)
      .opt_real(usage_sql::widen(row.semantic_preservation_score))
      .opt_real(usage_sql::widen(row.adaptive_confidence))
      .opt_text(counterfactual);
  if (!b.result) return std::unexpected(fail(b.result.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(fail(r.error()));
  return {};
}

namespace usage_sql {

std::size_t percentile_index(std::size_t n, double p) {
  const auto i = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * p + 0.5));
  return std::min(i, n - 1);
}

namespace {

struct EcoWindow {
  std::optional<std::uint32_t> days;
  double now = 0.0;
  std::string where() const { return days ? "timestamp > " + window_start(1, days_modifier(*days)) : "1=1"; }
  std::string label() const { return days ? std::to_string(*days) + "d" : "all"; }
  base::SqlResult<void> bind(base::SqliteStatement& st) const {
    return days ? st.bind_double(1, now) : base::SqlResult<void>{};
  }
};

Result<std::uint64_t> eco_count(base::SqliteConnection& conn, const EcoWindow& w, const std::string& sql) {
  std::uint64_t n = 0;
  auto r = each_row(conn, sql, [&](base::SqliteStatement& st) { return w.bind(st); }, [&](Cells& c) { n = c.u64(0); });
  if (!r) return std::unexpected(r.error());
  return n;
}

// One ascending list of doubles; a row whose value does not read as a number is skipped.
Result<std::vector<double>> eco_values(base::SqliteConnection& conn, const EcoWindow& w, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(fail(st.error()));
  if (auto b = w.bind(*st); !b) return std::unexpected(fail(b.error()));
  std::vector<double> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(fail(row.error()));
    if (!*row) return out;
    if (auto v = st->column_double_strict(0)) out.push_back(*v);
  }
}

struct ValueStats {
  std::optional<double> p50, p95, mean;
};

// The replay report's rule: the median at index n / 2, the 95th percentile rounded.
ValueStats replay_stats(const std::vector<double>& sorted) {
  if (sorted.empty()) return {};
  double sum = 0.0;
  for (double v : sorted) sum += v;
  const std::size_t n = sorted.size();
  return {sorted[n / 2], sorted[percentile_index(n, 0.95)], sum / static_cast<double>(n)};
}

}  // namespace

Result<types::AdaptiveEcoUsageSummary> adaptive_eco_summary_on(base::SqliteConnection& conn,
                                                               std::optional<std::uint32_t> days, double now) {
  const EcoWindow w{days, now};
  const std::string base = "SELECT COUNT(*) FROM adaptive_eco_events WHERE " + w.where();
  types::AdaptiveEcoUsageSummary out;
  out.window = w.label();
  std::uint64_t* targets[] = {&out.events, &out.shadow_mismatch_turns, &out.circuit_breaker_trips,
                              &out.hysteresis_blocks};
  const char* extra[] = {"", " AND shadow_only = 1 AND recommended_mode != effective_mode",
                         " AND circuit_breaker_tripped = 1", " AND hysteresis_blocked = 1"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = eco_count(conn, w, base + extra[i]);
    if (!n) return std::unexpected(n.error());
    *targets[i] = *n;
  }
  return out;
}

Result<types::AdaptiveEcoReplayReport> adaptive_eco_replay_on(base::SqliteConnection& conn,
                                                              std::optional<std::uint32_t> days, double now) {
  const EcoWindow w{days, now};
  auto summary = adaptive_eco_summary_on(conn, days, now);
  if (!summary) return std::unexpected(summary.error());
  types::AdaptiveEcoReplayReport out;
  out.window = summary->window;
  out.adaptive_eco_events = summary->events;
  out.shadow_mismatch_turns = summary->shadow_mismatch_turns;
  out.circuit_breaker_trips = summary->circuit_breaker_trips;
  out.hysteresis_blocks = summary->hysteresis_blocks;

  auto compressed =
      eco_count(conn, w, "SELECT COUNT(*) FROM eco_compression_events WHERE " + w.where() + " AND savings_pct > 0");
  if (!compressed) return std::unexpected(compressed.error());
  out.eco_compression_turns = *compressed;

  auto scores = eco_values(conn, w,
                           "SELECT semantic_preservation_score FROM eco_compression_events WHERE " + w.where() +
                               " AND semantic_preservation_score IS NOT NULL ORDER BY semantic_preservation_score ASC");
  if (!scores) return std::unexpected(scores.error());
  const ValueStats s = replay_stats(*scores);
  out.compression_semantic_p50 = s.p50;
  out.compression_semantic_p95 = s.p95;
  out.compression_semantic_mean = s.mean;

  auto flips = eco_count(conn, w,
                         "SELECT COUNT(*) FROM (SELECT effective_mode, LAG(effective_mode) OVER (PARTITION BY "
                         "agent_id ORDER BY timestamp) AS previous FROM adaptive_eco_events WHERE " +
                             w.where() + ") WHERE previous IS NOT NULL AND previous != effective_mode");
  if (!flips) return std::unexpected(flips.error());
  out.effective_mode_flip_turns = *flips;
  auto slots = eco_count(conn, w,
                         "SELECT COALESCE(SUM(n - 1), 0) FROM (SELECT COUNT(*) AS n FROM adaptive_eco_events WHERE " +
                             w.where() + " GROUP BY agent_id)");
  if (!slots) return std::unexpected(slots.error());
  out.effective_mode_transition_slots = *slots;

  auto confidences = eco_values(conn, w,
                                "SELECT adaptive_confidence FROM adaptive_eco_events WHERE " + w.where() +
                                    " AND adaptive_confidence IS NOT NULL ORDER BY adaptive_confidence ASC");
  if (!confidences) return std::unexpected(confidences.error());
  out.adaptive_confidence_samples = confidences->size();
  const ValueStats c = replay_stats(*confidences);
  out.adaptive_confidence_p50 = c.p50;
  out.adaptive_confidence_p95 = c.p95;
  out.adaptive_confidence_mean = c.mean;
  for (double v : *confidences) {
    if (v < 0.33)
      ++out.adaptive_confidence_bucket_low;
    else if (v < 0.66)
      ++out.adaptive_confidence_bucket_mid;
    else
      ++out.adaptive_confidence_bucket_high;
  }

  out.shadow_mismatch_rate = out.adaptive_eco_events == 0 ? 0.0
                                                          : static_cast<double>(out.shadow_mismatch_turns) /
                                                                static_cast<double>(out.adaptive_eco_events);
  out.effective_mode_flip_rate = out.effective_mode_transition_slots == 0
                                     ? 0.0
                                     : static_cast<double>(out.effective_mode_flip_turns) /
                                           static_cast<double>(out.effective_mode_transition_slots);
  return out;
}

}  // namespace usage_sql

UsageStore::Result<types::AdaptiveEcoUsageSummary> UsageStore::query_adaptive_eco_summary(
    std::optional<std::uint32_t> days) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  return usage_sql::adaptive_eco_summary_on(**conn, days, now_seconds());
}

UsageStore::Result<types::AdaptiveEcoReplayReport> UsageStore::query_adaptive_eco_replay_report(
    std::optional<std::uint32_t> days) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  return usage_sql::adaptive_eco_replay_on(**conn, days, now_seconds());
}

UsageStore::Result<std::vector<float>> UsageStore::query_recent_semantic_scores(const types::AgentId& agent,
                                                                                std::uint64_t limit) const {
  std::vector<float> scores;
  if (limit == 0) return scores;
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  auto r = each_row(
      **conn,
      "SELECT semantic_preservation_score FROM eco_compression_events WHERE agent_id = ?1 AND "
      "semantic_preservation_score IS NOT NULL ORDER BY timestamp DESC LIMIT ?2",
      [&](base::SqliteStatement& st) {
        Binder b{st};
        b.text(agent.to_string()).u64(limit);
        return b.result;
      },
      [&](Cells& c) { scores.push_back(static_cast<float>(c.real(0))); });
  if (!r) return std::unexpected(r.error());
  return scores;
}

}  // namespace kestovan::memory
