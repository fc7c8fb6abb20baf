// The agent-setting operations of ApiKernel over the kernel's own services: the registry
// holds the change, the memory substrate keeps it across a restart. The rules are the
// kernel's, shared with its own operations.

#include "kernel_errors.hpp"
#include "kestovan/api/server/app_state.hpp"
#include "kestovan/kernel/agent_config_changes.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::api {

std::expected<void, std::string> ApiKernel::set_agent_model(const types::AgentId& id, std::string model,
                                                            std::optional<std::string> provider) {
  const kernel::CatalogModelLookup lookup = [this](const std::string& name, const std::optional<std::string>& on) {
    std::optional<kernel::CatalogModel> found;
    with_model_catalog([&](const runtime::llm::ModelCatalog* catalog) {
      if (catalog) found = kernel::find_catalog_model(*catalog, name, on);
    });
    return found;
  };
  return text_result(
      kernel::change_agent_model(registry(), *memory(), id, std::move(model), std::move(provider), lookup, *config()));
}

std::expected<void, std::string> ApiKernel::set_agent_tool_filters(const types::AgentId& id,
                                                                   std::optional<std::vector<std::string>> allowlist,
                                                                   std::optional<std::vector<std::string>> blocklist) {
  return text_result(
      kernel::change_agent_tool_filters(registry(), *memory(), id, std::move(allowlist), std::move(blocklist)));
}

std::expected<void, std::string> ApiKernel::set_agent_skills(const types::AgentId& id,
                                                             std::vector<std::string> skills) {
  std::vector<std::string> installed;
  for (SkillSummary& s : installed_skills().value_or(std::vector<SkillSummary>{}))
    installed.push_back(std::move(s.name));
  return text_result(kernel::change_agent_skills(registry(), *memory(), id, std::move(skills), installed));
}

std::expected<void, std::string> ApiKernel::set_agent_mcp_servers(const types::AgentId& id,
                                                                  std::vector<std::string> servers) {
  return text_result(
      kernel::change_agent_mcp_servers(registry(), *memory(), id, std::move(servers), mcp_server_names()));
}

std::vector<std::string> ApiKernel::mcp_server_names() const {
  std::vector<std::string> names;
  for (const auto& server : config()->mcp_servers) names.push_back(server.name);
  return names;
}

std::vector<types::ToolDefinition> ApiKernel::connected_mcp_tools() const { return {}; }

std::optional<std::vector<types::ToolDefinition>> ApiKernel::effective_llm_tool_definitions(const types::AgentId& id) {
  if (!registry().get(id)) return std::nullopt;
  return std::vector<types::ToolDefinition>{};
}

std::expected<types::AgentEntry, ApiKernel::ManifestUpdateError> ApiKernel::apply_agent_manifest_update(
    const types::AgentId& id, types::AgentManifest manifest) {
  auto entry = kernel::replace_agent_manifest(registry(), id, std::move(manifest), config()->budget);
  if (!entry) return std::unexpected(manifest_update_error(id, entry.error()));
  if (auto saved = kernel::save_replaced_manifest(*memory(), *entry); !saved)
    return std::unexpected(manifest_update_error(id, saved.error()));
  return std::move(*entry);
}

}  // namespace kestovan::api
