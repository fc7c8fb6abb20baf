#include <array>

#include "web/providers/search_provider.hpp"

namespace kestovan::runtime::web {

namespace {

bool has_key(const std::string& env_name) { return resolve_api_key(env_name).has_value(); }

const std::array<SearchProviderEntry, 5> kProviders = {{
    {types::SearchProvider::Tavily, "Tavily", "tavily", "https://api.tavily.com",
     [](const types::WebConfig& c) { return has_key(c.tavily.api_key_env); }, &search_tavily},
    {types::SearchProvider::Brave, "Brave", "brave", "https://api.search.brave.com",
     [](const types::WebConfig& c) { return has_key(c.brave.api_key_env); }, &search_brave},
    {types::SearchProvider::Perplexity, "Perplexity", "perplexity", "https://api.perplexity.ai",
     [](const types::WebConfig& c) { return has_key(c.perplexity.api_key_env); }, &search_perplexity},
    {types::SearchProvider::Searxng, "Searxng", "searxng", "",
     [](const types::WebConfig& c) { return !c.searxng.url.empty(); }, &search_searxng},
    {types::SearchProvider::DuckDuckGo, "DuckDuckGo", "duckduckgo", "https://html.duckduckgo.com",
     [](const types::WebConfig&) { return true; }, &search_duckduckgo},
}};

}  // namespace

std::span<const SearchProviderEntry> search_providers() { return kProviders; }

}  // namespace kestovan::runtime::web
