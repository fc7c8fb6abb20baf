// Changes to a running agent's configuration: its model, skills, MCP servers, tool filters
// or whole manifest. A turn already running keeps what it started with.

#include "kestovan/kernel/agent_config_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/manifest_defaults.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "provider_inference.hpp"

namespace kestovan::kernel {

using types::AgentId;
using types::DuskwellError;

namespace {

constexpr std::array<std::string_view, 32> kKnownPrefixProviders = {
    "xai",         "zai",          "groq",         "ai21",          "qwen",       "codex",      "zhipu",
    "gemini",      "openai",       "cohere",       "ollama",        "doubao",     "minimax",    "mistral",
    "copilot",     "deepseek",     "together",     "cerebras",      "moonshot",   "anthropic",  "fireworks",
    "sambanova",   "replicate",    "dashscope",    "perplexity",    "openrouter", "volcengine", "huggingface",
    "claude-code", "ollama-cloud", "ollama_cloud", "github-copilot"};

struct Family {
  std::string_view start;
  std::optional<std::string_view> provider;
};

// Tested in order: "llama", "mixtral" and "qwen" run on many hosts, so they name none.
constexpr std::array<Family, 25> kModelFamilies = {{
    {"minimax", "minimax"},    {"gemini", "gemini"},     {"claude", "anthropic"},  {"gpt", "openai"},
    {"o1", "openai"},          {"o3", "openai"},         {"o4", "openai"},         {"llama", std::nullopt},
    {"mixtral", std::nullopt}, {"qwen", std::nullopt},   {"grok", "xai"},          {"deepseek", "deepseek"},
    {"mistral", "mistral"},    {"codestral", "mistral"}, {"pixtral", "mistral"},   {"command", "cohere"},
    {"embed-", "cohere"},      {"jamba", "ai21"},        {"sonar", "perplexity"},  {"glm", "zhipu"},
    {"ernie", "qianfan"},      {"abab", "minimax"},      {"moonshot", "moonshot"}, {"kimi", "moonshot"},
    {"", std::nullopt},
}};

std::string list_text(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

std::string list_text(const std::optional<std::vector<std::string>>& list) {
  return list ? list_text(*list) : std::string("unchanged");
}

}  // namespace

std::optional<std::string> infer_provider_from_model_name(std::string_view model) {
  const std::string lower = base::utf8::to_lower(model);
  std::optional<std::string> prefix;
  if (auto slash = lower.find('/'); slash != std::string::npos)
    prefix = lower.substr(0, slash);
  else if (auto colon = lower.find(':'); colon != std::string::npos)
    prefix = lower.substr(0, colon);
  // An empty prefix ("/x/y") names no provider.
  if (prefix && !prefix->empty()) {
    if (std::count(lower.begin(), lower.end(), '/') >= 2) return prefix;
    if (*prefix == "kimi") return "moonshot";
    if (std::find(kKnownPrefixProviders.begin(), kKnownPrefixProviders.end(), *prefix) != kKnownPrefixProviders.end())
      return prefix;
  }
  for (const Family& f : kModelFamilies)
    if (!f.start.empty() && lower.starts_with(f.start))
      return f.provider ? std::optional<std::string>(*f.provider) : std::nullopt;
  return std::nullopt;
}

namespace {

// The row follows the registry: a failed write leaves the in-memory change in place.
void save_row_best_effort(const AgentRegistry& registry, memory::MemorySubstrate& memory, const AgentId& id) {
  if (auto entry = registry.get(id)) (void)memory.structured().save_agent(*entry);
}

}  // namespace

std::optional<CatalogModel> find_catalog_model(const runtime::llm::ModelCatalog& catalog, const std::string& model,
                                               const std::optional<std::string>& provider) {
  const types::ModelCatalogEntry* e =
      provider ? catalog.find_model_for_provider(model, *provider) : catalog.find_model(model);
  if (e == nullptr) return std::nullopt;
  return CatalogModel{e->id, e->provider};
}

KernelResult<void> change_agent_model(AgentRegistry& registry, memory::MemorySubstrate& memory, const AgentId& id,
                                      std::string model, std::optional<std::string> provider,
                                      const CatalogModelLookup& lookup, const types::KernelConfig& config) {
  const auto entry = registry.get(id);
  std::optional<std::string> current;
  if (entry && !base::utf8::trim(entry->manifest.model.provider).empty()) current = entry->manifest.model.provider;

  std::optional<CatalogModel> found;
  if (provider) {
    found = lookup(model, provider);
  } else if (current) {
    found = lookup(model, current);
    if (!found) found = lookup(model, std::nullopt);
  } else {
    found = lookup(model, std::nullopt);
  }

  std::optional<std::string> target;
  if (provider)
    target = provider;
  else if (entry && entry->manifest.model.base_url)
    target = std::nullopt;  // a custom endpoint keeps its provider
  else if (found)
    target = found->provider;
  else if (auto inferred = infer_provider_from_model_name(model))
    target = inferred;
  else
    target = current;

  auto log = kernel_log();
  if (!target) {
    if (auto r = registry.update_model(id, model); !r) return std::unexpected(r.error());
    log->info("Agent model updated (provider unchanged) agent_id={} model={}", id, model);
  } else {
    const std::string model_id = found && found->provider == *target ? found->id : model;
    std::string stored = runtime::agent_loop::strip_provider_prefix(model_id, *target);
    std::string key_env = config.resolve_api_key_env(*target);
    if (auto r = registry.update_model_provider_config(id, stored, *target, std::move(key_env), std::nullopt); !r)
      return std::unexpected(r.error());
    log->info("Agent model+provider updated agent_id={} model={} provider={}", id, stored, *target);
  }
  save_row_best_effort(registry, memory, id);
  (void)memory.sessions().delete_canonical_session(id);
  log->debug("Cleared canonical session after model switch agent_id={}", id);
  return {};
}

KernelResult<void> change_agent_skills(AgentRegistry& registry, memory::MemorySubstrate& memory, const AgentId& id,
                                       std::vector<std::string> skills, const std::vector<std::string>& loaded_skills) {
  for (const std::string& name : skills)
    if (std::find(loaded_skills.begin(), loaded_skills.end(), name) == loaded_skills.end())
      return std::unexpected(DuskwellError::Internal(fmt::format("Unknown skill: {}", name)));
  const std::string listed = list_text(skills);
  if (auto r = registry.update_skills(id, std::move(skills)); !r) return std::unexpected(r.error());
  save_row_best_effort(registry, memory, id);
  kernel_log()->info("Agent skills updated agent_id={} skills={}", id, listed);
  return {};
}

KernelResult<void> change_agent_mcp_servers(AgentRegistry& registry, memory::MemorySubstrate& memory, const AgentId& id,
                                            std::vector<std::string> servers,
                                            const std::vector<std::string>& configured_servers) {
  if (!servers.empty()) {
    std::set<std::string, std::less<>> configured;
    for (const std::string& name : configured_servers) configured.insert(runtime::tools::normalize_mcp_name(name));
    for (const std::string& name : servers)
      if (!configured.contains(runtime::tools::normalize_mcp_name(name)))
        return std::unexpected(
            DuskwellError::Internal(fmt::format("Unknown MCP server: {} (not in host MCP config)", name)));
  }
  const std::string listed = list_text(servers);
  if (auto r = registry.update_mcp_servers(id, std::move(servers)); !r) return std::unexpected(r.error());
  save_row_best_effort(registry, memory, id);
  kernel_log()->info("Agent MCP servers updated agent_id={} servers={}", id, listed);
  return {};
}

KernelResult<void> change_agent_tool_filters(AgentRegistry& registry, memory::MemorySubstrate& memory,
                                             const AgentId& id, std::optional<std::vector<std::string>> allowlist,
                                             std::optional<std::vector<std::string>> blocklist) {
  const std::string allowed = list_text(allowlist);
  const std::string blocked = list_text(blocklist);
  if (auto r = registry.update_tool_filters(id, std::move(allowlist), std::move(blocklist)); !r)
    return std::unexpected(r.error());
  save_row_best_effort(registry, memory, id);
  kernel_log()->info("Agent tool filters updated agent_id={} allowlist={} blocklist={}", id, allowed, blocked);
  return {};
}

KernelResult<types::AgentEntry> replace_agent_manifest(AgentRegistry& registry, const AgentId& id,
                                                       types::AgentManifest manifest,
                                                       const types::BudgetConfig& budget) {
  auto current = registry.get(id);
  if (!current) return std::unexpected(DuskwellError::AgentNotFound(id.to_string()));
  if (manifest.name != current->name)
    return std::unexpected(DuskwellError::Config(
        fmt::format("manifest name '{}' must match the agent's registered name '{}'", manifest.name, current->name)));

  // Dropping the workspace would cut the agent off from its identity files and work.
  if (!manifest.workspace) manifest.workspace = current->manifest.workspace;
  types::ResourceQuota& q = manifest.resources;
  if (q.max_cost_per_hour_usd == 0.0 && budget.max_hourly_usd > 0.0) q.max_cost_per_hour_usd = budget.max_hourly_usd;
  if (q.max_cost_per_day_usd == 0.0 && budget.max_daily_usd > 0.0) q.max_cost_per_day_usd = budget.max_daily_usd;
  if (q.max_cost_per_month_usd == 0.0 && budget.max_monthly_usd > 0.0)
    q.max_cost_per_month_usd = budget.max_monthly_usd;
  if (budget.default_max_llm_tokens_per_hour != 0) q.max_llm_tokens_per_hour = budget.default_max_llm_tokens_per_hour;
  apply_shell_caps_to_exec_policy(manifest);

  if (auto r = registry.replace_manifest(id, std::move(manifest)); !r) return std::unexpected(r.error());
  auto entry = registry.get(id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(id.to_string()));
  return std::move(*entry);
}

KernelResult<void> save_replaced_manifest(memory::MemorySubstrate& memory, const types::AgentEntry& entry) {
  if (auto saved = memory.structured().save_agent(entry); !saved) return std::unexpected(saved.error());
  (void)memory.sessions().delete_canonical_session(entry.id);
  return {};
}

KernelResult<void> DuskwellKernel::set_agent_model(const AgentId& id, std::string model,
                                                   std::optional<std::string> provider) {
  const CatalogModelLookup lookup = [this](const std::string& name, const std::optional<std::string>& on) {
    std::shared_lock lock(catalog_mutex_);
    return find_catalog_model(*model_catalog_, name, on);
  };
  return change_agent_model(registry_, *memory_, id, std::move(model), std::move(provider), lookup, config_);
}

KernelResult<void> DuskwellKernel::set_agent_skills(const AgentId& id, std::vector<std::string> skills) {
  std::vector<std::string> loaded;
  {
    std::shared_lock lock(skills_mutex_);
    for (const auto& [name, skill] : skill_registry_->skills()) loaded.push_back(name);
  }
  return change_agent_skills(registry_, *memory_, id, std::move(skills), loaded);
}

KernelResult<void> DuskwellKernel::set_agent_mcp_servers(const AgentId& id, std::vector<std::string> servers) {
  std::vector<std::string> configured;
  for (const auto& server : effective_mcp_servers()) configured.push_back(server.name);
  return change_agent_mcp_servers(registry_, *memory_, id, std::move(servers), configured);
}

KernelResult<void> DuskwellKernel::set_agent_tool_filters(const AgentId& id,
                                                          std::optional<std::vector<std::string>> allowlist,
                                                          std::optional<std::vector<std::string>> blocklist) {
  return change_agent_tool_filters(registry_, *memory_, id, std::move(allowlist), std::move(blocklist));
}

KernelResult<types::AgentEntry> DuskwellKernel::apply_agent_manifest_update(const AgentId& id,
                                                                            types::AgentManifest manifest) {
  auto entry = replace_agent_manifest(registry_, id, std::move(manifest), config_.budget);
  if (!entry) return entry;

  capabilities_.revoke_all(id);
  const types::AgentManifest& stored = entry->manifest;
  capabilities_.grant(id, manifest_to_capabilities(stored));
  scheduler_.register_agent(id, stored.resources);
  services_.triggers->remove_agent_triggers(id);
  services_.background->stop_agent(id);

  if (auto saved = save_replaced_manifest(*memory_, *entry); !saved) return std::unexpected(saved.error());

  auto log = kernel_log();
  if (self() && !stored.schedule.is_reactive()) {
    services_.background->start_agent(id, entry->name, stored.schedule);
    log->info("Reloaded background schedule after manifest PUT agent_id={} name={} schedule={}", id, entry->name,
              stored.schedule.name());
  } else if (const auto* proactive = stored.schedule.get_if<types::ScheduleMode::Proactive>()) {
    for (const std::string& condition : proactive->conditions)
      services_.triggers->register_condition(
          id, condition,
          fmt::format("[PROACTIVE ALERT] Condition '{}' matched: {{event}}. Review and take appropriate action. "
                      "Agent: {}",
                      condition, entry->name));
  }
  services_.audit->record(id.to_string(), AuditAction::AgentManifestUpdate,
                          fmt::format("PUT agent manifest update name={}", entry->name), "ok");
  return std::move(*entry);
}

}  // namespace kestovan::kernel
