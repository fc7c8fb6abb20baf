#pragma once
// Prices from a model id alone, for tokens nobody billed: prompt tokens saved by compression
// and prompt tokens served from a provider's cache. Fixed substrings of the id, matched after
// lower-casing its ASCII letters; no catalog, database or configuration.

#include <string_view>

namespace kestovan::memory {

// A free route: the id contains ":free" in any letter case.
bool is_marginal_free_model_id(std::string_view model_id);

// Estimated list price of input tokens in US dollars per million; 1.0 for an unknown model,
// 0.0 for a free route.
double estimate_input_per_million(std::string_view model_id);

// The fraction of that price a prompt-cache read saves: 0.9 for Anthropic models, 0.5 for
// gpt-4o, else 0.0.
double cache_discount_factor(std::string_view model_id);

}  // namespace kestovan::memory
