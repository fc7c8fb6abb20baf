// Agent termination: the registry entry goes first, so a concurrent lookup sees the agent
// whole or not at all; then every service that holds the agent lets it go. Files on disk
// (workspace, identity files, agent.toml, graph memory) stay.

#include <algorithm>

#include "kernel_log.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/browser/browser.hpp"
#include "turn_graph_memory.hpp"

namespace kestovan::kernel {

KernelResult<void> DuskwellKernel::kill_agent(const types::AgentId& id) {
  auto removed = registry_.remove(id);
  if (!removed) return std::unexpected(removed.error());
  const types::AgentEntry& entry = *removed;

  services_.background->stop_agent(id);
  if (browser_manager_) browser_manager_->close_session(id.to_string());
  scheduler_.abort_task(id);
  scheduler_.unregister_agent(id);
  capabilities_.revoke_all(id);
  event_bus_->unsubscribe_agent(id);
  services_.triggers->remove_agent_triggers(id);
  if (services_.cron->remove_agent_jobs(id) > 0) {
    if (auto written = services_.cron->persist(); !written)
      kernel_log()->warn("Failed to persist cron jobs after agent deletion: {}", written.error());
  }
  auto planes = memory_->sessions().collect_infer_control_planes_for_agent(id);
  services_.inference_teardown->teardown_best_effort(planes ? std::move(*planes)
                                                            : std::vector<memory::PersistedInferControlPlane>());
  (void)memory_->remove_agent(id);
  services_.audit->record(id.to_string(), AuditAction::AgentKill, fmt::format("name={}", entry.name), "ok");
  kernel_log()->info("Agent killed agent={} id={}", entry.name, id);

  // The parent's child count and spawn height must not keep counting a killed child, and a
  // context parked for the agent would otherwise outlive it.
  if (entry.parent) registry_.remove_child(*entry.parent, id);
  agent_pool_workers_.forget(id);
  turn_state_->graph_writers->forget(id.to_string());
  std::lock_guard lock(orchestration_mutex_);
  pending_contexts_.erase(id);
  return {};
}

void DuskwellKernel::park_orchestration_context(const types::AgentId& id, types::OrchestrationContext ctx) {
  std::lock_guard lock(orchestration_mutex_);
  pending_contexts_.insert_or_assign(id, std::move(ctx));
}

std::optional<types::OrchestrationContext> DuskwellKernel::take_pending_orchestration_context(
    const types::AgentId& id) {
  std::lock_guard lock(orchestration_mutex_);
  auto it = pending_contexts_.find(id);
  if (it == pending_contexts_.end()) return std::nullopt;
  auto ctx = std::move(it->second);
  pending_contexts_.erase(it);
  return ctx;
}

std::vector<types::AgentId> DuskwellKernel::pool_workers(const std::string& pool) const {
  return agent_pool_workers_.workers(pool);
}

void DuskwellKernel::add_pool_worker(const std::string& pool, const types::AgentId& id) {
  agent_pool_workers_.record(pool, id);
}

}  // namespace kestovan::kernel
