// Boot: builds every member of the kernel in its fixed order. Only a held data home, a data
// directory that cannot be created and a main database that cannot be opened stop it; every
// other step logs and goes on with its member empty, defaulted or unchanged.

#include <system_error>

#include "boot_extensions.hpp"
#include "kernel_internal.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/auth.hpp"
#include "kestovan/kernel/auto_reply.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/kernel/embedded_plix_programs.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/internal_automation_probe.hpp"
#include "kestovan/kernel/marrowix_workspace.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/kernel/mission_graph_store.hpp"
#include "kestovan/kernel/orchestration_trace.hpp"
#include "kestovan/kernel/pairing.hpp"
#include "kestovan/kernel/plix_intelligence_overlays.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "kestovan/kernel/workflow_files.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/graph/graph_memory_accounting.hpp"
#include "kestovan/runtime/browser/browser.hpp"
#include "kestovan/runtime/llm/embedding.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/media/media_services.hpp"
#include "kestovan/runtime/media/speech.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"
#include "kestovan/runtime/tools/process_manager.hpp"
#include "kestovan/runtime/web/web_cache.hpp"
#include "kestovan/runtime/web/web_fetch.hpp"
#include "turn_graph_memory.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProcessesPerAgent = 5;

void apply_environment_overrides(types::KernelConfig& config, const BootOptions& options) {
  if (!options.ignore_listen_env) {
    if (auto listen = types::process_env("DUSKWELL_LISTEN")) config.api_listen = *listen;
  }
  if (base::utf8::trim(config.api_key).empty()) {
    if (auto key = types::process_env("DUSKWELL_API_KEY")) {
      const std::string_view trimmed = base::utf8::trim(*key);
      if (!trimmed.empty()) {
        config.api_key = std::string(trimmed);
        kernel_log()->info("Using API key from DUSKWELL_API_KEY environment variable");
      }
    }
  }
}

void log_mode_banner(types::KernelMode mode) {
  switch (mode) {
    case types::KernelMode::Stable:
      kernel_log()->info("Booting Duskwell kernel in STABLE mode — conservative defaults enforced");
      break;
    case types::KernelMode::Default:
      kernel_log()->info("Booting Duskwell kernel...");
      break;
    case types::KernelMode::Dev:
      kernel_log()->warn("Booting Duskwell kernel in DEV mode — experimental features enabled");
      break;
  }
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

void build_model_catalog(DuskwellKernel& k, runtime::llm::ModelCatalog& catalog) {
  const types::KernelConfig& config = k.config();
  catalog.detect_auth();
  if (!config.provider_urls.empty()) {
    catalog.apply_url_overrides(config.provider_urls);
    kernel_log()->info("applied {} provider URL override(s)", config.provider_urls.size());
  }
  catalog.load_custom_models(config.home_dir / "custom_models.json");
  std::size_t local = 0;
  for (const auto& p : catalog.providers())
    if (!p.key_required) ++local;
  kernel_log()->info("Model catalog: {} models, {} available from configured providers ({} local)",
                     catalog.models().size(), catalog.available_models().size(), local);
}

}  // namespace

KernelResult<std::unique_ptr<DuskwellKernel>> DuskwellKernel::boot_with_config(types::KernelConfig config) {
  auto lock = DataHomeLock::acquire(config.home_dir);
  if (!lock) return std::unexpected(KernelError::boot_failed(lock.error()));
  return boot_with_config(std::move(config), std::move(*lock));
}

KernelResult<std::unique_ptr<DuskwellKernel>> DuskwellKernel::boot_with_config(types::KernelConfig config,
                                                                               BootOptions options) {
  auto lock = DataHomeLock::acquire(config.home_dir);
  if (!lock) return std::unexpected(KernelError::boot_failed(lock.error()));
  return boot_with(std::move(config), std::move(*lock), std::move(options));
}

KernelResult<std::unique_ptr<DuskwellKernel>> DuskwellKernel::boot_with_config(types::KernelConfig config,
                                                                               DataHomeLock lock) {
  return boot_with(std::move(config), std::move(lock), BootOptions{});
}

