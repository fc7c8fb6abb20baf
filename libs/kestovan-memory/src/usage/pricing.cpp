#include "kestovan/memory/usage/pricing.hpp"

#include <string>

#include "kestovan/base/ascii.hpp"

namespace kestovan::memory {

namespace {

struct PricePattern {
  std::string_view pattern;
  double per_million;
};

// First match wins: the order settles ids that hold several patterns.
constexpr PricePattern kInputPrices[] = {
    {":free", 0.0},
    {"haiku", 0.25},
    {"opus-4-6", 5.0},
    {"opus", 15.0},
    {"sonnet", 3.0},
    {"gpt-4o-mini", 0.15},
    {"gpt-4o", 2.5},
    {"gpt-4.1-mini", 0.4},
    {"gpt-4.1", 2.0},
    {"gemini-2.5-pro", 1.25},
    {"gemini-2.5-flash", 0.15},
    {"deepseek", 0.27},
};

}  // namespace

bool is_marginal_free_model_id(std::string_view model_id) {
  return base::ascii_lower(model_id).find(":free") != std::string::npos;
}

double estimate_input_per_million(std::string_view model_id) {
  const std::string id = base::ascii_lower(model_id);
  for (const auto& p : kInputPrices)
    if (id.find(p.pattern) != std::string::npos) return p.per_million;
  return 1.0;
}

double cache_discount_factor(std::string_view model_id) {
  const std::string id = base::ascii_lower(model_id);
  if (id.find("anthropic/") != std::string::npos || id.find("claude") != std::string::npos) return 0.9;
  if (id.find("gpt-4o") != std::string::npos) return 0.5;
  return 0.0;
}

}  // namespace kestovan::memory
