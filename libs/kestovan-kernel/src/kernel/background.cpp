// Background start: turns a booted kernel into a running one. Everything long-running is a
// detached task of its own that holds the kernel and waits on its timer or the shutdown
// signal, whichever comes first; start returns as soon as the last task is spawned.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel_internal.hpp"
#include "kestovan/runtime/browser/browser.hpp"
#include "kestovan/kernel/background_executor.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/cron_runner.hpp"
#include "kestovan/kernel/extension_health.hpp"
#include "kestovan/kernel/heartbeat.hpp"
#include "kestovan/kernel/mcp_startup.hpp"
#include "kestovan/kernel/mission_events.hpp"
#include "kestovan/kernel/mission_migration_smoke.hpp"
#include "kestovan/kernel/mission_stall_guard.hpp"
#include "kestovan/kernel/uv_install.hpp"
#include "kestovan/kernel/whatsapp_gateway.hpp"
#include "kestovan/kernel/workflow_files.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "mcp_internal.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<bool> KernelBackground::tick_or_shutdown(DuskwellKernel& k, asio::steady_timer& timer,
                                                         base::WatchReceiver<bool>& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (k.supervisor().is_shutting_down()) co_return false;
  auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         stop.wait_for([](bool stopping) { return stopping; }));
  co_return first.index() == 0 && !k.supervisor().is_shutting_down();
}

namespace {

asio::awaitable<std::expected<void, std::string>> reconnect_for_health_loop(DuskwellKernel& k, std::string id) {
  auto done = co_await k.reconnect_extension_mcp(std::move(id));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

// A tick's turn: the prompt as a user message; a failure is logged, never passed on.
LiveBackgroundExecutor::TickSender background_tick_sender(const std::shared_ptr<DuskwellKernel>& kernel) {
  std::weak_ptr<DuskwellKernel> weak = kernel;
  return [weak](types::AgentId agent, std::string prompt) -> asio::awaitable<void> {
    auto k = weak.lock();
    if (!k) co_return;
    std::shared_ptr<runtime::KernelHandle> handle = k->kernel_handle();
    auto turn = co_await k->send_message_with_handle_and_blocks(agent, std::move(prompt), std::move(handle),
                                                                std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt);
    if (!turn) kernel_log()->warn("Background tick failed agent_id={} error={}", agent, turn.error().to_string());
  };
}

void start_background_for_agent(DuskwellKernel& k, const types::AgentEntry& entry) {
  const auto& schedule = entry.manifest.schedule;
  if (const auto* proactive = schedule.get_if<types::ScheduleMode::Proactive>()) {
    for (const std::string& condition : proactive->conditions)
      k.services().triggers->register_condition(
          entry.id, condition,
          fmt::format("[PROACTIVE ALERT] Condition '{}' matched: {{event}}. Review and take appropriate action. "
                      "Agent: {}",
                      condition, entry.name));
    kernel_log()->info("Registered proactive triggers agent={} id={}", entry.name, entry.id);
  }
  k.services().background->start_agent(entry.id, entry.name, schedule);
}

// The first two start together, every further one a pause after the one before.
asio::awaitable<void> start_background_agents_staggered(DuskwellKernel& k, std::vector<types::AgentEntry> agents,
                                                        std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (k.supervisor().is_shutting_down()) co_return;
    start_background_for_agent(k, agents[i]);
    if (i >= 1) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  kernel_log()->info("Started {} background agent loop(s) (staggered)", agents.size());
}

// One cycle at once, then one per period on a fixed grid; a long cycle delays the next tick
// instead of overlapping it.
asio::awaitable<void> run_heartbeat_monitor(DuskwellKernel& k) {
  const BackgroundTimings& timings = KernelBackground::timings(k);
  HeartbeatConfig config = HeartbeatConfig::from(k.config().heartbeat);
  config.monitor_interval_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(timings.heartbeat_check_period).count());
  config.recovery_cooldown_secs = timings.heartbeat_recovery_cooldown_secs;
  HeartbeatMonitor monitor(config, timings.heartbeat_notify_window_secs);
  kernel_log()->info("Heartbeat monitor started (interval: {}s)", config.monitor_interval_secs);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto stop = k.supervisor().subscribe();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    if (!co_await KernelBackground::tick_or_shutdown(k, timer, stop)) {
      kernel_log()->info("Heartbeat monitor stopping (shutdown)");
      co_return;
    }
    next += timings.heartbeat_check_period;
    co_await monitor.run_cycle(k, base::Timestamp::now());
  }
}