KernelResult<std::unique_ptr<DuskwellKernel>> DuskwellKernel::boot_with(types::KernelConfig config, DataHomeLock lock,
                                                                        BootOptions options) {
  auto log = kernel_log();
  std::vector<DataHomeLock> locks;
  const bool covers_home = lock.held() && same_folder(lock.home(), config.home_dir);
  locks.push_back(std::move(lock));
  if (!covers_home) {
    auto own = DataHomeLock::acquire(config.home_dir);
    if (!own) return std::unexpected(KernelError::boot_failed(own.error()));
    locks.push_back(std::move(*own));
  }

  // 1-4: environment, bounds, banner, warnings.
  apply_environment_overrides(config, options);
  config.clamp_bounds();
  log_mode_banner(config.mode);
  for (const std::string& warning : config.validate()) log->warn("Config: {}", warning);

  // 5: the data directory.
  {
    std::error_code ec;
    fs::create_directories(config.data_dir, ec);
    if (!ec && !fs::is_directory(config.data_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
      return std::unexpected(KernelError::boot_failed(fmt::format("Failed to create data dir: {}", ec.message())));
  }

  // 6: the Marrowix workspace export.
  marrowix_workspace::run_startup_export_if_configured(config);

  // 7: the main database.
  const fs::path db_path = config.memory.sqlite_path ? *config.memory.sqlite_path : config.data_dir / "duskwell.db";
  auto substrate = memory::MemorySubstrate::open(db_path, config.memory, config.memory.decay_rate);
  if (!substrate)
    return std::unexpected(
        KernelError::boot_failed(fmt::format("Memory init failed: {}", substrate.error().to_string())));

  std::unique_ptr<DuskwellKernel> k(new DuskwellKernel(std::move(config)));
  k->home_locks_ = std::move(locks);
  k->memory_ = std::move(*substrate);
  const types::KernelConfig& cfg = k->config_;

  // 8: credentials: the unlocked vault, the dotenv values and the environment.
  k->credential_resolver_ = CredentialResolver(
      open_credential_vault(cfg),
      options.dotenv ? std::move(*options.dotenv) : CredentialResolver::read_dotenv(cfg.home_dir / ".env"));

  // 9: model drivers.
  KernelBoot::setup_llm_drivers(*k);

  // 10: graph-memory counters: which nodes earlier prompts showed, from the usage ledger, so the
  // cross-turn repeats survive a restart. A failed read starts the counts empty.
  if (auto seed = k->memory_->usage()->bootstrap_graph_memory_cross_turn_counts(); seed && !seed->empty()) {
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> rows;
    rows.reserve(seed->size());
    for (auto& row : *seed) rows.emplace_back(std::move(row.agent_id), std::move(row.node_id), row.turn_appearances);
    runtime::graph::graph_memory_accounting::seed_cross_turn_node_turn_counts(std::move(rows));
  }

  // 11: conversation telemetry.
  k->conversation_telemetry_ = std::make_unique<ConversationTelemetryRuntime>(cfg.conversation_telemetry, cfg.data_dir);

  // 12: supervisor (a member), background executor, users and roles.
  k->auth_ = std::make_unique<AuthManager>(cfg.users);
  if (k->auth_->user_count() > 0) log->info("RBAC enabled with {} users", k->auth_->user_count());

  // 13: model catalog.
  k->model_catalog_ = std::make_unique<runtime::llm::ModelCatalog>();
  build_model_catalog(*k, *k->model_catalog_);

  // 14: usage-ledger backfills.
  KernelBoot::run_usage_ledger_backfills(*k);

  // 15-16: skills and hands.
  k->skill_registry_ = std::make_unique<SkillRegistry>(cfg.home_dir / "skills");
  const std::size_t bundled_skills = k->skill_registry_->load_bundled();
  if (auto loaded = k->skill_registry_->load_workspace_skills(cfg.home_dir / "skills", SkillOrigin::User); !loaded)
    log->warn("Failed to load skills: {}", loaded.error());
  else
    log->info("Loaded {} bundled and {} user skill(s)", bundled_skills, *loaded);
  if (cfg.mode == types::KernelMode::Stable) k->skill_registry_->freeze();
  // 16: the hands that ship with the program; the registry itself exists from construction.
  log->info("Loaded {} bundled hand(s)", k->services_.hands->load_bundled());

  // 17: integrations, the MCP server list and the health monitor.
  k->services_.integrations = load_integration_registry(cfg);
  k->set_mcp_connector(make_mcp_client_connector());
  KernelBoot::compose_mcp_servers(*k);

  // 18: web engines and the browser manager. One cache, shared by both engines.
  {
    auto cache = std::make_shared<runtime::web::WebCache>(std::chrono::seconds(cfg.web.cache_ttl_minutes * 60));
    k->web_tools_ = std::make_shared<const runtime::web::WebToolsContext>(
        runtime::web::WebToolsContext{runtime::web::WebSearchEngine(cfg.web, cache, cfg.provider_urls),
                                      runtime::web::WebFetchEngine(cfg.web.fetch, cache)});
  }
  // One browser manager for the process; the browser tools are not offered when it is off.
  if (cfg.browser.enabled)
    k->browser_manager_ =
        std::make_shared<runtime::browser::BrowserManager>(cfg.browser, cfg.web.fetch.ssrf_allowed_hosts);

  // 19: embedding driver.
  KernelBoot::setup_embedding_driver(*k);

  // 20: local voice and media: the local assets checked, the speech engines and the media tools'
  // vendor addresses; the upload store comes with the daemon.
  runtime::media::local_voice_bootstrap::ensure_local_voice(cfg.home_dir, cfg.local_voice);
  {
    auto media = std::make_shared<runtime::media::MediaServices>();
    const auto endpoints = runtime::media::SpeechEndpoints::from_provider_urls(cfg.provider_urls);
    media->media = runtime::media::make_media_engine(cfg.media, cfg.local_voice, endpoints);
    if (cfg.tts.enabled) media->tts = runtime::media::make_tts_engine(cfg.tts, endpoints);
    if (auto it = cfg.provider_urls.find("openai"); it != cfg.provider_urls.end() && !it->second.empty()) {
      std::string_view url = it->second;
      auto scheme = url.find("://");
      media->openai_origin =
          std::string(url.substr(0, scheme == std::string_view::npos ? url.size() : url.find('/', scheme + 3)));
    }
    k->media_services_ = std::move(media);
  }

  // 21: pairing.
  KernelBoot::setup_pairing(*k);

  // 22: cron jobs.
  KernelBoot::setup_cron(*k);

  // 23: the remaining engines.
  k->approval_manager_ = std::make_unique<ApprovalManager>(cfg.approval);
  k->bindings_ = cfg.bindings;
  k->broadcast_ = cfg.broadcast;
  k->auto_reply_engine_ = std::make_unique<AutoReplyEngine>(cfg.auto_reply);
  k->pid_registry_ = std::make_shared<runtime::tools::AgentPidRegistry>();
  k->process_manager_ = runtime::tools::ProcessManager::with_pid_registry(kMaxProcessesPerAgent, k->pid_registry_);
  if (cfg.terminal.enabled) log_unavailable("operator terminal");
  k->event_bus_ = std::make_shared<EventBus>();
  k->workflow_engine_ = std::make_shared<workflow::WorkflowEngine>();
  k->set_workflow_file_sink(workflow_file_sink_for(k->workflow_engine_));
  // The background executor needs the kernel's executor: background start creates it.
  k->services_.triggers = std::make_shared<LiveTriggerEngine>();
  k->services_.audit = runtime::audit::AuditLog::with_db(k->memory_->pool());
  k->services_.inference_teardown = make_inference_teardown(cfg, *k);
  k->services_.a2a_tasks = std::make_shared<runtime::a2a::A2aTaskStore>(kA2aTaskStoreLimit);
  k->metering_ = std::make_shared<MeteringEngine>(k->memory_->usage());
  k->hooks_ = std::make_shared<runtime::context::HookRegistry>();
  k->orchestration_traces_ = std::make_shared<OrchestrationTraceBuffer>(kTraceBufferCapacity);
  k->boot_instant_ = std::chrono::steady_clock::now();
  k->services_.mission_graph = plix_mission_graph_opener();
  k->services_.graph_writer = plix_graph_memory_writers(cfg.home_dir);

  // 24-26: agents.
  KernelBoot::restore_agents(*k);
  KernelBoot::clean_up_probe_agents(*k);
  KernelBoot::spawn_default_assistant(*k);
  KernelBoot::validate_routing_models(*k);

  // 27: PLIX files.
  KernelBoot::materialize_plix_files(*k);

  // 28: cron table clean-up and the toolchain check.
  KernelBoot::reconcile_cron(*k);

  log->info("Duskwell kernel booted successfully");
  return k;
}

// The three repairs in their order, each on its own; a failure is a warning and boot goes on.
void KernelBoot::run_usage_ledger_backfills(DuskwellKernel& k) {
  auto log = kernel_log();
  const memory::UsageStore& usage = *k.memory_->usage();
  const runtime::llm::ModelCatalog& catalog = *k.model_catalog_;
  auto lookup = [&catalog](std::string_view model) -> std::optional<memory::CompressionPricingSnapshot> {
    const types::ModelCatalogEntry* entry = catalog.find_model(model);
    if (!entry) return std::nullopt;
    return memory::CompressionPricingSnapshot{entry->provider, entry->input_cost_per_m};
  };
  if (auto n = usage.backfill_compression_pricing(lookup); !n)
    log->warn("Compression pricing backfill failed: {}", n.error().to_string());
  else if (*n > 0)
    log->info("Backfilled compression pricing on {} historical eco_compression_events row(s)", *n);
  if (auto n = usage.backfill_compression_billed_tokens(); !n)
    log->warn("Compression billed-tokens backfill failed: {}", n.error().to_string());
  else if (*n > 0)
    log->info("Backfilled billed_input_tokens on {} historical eco_compression_events row(s) from usage_events", *n);
  if (auto n = usage.backfill_marginal_free_tier_costs(); !n) {
    log->warn("Marginal-free tier cost backfill failed: {}", n.error().to_string());
  } else {
    if (n->first > 0) log->info("Backfilled marginal-free: zeroed cost_usd on {} usage_events row(s)", n->first);
    if (n->second > 0)
      log->info("Backfilled marginal-free: zeroed pricing USD on {} eco_compression_events row(s)", n->second);
  }
}

void KernelBoot::setup_pairing(DuskwellKernel& k) {
  const types::KernelConfig& cfg = k.config_;
  k.pairing_ = std::make_unique<PairingManager>(cfg.pairing);
  if (!cfg.pairing.enabled) return;
  auto rows = k.memory_->load_paired_devices();
  if (rows)
    k.pairing_->load_devices(paired_devices_from_rows(*rows));
  else
    kernel_log()->warn("Failed to load paired devices from database: {}", rows.error().to_string());
  k.pairing_->set_persist(paired_devices_table_hook(k.memory_->pool()));
}

void KernelBoot::clean_up_probe_agents(DuskwellKernel& k) {
  // Without the cron table every probe agent would look unreferenced and be removed.
  const std::shared_ptr<CronScheduler> cron = k.services_.cron;
  if (!cron || !cron->available()) {
    kernel_log()->debug("internal probe-agent clean-up skipped: this kernel keeps no cron table");
    return;
  }
  namespace probe = internal_automation_probe;
  probe::ProbeCleanupOps ops{
      .cron_job_count = [&cron](const types::AgentId& id) { return cron->list_jobs(id).size(); },
      .reassign_cron_jobs = [&cron](const types::AgentId& from,
                                    const types::AgentId& to) { return cron->reassign_agent_jobs(from, to); },
      .kill_agent = [&k](const types::AgentId& id) { return k.kill_agent(id); },
  };
  auto log = kernel_log();
  const fs::path& home = k.config_.home_dir;
  if (const auto n = probe::consolidate_internal_probe_agent_families(k.registry_.list(), home, ops); n > 0)
    log->info("Consolidated duplicate internal probe agents (per prefix family) count={}", n);
  if (const auto n = probe::gc_unreferenced_internal_probe_agents(k.registry_.list(), home, ops); n > 0)
    log->info("Pruned unreferenced internal automation/probe agent(s) count={}", n);
}

void KernelBoot::materialize_plix_files(DuskwellKernel& k) {
  auto log = kernel_log();
  const fs::path& home = k.config_.home_dir;
  if (auto written = embedded_plix_programs::materialize_embedded_programs(home); !written)
    log->warn("Embedded PLIX programs materialization failed: {}", written.error());
  else if (*written > 0)
    log->info("PLIX embedded programs refreshed on disk written={}", *written);
  if (auto pointers = embedded_plix_programs::ensure_plix_library_pointer_files(home); !pointers)
    log->warn("PLIX library pointer files (README.md / .embedded-revision): {}", pointers.error());
  if (auto written = plix_intelligence_overlays::materialize_intelligence_overlays(home); !written)
    log->warn("PLIX intelligence overlays materialization failed: {}", written.error());
  else if (*written > 0)
    log->info("PLIX intelligence overlays refreshed on disk written={}", *written);
}

}  // namespace kestovan::kernel
