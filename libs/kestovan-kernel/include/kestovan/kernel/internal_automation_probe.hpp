#pragma once
// Internal automation and probe agents, recognised by fixed name prefixes (one per family).
// At boot, once agents are restored, duplicates within a family are consolidated onto one
// survivor and probe agents that no cron job needs are removed. Both passes need the cron
// table (which agents own jobs); the kernel runs them only when its cron scheduler exists,
// since without it every probe agent would look unreferenced.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kestovan/kernel/error.hpp"
#include "kestovan/types/agent_entry.hpp"

namespace kestovan::kernel::internal_automation_probe {

// "allowlist-probe", "offline-cron" or "allow-ir-off" when the lower-cased name begins with it.
std::optional<std::string_view> probe_family(std::string_view agent_name);
bool is_internal_automation_probe_agent_name(std::string_view agent_name);

// What the passes need of the kernel.
struct ProbeCleanupOps {
  std::function<std::size_t(const types::AgentId&)> cron_job_count;
  // Moves every cron job of `from` to `to`; returns how many moved.
  std::function<std::size_t(const types::AgentId& from, const types::AgentId& to)> reassign_cron_jobs;
  std::function<KernelResult<void>(const types::AgentId&)> kill_agent;
};

// Per family, the agent with the most cron jobs survives (then the later created_at, then
// the later one in the snapshot); the others' jobs move to it and they are removed.
std::size_t consolidate_internal_probe_agent_families(const std::vector<types::AgentEntry>& snapshot,
                                                      const std::filesystem::path& home, const ProbeCleanupOps& ops);
// Removes every probe agent that owns no cron job.
std::size_t gc_unreferenced_internal_probe_agents(const std::vector<types::AgentEntry>& snapshot,
                                                  const std::filesystem::path& home, const ProbeCleanupOps& ops);

// Moves home/agents/<name> aside to home/agents/.removed/<name>-<unix secs> (nothing is
// deleted, so a wrongly removed agent can be brought back). Names that are empty or could
// leave the agents folder are ignored.
void remove_agent_workspace_best_effort(const std::filesystem::path& home, std::string_view agent_name);

}  // namespace kestovan::kernel::internal_automation_probe
