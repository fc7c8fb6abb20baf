#include "kestovan/kernel/metering.hpp"

#include <fmt/format.h>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

using types::DuskwellError;

namespace {

using SpendQuery = std::expected<double, DuskwellError>;

struct Window {
  const char* name;  // "hourly", "daily", "monthly"
  double limit;
};

KernelResult<void> over_limit(const std::string& text) { return std::unexpected(DuskwellError::QuotaExceeded(text)); }

double fraction(double spend, double limit) { return limit > 0.0 ? spend / limit : 0.0; }

}  // namespace

KernelResult<void> MeteringEngine::check_quota(const types::AgentId& agent, const types::ResourceQuota& quota) const {
  const Window windows[] = {{"hourly", quota.max_cost_per_hour_usd},
                            {"daily", quota.max_cost_per_day_usd},
                            {"monthly", quota.max_cost_per_month_usd}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Window& w = windows[i];
    if (!(w.limit > 0.0)) continue;
    const SpendQuery spend = i == 0   ? store_->query_hourly(agent)
                             : i == 1 ? store_->query_daily(agent)
                                      : store_->query_monthly(agent);
    if (!spend) return std::unexpected(spend.error());
    if (*spend >= w.limit)
      return over_limit(fmt::format("Agent {} exceeded {} cost quota: ${:.4f} / ${:.4f}", agent.to_string(), w.name,
                                    *spend, w.limit));
  }
  return {};
}

KernelResult<void> MeteringEngine::check_global_budget(const types::BudgetConfig& budget) const {
  const Window windows[] = {
      {"hourly", budget.max_hourly_usd}, {"daily", budget.max_daily_usd}, {"monthly", budget.max_monthly_usd}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Window& w = windows[i];
    if (!(w.limit > 0.0)) continue;
    const SpendQuery spend = i == 0   ? store_->query_global_hourly()
                             : i == 1 ? store_->query_today_cost()
                                      : store_->query_global_monthly();
    if (!spend) return std::unexpected(spend.error());
    if (*spend >= w.limit)
      return over_limit(fmt::format("Global {} budget exceeded: ${:.4f} / ${:.4f}", w.name, *spend, w.limit));
  }
  return {};
}

BudgetStatus MeteringEngine::budget_status(const types::BudgetConfig& budget) const {
  BudgetStatus s;
  s.hourly_spend = store_->query_global_hourly().value_or(0.0);
  s.daily_spend = store_->query_today_cost().value_or(0.0);
  s.monthly_spend = store_->query_global_monthly().value_or(0.0);
  s.hourly_limit = budget.max_hourly_usd;
  s.daily_limit = budget.max_daily_usd;
  s.monthly_limit = budget.max_monthly_usd;
  s.hourly_pct = fraction(s.hourly_spend, s.hourly_limit);
  s.daily_pct = fraction(s.daily_spend, s.daily_limit);
  s.monthly_pct = fraction(s.monthly_spend, s.monthly_limit);
  s.alert_threshold = budget.alert_threshold;
  s.default_max_llm_tokens_per_hour = budget.default_max_llm_tokens_per_hour;
  return s;
}

std::string shadow_price_model_id(std::string_view model_id) {
  std::string_view id = base::utf8::trim(model_id);
  constexpr std::string_view kFree = ":free";
  if (id.size() >= kFree.size() && base::ascii_iequals(id.substr(id.size() - kFree.size()), kFree)) {
    id.remove_suffix(kFree.size());
    id = base::utf8::trim(id);  // the start is already trimmed: this trims the end
  }
  return std::string(id);
}

double list_price_cost_usd(const types::ModelCatalogEntry* entry, std::uint64_t input_tokens,
                           std::uint64_t output_tokens) {
  const double input_price = entry ? entry->input_cost_per_m : 1.0;
  const double output_price = entry ? entry->output_cost_per_m : 3.0;
  return static_cast<double>(input_tokens) / 1'000'000.0 * input_price +
         static_cast<double>(output_tokens) / 1'000'000.0 * output_price;
}

}  // namespace kestovan::kernel
