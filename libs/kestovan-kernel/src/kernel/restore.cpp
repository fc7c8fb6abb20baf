// Agent restoration at boot: every stored agent back into the registry, its stored manifest
// reconciled with a hand-edited agent.toml, capabilities, quotas and exec policy derived
// again; a default assistant when no agent exists; routing models checked.

#include <array>
#include <span>

#include "kernel_internal.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/hands.hpp"
#include "kestovan/kernel/manifest_defaults.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/llm/routing.hpp"
#include "model_names.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;
using types::AgentManifest;

namespace {

bool same_compared_fields(const AgentManifest& a, const AgentManifest& b) {
  return a.name == b.name && a.description == b.description && a.model.system_prompt == b.model.system_prompt &&
         a.model.provider == b.model.provider && a.model.model == b.model.model &&
         a.capabilities.tools == b.capabilities.tools && a.capabilities.shell == b.capabilities.shell &&
         a.tool_allowlist == b.tool_allowlist && a.tool_blocklist == b.tool_blocklist && a.skills == b.skills &&
         a.mcp_servers == b.mcp_servers && a.exec_policy == b.exec_policy && a.tags == b.tags &&
         a.generate_identity_files == b.generate_identity_files && a.plix_runtime_engine == b.plix_runtime_engine &&
         a.workspace == b.workspace && a.priority == b.priority;
}

// Structural fields from the file; what the dashboard edits stays as stored.
AgentManifest merged(AgentManifest disk, const AgentManifest& stored) {
  disk.name = stored.name;
  disk.description = stored.description;
  disk.model = stored.model;
  disk.skills = stored.skills;
  disk.mcp_servers = stored.mcp_servers;
  disk.tool_allowlist = stored.tool_allowlist;
  disk.tool_blocklist = stored.tool_blocklist;
  disk.resources = stored.resources;
  disk.fallback_models = stored.fallback_models;
  disk.routing = stored.routing;
  disk.pinned_model = stored.pinned_model;
  disk.autonomous = stored.autonomous;
  disk.metadata = stored.metadata;
  disk.workspace = stored.workspace;
  disk.generate_identity_files = stored.generate_identity_files;
  disk.plix_runtime_engine = stored.plix_runtime_engine;
  disk.priority = stored.priority;
  disk.profile = stored.profile;
  disk.tags = stored.tags;
  disk.tools = stored.tools;
  return disk;
}

void follow_default_model(types::ModelConfig& model, const types::DefaultModelConfig& dm) {
  model.provider = dm.provider;
  model.model = dm.model;
  if (!dm.api_key_env.empty()) model.api_key_env = dm.api_key_env;
  if (dm.base_url) model.base_url = dm.base_url;
}

// Reconciles the entry with its agent.toml; returns the explicit `plix_runtime_engine`.
std::optional<bool> reconcile_with_file(types::AgentEntry& entry, const fs::path& home,
                                        memory::StructuredStore& store) {
  auto log = kernel_log();
  const fs::path path = home / "agents" / entry.name / "agent.toml";
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = base::read_file(path);
  if (!text) {
    log->warn("Failed to read agent TOML: {} agent={}", text.error().message(), entry.name);
    return std::nullopt;
  }
  std::optional<bool> explicit_plix;
  if (auto table = base::parse_toml(*text); table && table->is_map())
    if (const base::Value* v = table->find("plix_runtime_engine"); v && v->kind == base::ValueKind::Bool)
      explicit_plix = v->boolean;
  auto disk = base::from_toml<AgentManifest>(*text);
  if (!disk) {
    log->warn("Invalid agent TOML on disk, using DB version: {} agent={} path={}", disk.error().to_string(), entry.name,
              path.string());
    return explicit_plix;
  }
  if (same_compared_fields(*disk, entry.manifest)) return explicit_plix;
  log->info(
      "Agent TOML on disk differs from DB, merging (structural fields from disk, dashboard-held manifest fields "
      "preserved from DB) agent={}",
      entry.name);
  entry.manifest = merged(std::move(*disk), entry.manifest);
  entry.tags = entry.manifest.tags;
  if (auto saved = store.save_agent(entry); !saved)
    log->warn("Failed to persist TOML merge update: {} agent={}", saved.error().to_string(), entry.name);
  return explicit_plix;
}

// The temporary siblings that a writer killed half way left in the places the kernel and
// its API write: the data home's own files, each agent's folder under "agents", and the
// workspaces (under the workspaces root, and wherever a stored agent's lies). Only the
// siblings of names written there go; a user's own ".tmp" files stay.
std::size_t remove_stale_temporary_files(const types::KernelConfig& cfg,
                                         const std::vector<types::AgentEntry>& entries) {
  static constexpr std::array<std::string_view, 5> kHomeFiles = {kConfigFileName, "daemon.json", "custom_models.json",
                                                                 kHandStateFile,
                                                                 "product_analytics_daemon_distinct_id.json"};
  static constexpr std::array<std::string_view, 2> kAgentFiles = {"agent.toml", ".plix_loop_recovery_seeded"};
  std::size_t removed = base::remove_temporary_siblings(cfg.home_dir, kHomeFiles);
  auto each_folder = [&](const fs::path& root, std::span<const std::string_view> names) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
        removed += base::remove_temporary_siblings(it->path(), names);
    }
  };
  each_folder(cfg.home_dir / "agents", kAgentFiles);
  const fs::path workspaces = cfg.effective_workspaces_dir();
  each_folder(workspaces, workspace_file_names());
  for (const types::AgentEntry& entry : entries)
    if (entry.manifest.workspace) {
      const fs::path ws(*entry.manifest.workspace);
      if (ws.parent_path() != workspaces) removed += base::remove_temporary_siblings(ws, workspace_file_names());
    }
  return removed;
}

}  // namespace

