// The built-in provider, model and alias tables that seed the model catalog. Row order is
// part of the contract: lookups take the first match and listings keep this order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/types/model_catalog.hpp"

namespace kestovan::runtime::llm {

std::vector<types::ProviderInfo> builtin_providers();
std::vector<types::ModelCatalogEntry> builtin_models();
// (alias, model id) pairs.
std::vector<std::pair<std::string, std::string>> builtin_aliases();
// One OpenCode Go row.
types::ModelCatalogEntry go_model(std::string_view id, std::string_view display_name, types::ModelTier tier);

}  // namespace kestovan::runtime::llm
