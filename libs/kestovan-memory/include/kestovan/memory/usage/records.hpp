#pragma once
// The ledger's records: what callers hand to the writes, and what the reports return.
// Report records serialise their fields in declaration order (base::to_json).

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::memory {

// ---- writes

// One model call's spend, a row of usage_events.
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

// What the pricing repair takes from the model catalog for one model.
struct CompressionPricingSnapshot {
  std::string provider;
  double input_cost_per_m = 0.0;
};
// Model name to its catalog entry's provider and input price; none when the catalog has no
// entry (ids and aliases match in any letter case).
using CompressionPricingLookup = std::function<std::optional<CompressionPricingSnapshot>(std::string_view model)>;

// The usage row of the model call a graph-memory receipt belongs to.
struct GraphMemoryAccountingMetered {
  std::string usage_event_id;  // empty: no link
  std::uint64_t metered_input_tokens = 0;
  std::uint64_t metered_output_tokens = 0;
  double metered_cost_usd = 0.0;
};

// One row of graph_memory_node_turn_counts.
struct GraphMemoryNodeTurnCount {
  std::string agent_id;
  std::string node_id;
  std::uint32_t turn_appearances = 0;
  friend bool operator==(const GraphMemoryNodeTurnCount&, const GraphMemoryNodeTurnCount&) = default;
};

// ---- usage rollups

struct UsageSummary {
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0.0;
  std::uint64_t call_count = 0;
  std::uint64_t total_tool_calls = 0;

  static constexpr std::string_view record_name = "UsageSummary";
  static constexpr auto fields =
      base::record_fields(base::field("total_input_tokens", &UsageSummary::total_input_tokens),
                          base::field("total_output_tokens", &UsageSummary::total_output_tokens),
                          base::field("total_cost_usd", &UsageSummary::total_cost_usd),
                          base::field("call_count", &UsageSummary::call_count),
                          base::field("total_tool_calls", &UsageSummary::total_tool_calls));
};

struct ModelUsage {
  std::string model;
  double total_cost_usd = 0.0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t call_count = 0;

  static constexpr std::string_view record_name = "ModelUsage";
  static constexpr auto fields = base::record_fields(
      base::field("model", &ModelUsage::model), base::field("total_cost_usd", &ModelUsage::total_cost_usd),
      base::field("total_input_tokens", &ModelUsage::total_input_tokens),
      base::field("total_output_tokens", &ModelUsage::total_output_tokens),
      base::field("call_count", &ModelUsage::call_count));
};

struct DailyBreakdown {
  std::string date;  // YYYY-MM-DD, UTC
  double cost_usd = 0.0;
  std::uint64_t tokens = 0;
  std::uint64_t calls = 0;
  std::uint64_t metered_tokens = 0;       // rows that cost more than 0
  std::uint64_t free_catalog_tokens = 0;  // rows that cost 0 or less
  std::uint64_t compression_tokens_saved = 0;

  static constexpr std::string_view record_name = "DailyBreakdown";
  static constexpr auto fields = base::record_fields(
      base::field("date", &DailyBreakdown::date), base::field("cost_usd", &DailyBreakdown::cost_usd),
      base::field("tokens", &DailyBreakdown::tokens), base::field("calls", &DailyBreakdown::calls),
      base::field("metered_tokens", &DailyBreakdown::metered_tokens),
      base::field("free_catalog_tokens", &DailyBreakdown::free_catalog_tokens),
      base::field("compression_tokens_saved", &DailyBreakdown::compression_tokens_saved));
};

// Cost, input tokens, output tokens and calls of one day.
struct DayRollup {
  double cost_usd = 0.0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t calls = 0;
  friend bool operator==(const DayRollup&, const DayRollup&) = default;
};

// ---- today and the last hour (JSON objects with their keys in ascending order)

struct TodayAgentUsageRow {
  std::string agent_id;
  std::uint64_t llm_calls = 0;
  std::uint64_t tool_calls = 0;
  double cost_usd = 0.0;
};

struct HourUsageModelRow {
  std::string model;
  std::uint64_t calls = 0;
  double cost_usd = 0.0;
  std::uint64_t tokens = 0;
  bool free_route = false;
};

struct HourCompressionModelRow {
  std::string provider;
  std::string model;
  std::uint64_t turns = 0;
  double est_saved_usd = 0.0;
};

nlohmann::json to_json_value(const TodayAgentUsageRow& row);
nlohmann::json to_json_value(const HourUsageModelRow& row);
nlohmann::json to_json_value(const HourCompressionModelRow& row);

struct LastHourRollups {
  std::uint64_t calls = 0;
  std::uint64_t free_route_calls = 0;
  double cost_usd = 0.0;
};

struct TodayUsageEventRow {
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
};

// ---- quota blocks

struct QuotaBlockReasonTotals {
  std::uint64_t count = 0;
  std::uint64_t est_input_tokens = 0;
  std::uint64_t est_output_tokens = 0;
  double est_cost_usd = 0.0;

  static constexpr std::string_view record_name = "QuotaBlockReasonTotals";
  static constexpr auto fields =
      base::record_fields(base::field("count", &QuotaBlockReasonTotals::count),
                          base::field("est_input_tokens", &QuotaBlockReasonTotals::est_input_tokens),
                          base::field("est_output_tokens", &QuotaBlockReasonTotals::est_output_tokens),
                          base::field("est_cost_usd", &QuotaBlockReasonTotals::est_cost_usd));
};

struct QuotaBlockSummary {
  std::string window;  // "7d", or "all"
  std::uint64_t block_count = 0;
  std::uint64_t total_est_input_tokens_avoided = 0;
  std::uint64_t total_est_output_tokens_avoided = 0;
  double total_est_cost_avoided_usd = 0.0;
  std::map<std::string, QuotaBlockReasonTotals> by_reason;

  static constexpr std::string_view record_name = "QuotaBlockSummary";
  static constexpr auto fields = base::record_fields(
      base::field("window", &QuotaBlockSummary::window), base::field("block_count", &QuotaBlockSummary::block_count),
      base::field("total_est_input_tokens_avoided", &QuotaBlockSummary::total_est_input_tokens_avoided),
      base::field("total_est_output_tokens_avoided", &QuotaBlockSummary::total_est_output_tokens_avoided),
      base::field("total_est_cost_avoided_usd", &QuotaBlockSummary::total_est_cost_avoided_usd),
      base::field("by_reason", &QuotaBlockSummary::by_reason));
};

// ---- prompt compression

struct CompressionHourlyBucket {
  std::string hour;  // "2025-03-01 14:00:00", UTC
  std::uint64_t turns = 0;
  std::uint64_t original_input_tokens = 0;
  std::uint64_t compressed_input_tokens = 0;
  std::uint64_t input_tokens_saved = 0;
  double est_input_cost_saved_usd = 0.0;

  static constexpr std::string_view record_name = "CompressionHourlyBucket";
  static constexpr auto fields = base::record_fields(
      base::field("hour", &CompressionHourlyBucket::hour), base::field("turns", &CompressionHourlyBucket::turns),
      base::field("original_input_tokens", &CompressionHourlyBucket::original_input_tokens),
      base::field("compressed_input_tokens", &CompressionHourlyBucket::compressed_input_tokens),
      base::field("input_tokens_saved", &CompressionHourlyBucket::input_tokens_saved),
      base::field("est_input_cost_saved_usd", &CompressionHourlyBucket::est_input_cost_saved_usd));
};

struct CompressionModeSummary {
  std::uint64_t turns = 0;
  std::uint64_t compressed_turns = 0;
  double compression_hit_rate_pct = 0.0;
  std::uint64_t sample_count = 0;
  std::uint8_t savings_pct_p50 = 0;
  std::uint8_t savings_pct_p95 = 0;
  double savings_pct_mean = 0.0;
  std::optional<double> semantic_score_mean;
  std::optional<double> semantic_score_p50;
  std::optional<double> semantic_score_p95;
  std::uint64_t semantic_score_samples = 0;
  std::uint64_t estimated_original_tokens = 0;
  std::uint64_t estimated_compressed_tokens = 0;
  double estimated_token_reduction_pct = 0.0;

  static constexpr std::string_view record_name = "CompressionModeSummary";
  static constexpr auto fields = base::record_fields(
      base::field("turns", &CompressionModeSummary::turns),
      base::field("compressed_turns", &CompressionModeSummary::compressed_turns),
      base::field("compression_hit_rate_pct", &CompressionModeSummary::compression_hit_rate_pct),
      base::field("sample_count", &CompressionModeSummary::sample_count),
      base::field("savings_pct_p50", &CompressionModeSummary::savings_pct_p50),
      base::field("savings_pct_p95", &CompressionModeSummary::savings_pct_p95),
      base::field("savings_pct_mean", &CompressionModeSummary::savings_pct_mean),
      base::field("semantic_score_mean", &CompressionModeSummary::semantic_score_mean),
      base::field("semantic_score_p50", &CompressionModeSummary::semantic_score_p50),
      base::field("semantic_score_p95", &CompressionModeSummary::semantic_score_p95),
      base::field("semantic_score_samples", &CompressionModeSummary::semantic_score_samples),
      base::field("estimated_original_tokens", &CompressionModeSummary::estimated_original_tokens),
      base::field("estimated_compressed_tokens", &CompressionModeSummary::estimated_compressed_tokens),
      base::field("estimated_token_reduction_pct", &CompressionModeSummary::estimated_token_reduction_pct));
};

struct CompressionAgentSummary {
  std::string agent_id;
  std::map<std::string, CompressionModeSummary> modes;
  double est_input_cost_saved_usd = 0.0;

  static constexpr std::string_view record_name = "CompressionAgentSummary";
  static constexpr auto fields =
      base::record_fields(base::field("agent_id", &CompressionAgentSummary::agent_id),
                          base::field("modes", &CompressionAgentSummary::modes),
                          base::field("est_input_cost_saved_usd", &CompressionAgentSummary::est_input_cost_saved_usd));
};

struct CompressionProviderModelRollup {
  std::string provider;  // lower case
  std::string model;     // lower case
  std::uint64_t turns = 0;
  std::uint64_t original_input_tokens = 0;
  std::uint64_t compressed_input_tokens = 0;
  std::uint64_t billed_input_tokens = 0;
  std::uint64_t input_tokens_saved = 0;
  double input_price_per_million_usd = 0.0;  // weighted by the tokens saved
  double est_input_cost_saved_usd = 0.0;
  double billed_input_cost_usd = 0.0;

  static constexpr std::string_view record_name = "CompressionProviderModelRollup";
  static constexpr auto fields = base::record_fields(
      base::field("provider", &CompressionProviderModelRollup::provider),
      base::field("model", &CompressionProviderModelRollup::model),
      base::field("turns", &CompressionProviderModelRollup::turns),
      base::field("original_input_tokens", &CompressionProviderModelRollup::original_input_tokens),
      base::field("compressed_input_tokens", &CompressionProviderModelRollup::compressed_input_tokens),
      base::field("billed_input_tokens", &CompressionProviderModelRollup::billed_input_tokens),
      base::field("input_tokens_saved", &CompressionProviderModelRollup::input_tokens_saved),
      base::field("input_price_per_million_usd", &CompressionProviderModelRollup::input_price_per_million_usd),
      base::field("est_input_cost_saved_usd", &CompressionProviderModelRollup::est_input_cost_saved_usd),
      base::field("billed_input_cost_usd", &CompressionProviderModelRollup::billed_input_cost_usd));
};

struct CompressionAdaptiveEcoBundle {
  types::AdaptiveEcoUsageSummary summary;
  types::AdaptiveEcoReplayReport replay;

  static constexpr std::string_view record_name = "CompressionAdaptiveEcoBundle";
  static constexpr auto fields = base::record_fields(base::field("summary", &CompressionAdaptiveEcoBundle::summary),
                                                     base::field("replay", &CompressionAdaptiveEcoBundle::replay));
};

struct CompressionSummary {
  std::string window;  // "all", or "7d"
  std::map<std::string, CompressionModeSummary> modes;
  std::vector<CompressionAgentSummary> agents;
  std::uint64_t estimated_compression_tokens_saved = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t estimated_total_input_tokens_saved = 0;
  double estimated_cache_cost_saved_usd = 0.0;
  double estimated_compression_cost_saved_usd = 0.0;
  double estimated_total_cost_saved_usd = 0.0;
  std::uint64_t original_input_tokens_total = 0;
  std::uint64_t billed_input_tokens_total = 0;
  double billed_input_cost_usd_total = 0.0;
  std::vector<CompressionProviderModelRollup> by_provider_model;  // left out when empty
  std::optional<CompressionAdaptiveEcoBundle> adaptive_eco;       // left out when absent

  static constexpr std::string_view record_name = "CompressionSummary";
  static constexpr auto fields = base::record_fields(
      base::field("window", &CompressionSummary::window), base::field("modes", &CompressionSummary::modes),
      base::field("agents", &CompressionSummary::agents),
      base::field("estimated_compression_tokens_saved", &CompressionSummary::estimated_compression_tokens_saved),
      base::field("cache_read_input_tokens", &CompressionSummary::cache_read_input_tokens),
      base::field("estimated_total_input_tokens_saved", &CompressionSummary::estimated_total_input_tokens_saved),
      base::field("estimated_cache_cost_saved_usd", &CompressionSummary::estimated_cache_cost_saved_usd),
      base::field("estimated_compression_cost_saved_usd", &CompressionSummary::estimated_compression_cost_saved_usd),
      base::field("estimated_total_cost_saved_usd", &CompressionSummary::estimated_total_cost_saved_usd),
      base::field("original_input_tokens_total", &CompressionSummary::original_input_tokens_total),
      base::field("billed_input_tokens_total", &CompressionSummary::billed_input_tokens_total),
      base::field("billed_input_cost_usd_total", &CompressionSummary::billed_input_cost_usd_total),
      base::field("by_provider_model", &CompressionSummary::by_provider_model)
          .skip_if([](const std::vector<CompressionProviderModelRollup>& v) { return v.empty(); }),
      base::field("adaptive_eco", &CompressionSummary::adaptive_eco).omit_if_absent());
};

// The report's percentile of bytes: the element at index round((n - 1) * p) of the sorted
// values (a half rounds up), 0 for none.
std::uint8_t pctl(std::vector<std::uint8_t> values, double p);

}  // namespace kestovan::memory