// Closes browser sessions left idle for longer than the configured time.
asio::awaitable<void> run_browser_idle_sweep(DuskwellKernel& k) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto stop = k.supervisor().subscribe();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(15);
    timer.expires_at(next);
    if (!co_await KernelBackground::tick_or_shutdown(k, timer, stop)) co_return;
    if (auto* browser = k.browser_manager()) browser->close_idle_sessions();
  }
}

}  // namespace

asio::awaitable<void> KernelBackground::mcp_startup(DuskwellKernel& k) {
  co_await run_auto_install_uv_on_boot(k.supervisor());
  if (k.supervisor().is_shutting_down()) co_return;
  auto connector = k.mcp_connector();
  if (!connector) {
    // Only a kernel assembled without a connector (tests) gets here; the daemon always has one.
    kernel_log()->debug("MCP connections skipped: this kernel has no connector");
    co_return;
  }
  std::shared_ptr<McpChangeLock> change = KernelMcp::change_lock(k);
  McpChangeLock::Guard held = co_await McpChangeLock::acquire(std::move(change));
  // A reload that ran first may have connected some of them already.
  const std::vector<std::string> live = KernelMcp::live_names(k);
  std::vector<types::McpServerConfigEntry> servers;
  for (auto& e : k.effective_mcp_servers())
    if (std::find(live.begin(), live.end(), e.name) == live.end()) servers.push_back(std::move(e));
  std::shared_ptr<HealthMonitor> health = k.extension_health_;
  McpEnvHydrator hydrate = KernelMcp::hydrator(k);
  auto started =
      co_await connect_mcp_servers(std::move(servers), std::move(connector), std::move(health), std::move(hydrate));
  KernelMcp::add(k, std::move(started.connections));
}

void DuskwellKernel::restore_persisted_hands() {
  auto log = kernel_log();
  const std::vector<SavedHand> saved = HandRegistry::load_state(config_.home_dir / kHandStateFile);
  if (saved.empty()) return;
  log->info("Restoring {} persisted hand(s)", saved.size());
  for (const SavedHand& hand : saved) {
    std::map<std::string, nlohmann::json> config = hand.config;
    if (auto def = services_.hands->get_definition(hand.hand_id)) fill_hand_secrets_from_vault(*def, config);
    auto instance = activate_hand(hand.hand_id, std::move(config));
    if (!instance) {
      log->warn("Failed to restore hand hand={} error={}", hand.hand_id, instance.error().to_string());
      continue;
    }
    log->info("Hand restored hand={} instance={}", hand.hand_id, instance->instance_id.to_string());
    if (!hand.agent_id || !instance->agent_id || *hand.agent_id == *instance->agent_id) continue;
    const types::AgentId& old_agent = *hand.agent_id;
    const types::AgentId& new_agent = *instance->agent_id;
    if (const std::size_t jobs = services_.cron->reassign_agent_jobs(old_agent, new_agent); jobs > 0) {
      log->info("Reassigned cron jobs after restart hand={} old_agent={} new_agent={} migrated={}", hand.hand_id,
                old_agent, new_agent, jobs);
      if (auto persisted = services_.cron->persist(); !persisted)
        log->warn("Failed to persist cron jobs after hand restore: {}", persisted.error());
    }
    if (const std::size_t triggers = services_.triggers->reassign_agent_triggers(old_agent, new_agent); triggers > 0)
      log->info("Reassigned triggers after restart hand={} old_agent={} new_agent={} migrated={}", hand.hand_id,
                old_agent, new_agent, triggers);
  }
}

