// Agent spawning: the one place where an agent comes into existence. The manifest is
// completed with the system's defaults, the agent gets a session, a workspace with its
// identity files, capabilities and quotas, and is registered and persisted. Steps are not
// rolled back when a later one fails.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel_internal.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "kestovan/kernel/manifest_defaults.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "model_names.hpp"

namespace kestovan::kernel {

using types::AgentId;
using types::DuskwellError;

KernelResult<AgentId> DuskwellKernel::spawn_agent_with_parent(types::AgentManifest manifest,
                                                              std::optional<AgentId> parent,
                                                              std::optional<AgentId> fixed_id) {
  auto log = kernel_log();
  const AgentId id = fixed_id ? *fixed_id : AgentId::generate();
  const std::string name = manifest.name;
  log->info("Spawning agent agent={} id={} parent={}", name, id, parent ? parent->to_string() : std::string("none"));

  // Refused before anything exists: the name becomes a folder name, and a taken name
  // would otherwise leave a session, grants and quotas behind when registration refuses it.
  if (!is_plain_agent_name(name))
    return std::unexpected(DuskwellError::InvalidInput(
        fmt::format("Agent name must be a single plain path component: {}", base::utf8::debug_quoted(name))));
  if (registry_.find_by_name(name)) return std::unexpected(DuskwellError::AgentAlreadyExists(name));

  if (parent) {
    auto p = registry_.get(*parent);
    if (!p) return std::unexpected(DuskwellError::AgentNotFound(parent->to_string()));
    const types::ResourceQuota& limits = p->manifest.resources;
    if (limits.max_subagents != 0 && p->children.size() >= limits.max_subagents)
      return std::unexpected(DuskwellError::QuotaExceeded(
          fmt::format("Parent agent {} reached max_subagents ({})", *parent, limits.max_subagents)));
    if (limits.max_spawn_depth != 0) {
      if (auto height = registry_.spawn_height_if_add_leaf(*parent); height && *height > limits.max_spawn_depth)
        return std::unexpected(
            DuskwellError::QuotaExceeded(fmt::format("Spawn would exceed max_spawn_depth ({}) under parent {} "
                                                     "(projected height {})",
                                                     limits.max_spawn_depth, *parent, *height)));
    }
  }

  auto session = memory_->sessions().create_session(id);
  if (!session) return std::unexpected(session.error());

  // A non-empty tool allowlist or server list is kept as written: adding the defaults
  // would widen a restriction the manifest's author made.
  if (!manifest.exec_policy) {
    manifest.exec_policy = config_.exec_policy;
    apply_shell_caps_to_exec_policy(manifest);
  }
  auto& prefixes = manifest.exec_policy->extra_allowed_path_prefixes;
  for (const std::string& extra : config_.exec_policy.extra_allowed_path_prefixes)
    if (std::find(prefixes.begin(), prefixes.end(), extra) == prefixes.end()) prefixes.push_back(extra);
  log->info("Agent exec_policy resolved agent={} id={} exec_mode={}", name, id,
            types::debug_name(manifest.exec_policy->mode));

  types::ModelConfig& model = manifest.model;
  if (detail::is_default_word(model.provider) && detail::is_default_word(model.model)) {
    const types::DefaultModelConfig dm = default_model_override().value_or(config_.default_model);
    if (!dm.provider.empty()) model.provider = dm.provider;
    if (!dm.model.empty()) model.model = dm.model;
    if (!dm.api_key_env.empty() && !model.api_key_env) model.api_key_env = dm.api_key_env;
    if (dm.base_url && !model.base_url) model.base_url = dm.base_url;
  }
  {
    std::shared_lock lock(catalog_mutex_);
    if (const types::ModelCatalogEntry* entry = model_catalog_->find_model(model.model);
        entry && (detail::is_default_word(model.provider) || model.provider == entry->provider)) {
      model.provider = entry->provider;
      model.model = runtime::agent_loop::strip_provider_prefix(entry->id, entry->provider);
      if (!model.api_key_env) model.api_key_env = config_.resolve_api_key_env(entry->provider);
    }
  }
  if (!model.api_key_env && !detail::is_default_word(model.provider))
    model.api_key_env = config_.resolve_api_key_env(model.provider);
  model.model = runtime::agent_loop::strip_provider_prefix(model.model, model.provider);

  types::ResourceQuota& q = manifest.resources;
  const types::BudgetConfig& budget = config_.budget;
  if (budget.max_hourly_usd > 0.0 && q.max_cost_per_hour_usd == 0.0) q.max_cost_per_hour_usd = budget.max_hourly_usd;
  if (budget.max_daily_usd > 0.0 && q.max_cost_per_day_usd == 0.0) q.max_cost_per_day_usd = budget.max_daily_usd;
  if (budget.max_monthly_usd > 0.0 && q.max_cost_per_month_usd == 0.0)
    q.max_cost_per_month_usd = budget.max_monthly_usd;
  if (budget.default_max_llm_tokens_per_hour != 0) q.max_llm_tokens_per_hour = budget.default_max_llm_tokens_per_hour;

  const std::filesystem::path workspace = resolve_agent_workspace(manifest, config_);
  if (auto made = ensure_workspace(workspace); !made) return std::unexpected(made.error());
  write_identity_files(workspace, manifest);
  manifest.workspace = workspace.string();

  capabilities_.grant(id, manifest_to_capabilities(manifest));
  scheduler_.register_agent(id, manifest.resources);

  types::AgentEntry entry =
      types::AgentEntry::spawned(id, name, std::move(manifest), session->id, parent, base::Timestamp::now());
  if (auto r = registry_.register_agent(entry); !r) return std::unexpected(r.error());
  if (parent) registry_.add_child(*parent, id);
  if (auto saved = memory_->structured().save_agent(entry); !saved) return std::unexpected(saved.error());
  log->info("Agent spawned agent={} id={}", name, id);

  const std::string parent_text = parent ? fmt::format("Some(AgentId({}))", parent->to_string()) : "None";
  services_.audit->record(id.to_string(), AuditAction::AgentSpawn, fmt::format("name={}, parent={}", name, parent_text),
                          "ok");
  if (const auto* proactive = entry.manifest.schedule.get_if<types::ScheduleMode::Proactive>()) {
    for (const std::string& condition : proactive->conditions)
      services_.triggers->register_condition(
          id, condition,
          fmt::format("[PROACTIVE ALERT] Condition '{}' matched: {{event}}. Review and take appropriate action. "
                      "Agent: {}",
                      condition, name));
  }
  // Published like any event once the kernel runs its tasks; before that (at boot) the
  // triggers still count the spawn, as no turn could start yet.
  auto spawned = types::Event::create(
      id, types::EventTarget(types::EventTargetAlternatives::Broadcast{}),
      types::EventPayload(types::LifecycleEvent(types::LifecycleEventAlternatives::Spawned{id, name})));
  if (auto ex = executor(); ex && self())
    boost::asio::co_spawn(*ex, publish_event(std::move(spawned)), boost::asio::detached);
  else
    (void)services_.triggers->evaluate(spawned, default_orchestration_budget_ms());
  return id;
}

}  // namespace kestovan::kernel
