#pragma once
// The registry and database part of changing a running agent's configuration: its model,
// skills, MCP servers, tool filters or whole manifest. The kernel's own operations build on
// these and add what only a running kernel has (grants, quotas, triggers, schedules, audit);
// a front end over a bare registry and memory substrate calls them directly.
//
// Each change applies to the registry entry first, then rewrites the agent's row; a failed
// write leaves the in-memory change in place. Lists are stored as given: a non-empty
// allowlist or MCP server list is a restriction, and merging the default names into it
// would widen it behind the caller's back. Only the names given are checked.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/kernel/error.hpp"
#include "kestovan/types/agent_entry.hpp"

namespace kestovan::memory {
class MemorySubstrate;
}
namespace kestovan::runtime::llm {
class ModelCatalog;
}
namespace kestovan::types {
struct BudgetConfig;
struct KernelConfig;
}  // namespace kestovan::types

namespace kestovan::kernel {

class AgentRegistry;

// A model catalog entry: its canonical id and its provider.
struct CatalogModel {
  std::string id;
  std::string provider;
};

// The catalog entry of `model`: that provider's own when `provider` is given, else the
// first of any provider; none when the catalog does not list it.
using CatalogModelLookup =
    std::function<std::optional<CatalogModel>(const std::string& model, const std::optional<std::string>& provider)>;

// The lookup itself, for a caller that holds the catalog (and whatever lock guards it).
std::optional<CatalogModel> find_catalog_model(const runtime::llm::ModelCatalog& catalog, const std::string& model,
                                               const std::optional<std::string>& provider);

// Switches the agent's model. The provider is, in order: the given one; none (the agent
// keeps its own) for an agent on a custom endpoint; the catalog's; the one the name tells;
// the agent's current one. A settled provider brings its key variable from `config` and
// drops any custom endpoint. The canonical session is cleared: it was held with the old
// model.
KernelResult<void> change_agent_model(AgentRegistry& registry, memory::MemorySubstrate& memory,
                                      const types::AgentId& id, std::string model, std::optional<std::string> provider,
                                      const CatalogModelLookup& lookup, const types::KernelConfig& config);

// An empty list assigns every skill; otherwise each name must be among `loaded_skills`
// (exact names).
KernelResult<void> change_agent_skills(AgentRegistry& registry, memory::MemorySubstrate& memory,
                                       const types::AgentId& id, std::vector<std::string> skills,
                                       const std::vector<std::string>& loaded_skills);

// An empty list assigns every server; otherwise each name must be among
// `configured_servers`, letter case and "-" against "_" ignored.
KernelResult<void> change_agent_mcp_servers(AgentRegistry& registry, memory::MemorySubstrate& memory,
                                            const types::AgentId& id, std::vector<std::string> servers,
                                            const std::vector<std::string>& configured_servers);

// A given list replaces the stored one, an absent list stays.
KernelResult<void> change_agent_tool_filters(AgentRegistry& registry, memory::MemorySubstrate& memory,
                                             const types::AgentId& id,
                                             std::optional<std::vector<std::string>> allowlist,
                                             std::optional<std::vector<std::string>> blocklist);

// Replaces the agent's manifest in the registry: its name must stay (a Config error
// otherwise, the only one this gives), a manifest without a workspace keeps the agent's
// folder, the budget's limits fill the cost limits it leaves at zero and set the hourly
// token limit, and its shell capabilities widen its shell policy. The entry afterwards.
KernelResult<types::AgentEntry> replace_agent_manifest(AgentRegistry& registry, const types::AgentId& id,
                                                       types::AgentManifest manifest,
                                                       const types::BudgetConfig& budget);

// Saves the replaced entry and clears its canonical session.
KernelResult<void> save_replaced_manifest(memory::MemorySubstrate& memory, const types::AgentEntry& entry);

}  // namespace kestovan::kernel