void DuskwellKernel::start_background_agents(const asio::any_io_executor& executor) {
  auto log = kernel_log();
  std::shared_ptr<DuskwellKernel> kernel = self();
  if (!kernel) {
    log->warn("Background start skipped: the kernel has no self handle");
    return;
  }
  if (background_started_.exchange(true)) {
    log->warn("Background start skipped: already started");
    return;
  }
  {
    std::lock_guard lock(executor_mutex_);
    executor_ = executor;
  }
  const types::KernelConfig& cfg = config_;

  // 1: hands active before the last exit.
  restore_persisted_hands();

  // 2: loops of agents that run on their own schedule.
  const auto agents = registry_.list();
  services_.background = std::make_shared<LiveBackgroundExecutor>(
      executor, supervisor_.subscribe(), background_tick_sender(kernel), timings_.background_loop_second);
  std::vector<types::AgentEntry> scheduled;
  for (const auto& e : agents)
    if (!e.manifest.schedule.is_reactive()) scheduled.push_back(e);
  if (!scheduled.empty()) {
    const auto pause = timings_.background_start_pause;
    KernelBackground::spawn(kernel, executor, "background agent starter",
                            [scheduled = std::move(scheduled), pause](DuskwellKernel& k) {
                              return start_background_agents_staggered(k, scheduled, pause);
                            });
  }

  // 3-4: heartbeat monitor; mission resume, stall guard and smoke test.
  KernelBackground::spawn(kernel, executor, "heartbeat monitor", &run_heartbeat_monitor);
  if (browser_manager_ && cfg.browser.idle_timeout_secs > 0)
    KernelBackground::spawn(kernel, executor, "browser idle sweep", &run_browser_idle_sweep);
  if (const auto graph = services_.mission_graph) {
    for (const auto& entry : agents) {
      if (!entry.manifest.mission.enabled) continue;
      KernelMissionEventSink sink(event_bus_, memory_, entry.id, executor);
      resume_active_missions_on_startup(graph, cfg.home_dir, entry.id, sink);
    }
    spawn_mission_stall_guard(kernel);
    smoke_test_all_agents(graph, cfg.home_dir, registry_);
  } else {
    // Boot always sets the store; only a kernel made without one (as some tests make) gets here.
    log->debug("missions: no graph store is set; skipped");
  }

  // 5: the XWP peer node.
  if (cfg.network_enabled && !cfg.network.shared_secret.empty()) log_unavailable("XWP peer node");

  // 6-8: local providers, metering cleanup, memory consolidation.
  KernelBackground::spawn(kernel, executor, "local provider probe", &KernelBackground::probe_local_providers);
  const auto cleanup_period = timings_.metering_cleanup_period;
  KernelBackground::spawn(kernel, executor, "metering cleanup", [cleanup_period](DuskwellKernel& k) {
    return KernelBackground::every(k, cleanup_period, &KernelBackground::metering_cleanup_pass);
  });
  const std::uint64_t hours = cfg.memory.consolidation_interval_hours;
  if (hours > 0) {
    const auto period = timings_.consolidation_period.value_or(std::chrono::hours(hours));
    KernelBackground::spawn(kernel, executor, "memory consolidation", [period](DuskwellKernel& k) {
      return KernelBackground::every(k, period, &KernelBackground::consolidation_pass);
    });
    log->info("Memory consolidation scheduled every {} hour(s)", hours);
  }

  // 9-10: MCP connections (after the optional uv install) and the reconnect loop.
  if (!effective_mcp_servers().empty())
    KernelBackground::spawn(kernel, executor, "MCP start-up", &KernelBackground::mcp_startup);
  KernelBackground::spawn(kernel, executor, "extension reconnect loop", [](DuskwellKernel& k) {
    ExtensionReconnect reconnect = [&k](std::string id) { return reconnect_for_health_loop(k, std::move(id)); };
    return run_extension_health_loop(k.extension_health_, std::move(reconnect), k.supervisor().subscribe(),
                                     KernelBackground::timings(k).extension_health_second);
  });

  // 11: workflow files.
  const fs::path workflows = cfg.workflows_dir ? *cfg.workflows_dir : cfg.home_dir / "workflows";
  if (std::error_code ec; fs::is_directory(workflows, ec)) {
    if (auto sink = workflow_file_sink()) {
      KernelBackground::spawn(kernel, executor, "workflow files", [workflows, sink](DuskwellKernel&) {
        return auto_load_workflow_files(workflows, *sink);
      });
    } else {
      log->debug("workflow files: no workflow engine is set; skipped");
    }
  }

  // 12-13: cron ticker; the network note.
  KernelBackground::spawn(kernel, executor, "cron ticker", &run_cron_ticker);
  if (auto store = services_.cron->store(); store && store->size() > 0)
    log->info("Cron scheduler active with {} job(s)", store->size());
  if (cfg.network_enabled) log->info("XWP network enabled — peer discovery will use shared_secret from config");

  // 14-15: outside A2A agents; the WhatsApp gateway.
  if (cfg.a2a && cfg.a2a->enabled && !cfg.a2a->external_agents.empty()) {
    KernelBackground::spawn(kernel, executor, "A2A discovery", [agents = cfg.a2a->external_agents](DuskwellKernel& k) {
      return KernelBackground::a2a_discovery(k, agents);
    });
  }
  if (cfg.channels.whatsapp)
    KernelBackground::spawn(kernel, executor, "WhatsApp gateway",
                            [](DuskwellKernel& k) { return whatsapp_gateway::start_whatsapp_gateway(k.self()); });
}

}  // namespace kestovan::kernel
