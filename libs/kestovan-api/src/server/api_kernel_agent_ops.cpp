// The agent-setting operations of ApiKernel over the kernel's own services: the registry
// holds the change, the memory substrate keeps it across a restart.

#include <fmt/format.h>

#include <algorithm>

#include "api_log.hpp"
#include "kestovan/api/server/app_state.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/kernel/manifest_defaults.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::api {

namespace {

std::string agent_not_found_text(const types::AgentId& id) {
  return types::DuskwellError::AgentNotFound(id.to_string()).to_string();
}

std::string internal_error_text(std::string what) {
  return types::DuskwellError::Internal(std::move(what)).to_string();
}

std::string normalize_mcp_name(std::string_view name) {
  std::string out = base::ascii_lower(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Stamps, saves (a failed save leaves the registry ahead of the database until the next
// save) and logs one settings change.
void touch_and_save(ApiKernel& k, const types::AgentId& id, std::string_view what) {
  k.registry().touch(id);
  if (auto entry = k.registry().get(id)) (void)k.memory()->structured().save_agent(*entry);
  api_log()->info("{} agent_id={}", what, id);
}

}  // namespace

std::expected<void, std::string> ApiKernel::set_agent_model(const types::AgentId& id, std::string model,
                                                            std::optional<std::string> provider) {
  auto entry = registry().get(id);
  if (!entry) return std::unexpected(agent_not_found_text(id));
  const types::ModelConfig& current = entry->manifest.model;
  std::string settled_provider;
  std::string settled_model = model;
  if (provider) {
    settled_provider = *provider;
  } else {
    bool in_catalog = false;
    with_model_catalog([&](const runtime::llm::ModelCatalog* catalog) {
      if (!catalog) return;
      if (const types::ModelCatalogEntry* found = catalog->find_model(model)) {
        settled_provider = found->provider;
        settled_model = found->id;
        in_catalog = true;
      }
    });
    if (!in_catalog) {
      const auto slash = model.find('/');
      settled_provider = slash != std::string::npos && slash > 0 ? model.substr(0, slash) : current.provider;
    }
  }
  settled_model = runtime::agent_loop::strip_provider_prefix(settled_model, settled_provider);
  // The key and endpoint belong to the provider: a new provider brings its own.
  std::optional<std::string> api_key_env = current.api_key_env;
  std::optional<std::string> base_url = current.base_url;
  if (settled_provider != current.provider) {
    auto env = config()->resolve_api_key_env(settled_provider);
    api_key_env = env.empty() ? std::nullopt : std::optional<std::string>(std::move(env));
    base_url.reset();
  }
  if (auto r = registry().update_model_provider_config(id, settled_model, settled_provider, std::move(api_key_env),
                                                       std::move(base_url));
      !r)
    return std::unexpected(r.error().to_string());
  if (auto saved = registry().get(id)) (void)memory()->structured().save_agent(*saved);
  // The conversation so far was held with the old model.
  (void)memory()->sessions().delete_canonical_session(id);
  api_log()->info("Agent model updated agent_id={} provider={} model={}", id, settled_provider, settled_model);
  return {};
}

std::expected<void, std::string> ApiKernel::set_agent_tool_filters(const types::AgentId& id,
                                                                   std::optional<std::vector<std::string>> allowlist,
                                                                   std::optional<std::vector<std::string>> blocklist) {
  if (allowlist) kernel::merge_default_agent_allowlist_tools(*allowlist);
  if (auto r = registry().update_tool_filters(id, std::move(allowlist), std::move(blocklist)); !r)
    return std::unexpected(agent_not_found_text(id));
  touch_and_save(*this, id, "Agent tool filters updated");
  return {};
}

std::expected<void, std::string> ApiKernel::set_agent_skills(const types::AgentId& id,
                                                             std::vector<std::string> skills) {
  if (!skills.empty()) {
    auto installed = installed_skills().value_or(std::vector<SkillSummary>{});
    for (const std::string& name : skills)
      if (std::none_of(installed.begin(), installed.end(), [&](const SkillSummary& s) { return s.name == name; }))
        return std::unexpected(internal_error_text("Unknown skill: " + name));
  }
  if (auto r = registry().update_skills(id, std::move(skills)); !r) return std::unexpected(agent_not_found_text(id));
  touch_and_save(*this, id, "Agent skills updated");
  return {};
}

std::expected<void, std::string> ApiKernel::set_agent_mcp_servers(const types::AgentId& id,
                                                                  std::vector<std::string> servers) {
  if (!servers.empty()) {
    kernel::merge_default_agent_mcp_servers(servers);
    std::vector<std::string> configured;
    for (const std::string& name : mcp_server_names()) configured.push_back(normalize_mcp_name(name));
    for (const std::string& name : servers)
      if (std::find(configured.begin(), configured.end(), normalize_mcp_name(name)) == configured.end())
        return std::unexpected(
            internal_error_text(fmt::format("Unknown MCP server: {} (not in host MCP config)", name)));
  }
  if (auto r = registry().update_mcp_servers(id, std::move(servers)); !r)
    return std::unexpected(agent_not_found_text(id));
  touch_and_save(*this, id, "Agent MCP servers updated");
  return {};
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
  using Kind = ManifestUpdateError::Kind;
  auto entry = registry().get(id);
  if (!entry) return std::unexpected(ManifestUpdateError{Kind::NotFound, id.to_string()});
  if (manifest.name != entry->name)
    return std::unexpected(
        ManifestUpdateError{Kind::NameMismatch, fmt::format("manifest name '{}' must match the agent's registered "
                                                            "name '{}'",
                                                            manifest.name, entry->name)});
  // A manifest pasted without its workspace keeps the agent's folder: dropping it would cut
  // the agent off from its identity files and work.
  if (!manifest.workspace) manifest.workspace = entry->manifest.workspace;
  if (auto r = registry().replace_manifest(id, std::move(manifest)); !r)
    return std::unexpected(ManifestUpdateError{Kind::Other, r.error().to_string()});
  auto updated = registry().get(id);
  if (!updated) return std::unexpected(ManifestUpdateError{Kind::NotFound, id.to_string()});
  if (auto saved = memory()->structured().save_agent(*updated); !saved)
    return std::unexpected(ManifestUpdateError{Kind::Other, saved.error().to_string()});
  (void)memory()->sessions().delete_canonical_session(id);
  return std::move(*updated);
}

}  // namespace kestovan::api
