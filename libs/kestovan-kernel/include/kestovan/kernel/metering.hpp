#pragma once
// MeteringEngine: spending limits in US dollars over the usage ledger. An agent's own
// hourly, daily and monthly limits (from its manifest) and the global budget (from the
// configuration) are checked before a model call; the budget status feeds the usage pages
// and the chat budget commands. A limit of 0 or less means no limit, and costs no query.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"
#include "kestovan/kernel/error.hpp"
#include "kestovan/memory/usage/pricing.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "kestovan/types/agent_resources.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/model_catalog.hpp"

namespace kestovan::kernel {

struct BudgetStatus {
  double hourly_spend = 0.0;
  double hourly_limit = 0.0;
  double hourly_pct = 0.0;  // spend / limit as a fraction; 0 without a limit
  double daily_spend = 0.0;
  double daily_limit = 0.0;
  double daily_pct = 0.0;
  double monthly_spend = 0.0;
  double monthly_limit = 0.0;
  double monthly_pct = 0.0;
  double alert_threshold = 0.0;
  std::uint64_t default_max_llm_tokens_per_hour = 0;

  friend bool operator==(const BudgetStatus&, const BudgetStatus&) = default;
  static constexpr std::string_view record_name = "BudgetStatus";
  static constexpr auto fields = base::record_fields(
      base::field("hourly_spend", &BudgetStatus::hourly_spend),
      base::field("hourly_limit", &BudgetStatus::hourly_limit), base::field("hourly_pct", &BudgetStatus::hourly_pct),
      base::field("daily_spend", &BudgetStatus::daily_spend), base::field("daily_limit", &BudgetStatus::daily_limit),
      base::field("daily_pct", &BudgetStatus::daily_pct), base::field("monthly_spend", &BudgetStatus::monthly_spend),
      base::field("monthly_limit", &BudgetStatus::monthly_limit),
      base::field("monthly_pct", &BudgetStatus::monthly_pct),
      base::field("alert_threshold", &BudgetStatus::alert_threshold),
      base::field("default_max_llm_tokens_per_hour", &BudgetStatus::default_max_llm_tokens_per_hour));
};

class MeteringEngine {
 public:
  explicit MeteringEngine(std::shared_ptr<memory::UsageStore> store) : store_(std::move(store)) {}

  // Hourly, then daily, then monthly; the first window whose spend has reached its limit
  // fails with "Resource quota exceeded: Agent {} exceeded hourly cost quota: ${:.4} /
  // ${:.4}" (daily, monthly alike). A failing ledger query is returned as it is.
  KernelResult<void> check_quota(const types::AgentId& agent, const types::ResourceQuota& quota) const;
  // The same over all agents: "Global hourly budget exceeded: ${:.4} / ${:.4}" and so on.
  KernelResult<void> check_global_budget(const types::BudgetConfig& budget) const;
  // Never fails: a window whose query fails counts as 0 spent.
  BudgetStatus budget_status(const types::BudgetConfig& budget) const;

  const std::shared_ptr<memory::UsageStore>& store() const { return store_; }

 private:
  std::shared_ptr<memory::UsageStore> store_;
};

// Whether the model id names a marginal-free route (":free" anywhere, any letter case).
using memory::is_marginal_free_model_id;

// The id whose list price a free route shadows: trimmed, a final ":free" (any case) removed.
std::string shadow_price_model_id(std::string_view model_id);
// Tokens at the entry's prices per million; without an entry 1.0 (input) and 3.0 (output).
double list_price_cost_usd(const types::ModelCatalogEntry* entry, std::uint64_t input_tokens,
                           std::uint64_t output_tokens);

// What a marginal-free call would have cost at the catalog's list price. `Catalog` has
// `find_model(id)` returning a `const ModelCatalogEntry*` (aliases resolved).
template <class Catalog>
double shadow_list_price_cost_usd(const Catalog& catalog, std::string_view model_id, std::uint64_t input_tokens,
                                  std::uint64_t output_tokens) {
  return list_price_cost_usd(catalog.find_model(shadow_price_model_id(model_id)), input_tokens, output_tokens);
}

}  // namespace kestovan::kernel