void KernelBoot::restore_agents(DuskwellKernel& k) {
  auto log = kernel_log();
  const types::KernelConfig& cfg = k.config_;
  memory::StructuredStore& store = k.memory_->structured();
  auto entries = store.load_all_agents();
  // Before any agent.toml is read: a file left only as its temporary copy is no file.
  if (const std::size_t n = remove_stale_temporary_files(cfg, entries ? *entries : std::vector<types::AgentEntry>{});
      n > 0)
    log->info("Removed stale temporary files left by an interrupted write count={}", n);
  if (!entries) {
    log->warn("Failed to load persisted agents: {}", entries.error().to_string());
    return;
  }
  std::size_t restored = 0;
  for (types::AgentEntry& entry : *entries) {
    entry.tags = entry.manifest.tags;
    const std::optional<bool> explicit_plix = reconcile_with_file(entry, cfg.home_dir, store);

    if (!explicit_plix && !entry.manifest.plix_runtime_engine) {
      entry.manifest.plix_runtime_engine = true;
      if (auto saved = store.save_agent(entry); saved)
        log->info("Migrated legacy agent to plix_runtime_engine=true (no explicit on-disk setting found) agent={}",
                  entry.name);
      else
        log->warn("Failed to persist plix_runtime_engine legacy migration: {} agent={}", saved.error().to_string(),
                  entry.name);
    }

    AgentManifest& m = entry.manifest;
    k.capabilities_.grant(entry.id, manifest_to_capabilities(m));
    k.scheduler_.register_agent(entry.id, m.resources);
    entry.state = types::AgentState::Running;
    entry.last_active = base::Timestamp::now();

    // An agent's own policy stays; only a manifest without one takes the global policy,
    // widened by its shell capabilities (as a spawn does).
    if (!m.exec_policy) {
      m.exec_policy = cfg.exec_policy;
      apply_shell_caps_to_exec_policy(m);
    }

    types::ResourceQuota& q = m.resources;
    if (q.max_cost_per_hour_usd == 0.0 && cfg.budget.max_hourly_usd > 0.0)
      q.max_cost_per_hour_usd = cfg.budget.max_hourly_usd;
    if (q.max_cost_per_day_usd == 0.0 && cfg.budget.max_daily_usd > 0.0)
      q.max_cost_per_day_usd = cfg.budget.max_daily_usd;
    if (q.max_cost_per_month_usd == 0.0 && cfg.budget.max_monthly_usd > 0.0)
      q.max_cost_per_month_usd = cfg.budget.max_monthly_usd;
    if (cfg.budget.default_max_llm_tokens_per_hour != 0)
      q.max_llm_tokens_per_hour = cfg.budget.default_max_llm_tokens_per_hour;

    const bool default_assistant = entry.name == "assistant" && m.description == "General-purpose assistant";
    if ((detail::is_default_word(m.model.provider) && detail::is_default_word(m.model.model)) || default_assistant)
      follow_default_model(m.model, cfg.default_model);

    const std::string name = entry.name;
    const types::AgentId id = entry.id;
    if (auto r = k.registry_.register_agent(std::move(entry)); r) {
      log->debug("Restored agent agent={} id={}", name, id);
      ++restored;
    } else {
      log->warn("Failed to restore agent: {} agent={}", r.error().to_string(), name);
    }
  }
  if (restored > 0) log->info("Restored {} agent(s) from persistent storage", restored);
}

void KernelBoot::spawn_default_assistant(DuskwellKernel& k) {
  if (!k.registry_.list().empty()) return;
  auto log = kernel_log();
  log->info("No agents found — spawning default assistant");
  const types::DefaultModelConfig& dm = k.config_.default_model;
  AgentManifest m;
  m.name = "assistant";
  m.description = "General-purpose assistant";
  m.model = types::ModelConfig{};
  m.model.provider = dm.provider;
  m.model.model = dm.model;
  m.model.system_prompt = "You are a helpful AI assistant.";
  if (!dm.api_key_env.empty()) m.model.api_key_env = dm.api_key_env;
  m.model.base_url = dm.base_url;
  auto id = k.spawn_agent_with_parent(std::move(m), std::nullopt);
  if (id)
    log->info("Default assistant spawned id={}", *id);
  else
    log->warn("Failed to spawn default assistant: {}", id.error().to_string());
}

void KernelBoot::validate_routing_models(DuskwellKernel& k) {
  for (const types::AgentEntry& e : k.registry_.list()) {
    if (!e.manifest.routing) continue;
    runtime::llm::ModelRouter router(*e.manifest.routing);
    const auto warnings = k.with_model_catalog([&](const auto& catalog) { return router.validate_models(catalog); });
    for (const std::string& w : warnings) kernel_log()->warn("{} agent={}", w, e.name);
  }
}

}  // namespace kestovan::kernel
