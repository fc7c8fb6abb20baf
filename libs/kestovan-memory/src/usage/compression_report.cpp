// The prompt-compression report: per mode and agent, per provider and model, with the
// prompt-cache savings of the usage rows and the adaptive-eco figures of the same window.

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "adaptive_eco_reports.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/memory/usage/pricing.hpp"
#include "kestovan/memory/usage/usage_store.hpp"

namespace kestovan::memory {

using usage_sql::add_saturating;
using usage_sql::Cells;
using usage_sql::connect;
using usage_sql::each_row;

std::uint8_t pctl(std::vector<std::uint8_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[usage_sql::percentile_index(values.size(), p)];
}

namespace {

struct Agg {
  std::vector<std::uint8_t> savings;
  std::vector<double> scores;
  std::uint64_t turns = 0;
  std::uint64_t compressed_turns = 0;
  std::uint64_t original = 0;
  std::uint64_t compressed = 0;
};

struct ProviderModelAgg {
  std::uint64_t turns = 0, original = 0, compressed = 0, billed = 0, saved = 0;
  double est_saved = 0.0, billed_cost = 0.0;
  double price_times_saved = 0.0;
  double priced_saved = 0.0;
};

CompressionModeSummary finalize(Agg a) {
  CompressionModeSummary s;
  s.turns = a.turns;
  s.compressed_turns = a.compressed_turns;
  s.estimated_original_tokens = a.original;
  s.estimated_compressed_tokens = a.compressed;
  s.compression_hit_rate_pct =
      a.turns == 0 ? 0.0 : static_cast<double>(a.compressed_turns) * 100.0 / static_cast<double>(a.turns);
  s.estimated_token_reduction_pct =
      a.original == 0 ? 0.0 : 100.0 - static_cast<double>(a.compressed) * 100.0 / static_cast<double>(a.original);
  s.sample_count = a.savings.size();
  if (!a.savings.empty()) {
    double sum = 0.0;
    for (auto v : a.savings) sum += v;
    s.savings_pct_mean = sum / static_cast<double>(a.savings.size());
  }
  s.savings_pct_p50 = pctl(a.savings, 0.5);
  s.savings_pct_p95 = pctl(std::move(a.savings), 0.95);
  const std::size_t n = a.scores.size();
  s.semantic_score_samples = n;
  if (n > 0) {
    double sum = 0.0;
    for (double v : a.scores) sum += v;
    s.semantic_score_mean = sum / static_cast<double>(n);
    std::sort(a.scores.begin(), a.scores.end());
    s.semantic_score_p50 = a.scores[usage_sql::percentile_index(n, 0.5)];
    s.semantic_score_p95 = a.scores[usage_sql::percentile_index(n, 0.95)];
  }
  return s;
}

void add_to(Agg& a, std::uint64_t original, std::uint64_t compressed, std::uint8_t pct, std::optional<double> score) {
  ++a.turns;
  if (pct != 0) ++a.compressed_turns;
  a.original = add_saturating(a.original, original);
  a.compressed = add_saturating(a.compressed, compressed);
  a.savings.push_back(pct);
  if (score) a.scores.push_back(*score);
}

}  // namespace

// The adaptive-eco figures are read on this report's own connection: a small pool never
// makes the report wait for a second one.
UsageStore::Result<CompressionSummary> UsageStore::query_compression_summary(std::optional<std::uint32_t> days) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  const double now = now_seconds();
  const std::string where =
      days ? " WHERE timestamp > " + usage_sql::window_start(1, usage_sql::days_modifier(*days)) : std::string();
  auto bind = [&](base::SqliteStatement& st) { return days ? st.bind_double(1, now) : base::SqlResult<void>{}; };

