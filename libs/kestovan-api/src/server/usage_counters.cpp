#include <nlohmann/json.hpp>

#include "kestovan/api/server/kernel_adapter.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "kestovan/runtime/audit/planner_metrics.hpp"
#include "kestovan/runtime/graph/graph_memory_context.hpp"

namespace kestovan::api {

void fill_usage_ledger_counters(CounterSources& counters, std::shared_ptr<const memory::UsageStore> usage) {
  if (!usage) return;
  counters.compression_summary = [usage](std::uint32_t days) -> std::expected<nlohmann::json, std::string> {
    auto summary = usage->query_compression_summary(days);
    if (!summary) return std::unexpected(summary.error().to_string());
    return base::to_json_value(*summary);
  };
  counters.graph_memory_prompt_accounting = [usage](std::uint32_t days) -> std::expected<nlohmann::json, std::string> {
    auto summary = usage->query_graph_memory_prompt_accounting_summary(days);
    if (!summary) return std::unexpected(summary.error().to_string());
    return std::move(*summary);
  };
  counters.quota_block_summary = [usage](std::uint32_t days) -> std::expected<QuotaBlockSummary, std::string> {
    auto summary = usage->query_quota_block_summary(days);
    if (!summary) return std::unexpected(summary.error().to_string());
    QuotaBlockSummary out;
    out.window = summary->window;
    out.block_count = summary->block_count;
    out.est_input_tokens_avoided = summary->total_est_input_tokens_avoided;
    out.est_output_tokens_avoided = summary->total_est_output_tokens_avoided;
    out.est_cost_avoided_usd = summary->total_est_cost_avoided_usd;
    for (const auto& [reason, totals] : summary->by_reason) out.by_reason[reason] = base::to_json_value(totals);
    return out;
  };
}

void fill_planner_counters(CounterSources& counters) {
  counters.planner_metrics_prometheus = [] { return runtime::audit::planner_metrics::render_prometheus(); };
  counters.resource_governance_metrics = [] { return runtime::audit::planner_metrics::resource_governance_metrics(); };
}

void fill_graph_memory_counters(CounterSources& counters) {
  counters.memory_context_metrics = [] { return runtime::graph::memory_context_metrics(); };
  counters.latest_selection_debug = [](std::size_t max) {
    return nlohmann::json(runtime::graph::latest_selection_debug(max));
  };
}

}  // namespace kestovan::api