  CompressionSummary out;
  out.window = days ? std::to_string(*days) + "d" : "all";
  double compression_usd = 0.0;
  std::map<std::string, double> agent_usd;
  std::map<std::string, Agg> modes;
  std::map<std::pair<std::string, std::string>, Agg> agent_modes;
  std::map<std::pair<std::string, std::string>, ProviderModelAgg> pairs;
  auto rows = each_row(
      **conn,
      "SELECT agent_id, mode, original_tokens_est, compressed_tokens_est, savings_pct, semantic_preservation_score, "
      "COALESCE(est_input_cost_saved_usd, 0.0), COALESCE(provider, ''), COALESCE(model, ''), "
      "COALESCE(input_tokens_saved, 0), COALESCE(input_price_per_million_usd, 0.0), "
      "COALESCE(billed_input_tokens, 0), COALESCE(billed_input_cost_usd, 0.0) FROM eco_compression_events" +
          where,
      bind, [&](Cells& c) {
        const std::string agent = c.text(0);
        const std::string mode = base::ascii_lower(c.text(1));
        const std::uint64_t original = c.u64(2);
        const std::uint64_t compressed = c.u64(3);
        const auto pct = static_cast<std::uint8_t>(c.i64(4) & 0xFF);
        const std::optional<double> score = c.opt_real(5);
        const double est_saved = c.real(6);
        const std::string provider = base::ascii_lower(c.text(7));
        const std::string model = base::ascii_lower(c.text(8));
        const std::uint64_t saved = c.u64(9);
        const double price = c.real(10);
        const std::uint64_t billed = c.u64(11);
        const double billed_cost = c.real(12);
        if (!c.result) return;

        compression_usd += est_saved;
        agent_usd[agent] += est_saved;
        if (original > compressed)
          out.estimated_compression_tokens_saved =
              add_saturating(out.estimated_compression_tokens_saved, original - compressed);
        out.original_input_tokens_total = add_saturating(out.original_input_tokens_total, original);
        out.billed_input_tokens_total = add_saturating(out.billed_input_tokens_total, billed);
        out.billed_input_cost_usd_total += billed_cost;
        add_to(modes[mode], original, compressed, pct, score);
        add_to(agent_modes[{agent, mode}], original, compressed, pct, score);

        ProviderModelAgg& p = pairs[{provider, model}];
        ++p.turns;
        p.original = add_saturating(p.original, original);
        p.compressed = add_saturating(p.compressed, compressed);
        p.billed = add_saturating(p.billed, billed);
        p.saved = add_saturating(p.saved, saved);
        p.est_saved += est_saved;
        p.billed_cost += billed_cost;
        if (saved != 0 && price > 0.0) {
          p.price_times_saved += price * static_cast<double>(saved);
          p.priced_saved += static_cast<double>(saved);
        }
      });
  if (!rows) return std::unexpected(rows.error());

  for (auto& [mode, agg] : modes) out.modes.emplace(mode, finalize(std::move(agg)));
  for (auto& [agent, usd] : agent_usd) {
    CompressionAgentSummary a;
    a.agent_id = agent;
    a.est_input_cost_saved_usd = usd;
    for (auto it = agent_modes.lower_bound({agent, std::string()}); it != agent_modes.end() && it->first.first == agent;
         ++it)
      a.modes.emplace(it->first.second, finalize(std::move(it->second)));
    out.agents.push_back(std::move(a));
  }

  double priced_input = 0.0;
  double input_tokens = 0.0;
  auto usage = each_row(
      **conn, "SELECT model, input_tokens, cache_read_input_tokens FROM usage_events" + where, bind, [&](Cells& c) {
        const std::string model = c.text(0);
        const std::uint64_t input = c.u64(1);
        const std::uint64_t cached = c.u64(2);
        const double per_token = estimate_input_per_million(model) / 1'000'000.0;
        if (input != 0) {
          priced_input += per_token * static_cast<double>(input);
          input_tokens += static_cast<double>(input);
        }
        if (cached != 0) {
          out.cache_read_input_tokens = add_saturating(out.cache_read_input_tokens, cached);
          out.estimated_cache_cost_saved_usd += per_token * static_cast<double>(cached) * cache_discount_factor(model);
        }
      });
  if (!usage) return std::unexpected(usage.error());
  const double average_price = input_tokens > 0.0 ? priced_input / input_tokens : 0.0;
  out.estimated_compression_cost_saved_usd =
      compression_usd > 1e-9 ? compression_usd
                             : static_cast<double>(out.estimated_compression_tokens_saved) * average_price;
  out.estimated_total_input_tokens_saved =
      add_saturating(out.estimated_compression_tokens_saved, out.cache_read_input_tokens);
  out.estimated_total_cost_saved_usd = out.estimated_cache_cost_saved_usd + out.estimated_compression_cost_saved_usd;

  auto summary = usage_sql::adaptive_eco_summary_on(**conn, days, now);
  auto replay = summary ? usage_sql::adaptive_eco_replay_on(**conn, days, now)
                        : UsageStore::Result<types::AdaptiveEcoReplayReport>(std::unexpected(summary.error()));
  if (summary && replay) out.adaptive_eco = CompressionAdaptiveEcoBundle{std::move(*summary), std::move(*replay)};

  for (auto& [key, p] : pairs) {
    CompressionProviderModelRollup r;
    r.provider = key.first;
    r.model = key.second;
    r.turns = p.turns;
    r.original_input_tokens = p.original;
    r.compressed_input_tokens = p.compressed;
    r.billed_input_tokens = p.billed;
    r.input_tokens_saved = p.saved;
    r.input_price_per_million_usd = p.priced_saved > 0.0 ? p.price_times_saved / p.priced_saved : 0.0;
    r.est_input_cost_saved_usd = p.est_saved;
    r.billed_input_cost_usd = p.billed_cost;
    out.by_provider_model.push_back(std::move(r));
  }
  std::stable_sort(out.by_provider_model.begin(), out.by_provider_model.end(),
                   [](const CompressionProviderModelRollup& a, const CompressionProviderModelRollup& b) {
                     if (a.est_input_cost_saved_usd != b.est_input_cost_saved_usd)
                       return a.est_input_cost_saved_usd > b.est_input_cost_saved_usd;
                     return std::tie(a.provider, a.model) < std::tie(b.provider, b.model);
                   });
  return out;
}

}  // namespace kestovan::memory
