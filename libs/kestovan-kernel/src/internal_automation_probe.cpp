#include "kestovan/kernel/internal_automation_probe.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <map>
#include <system_error>

#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"

namespace kestovan::kernel::internal_automation_probe {

namespace fs = std::filesystem;
using types::AgentEntry;

namespace {
constexpr std::array<std::string_view, 3> kFamilies = {"allowlist-probe", "offline-cron", "allow-ir-off"};

// Removal of one probe agent: its jobs are already where they belong.
bool remove_probe_agent(const AgentEntry& e, const fs::path& home, const ProbeCleanupOps& ops, const char* done,
                        const char* failed) {
  auto killed = ops.kill_agent(e.id);
  if (!killed) {
    kernel_log()->warn("{} agent={} id={} error={}", failed, e.name, e.id, killed.error().to_string());
    return false;
  }
  remove_agent_workspace_best_effort(home, e.name);
  kernel_log()->info("{} agent={} id={}", done, e.name, e.id);
  return true;
}
}  // namespace

std::optional<std::string_view> probe_family(std::string_view agent_name) {
  const std::string lower = base::ascii_lower(agent_name);
  for (std::string_view family : kFamilies)
    if (std::string_view(lower).starts_with(family)) return family;
  return std::nullopt;
}

bool is_internal_automation_probe_agent_name(std::string_view agent_name) {
  return probe_family(agent_name).has_value();
}

std::size_t consolidate_internal_probe_agent_families(const std::vector<AgentEntry>& snapshot, const fs::path& home,
                                                      const ProbeCleanupOps& ops) {
  std::map<std::string_view, std::vector<const AgentEntry*>> families;
  for (const AgentEntry& e : snapshot)
    if (auto family = probe_family(e.name)) families[*family].push_back(&e);
  std::size_t removed = 0;
  for (const auto& [family, members] : families) {
    if (members.size() < 2) continue;
    std::vector<std::size_t> jobs;
    for (const AgentEntry* e : members) jobs.push_back(ops.cron_job_count(e->id));
    std::size_t survivor = 0;
    for (std::size_t i = 1; i < members.size(); ++i) {
      const bool more_jobs = jobs[i] > jobs[survivor];
      const bool same_jobs_later = jobs[i] == jobs[survivor] && members[i]->created_at >= members[survivor]->created_at;
      if (more_jobs || same_jobs_later) survivor = i;
    }
    const AgentEntry& keep = *members[survivor];
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i == survivor) continue;
      const AgentEntry& e = *members[i];
      if (const std::size_t moved = ops.reassign_cron_jobs(e.id, keep.id); moved > 0)
        kernel_log()->info(
            "Reassigned cron jobs while consolidating probe agent family from={} from_id={} to={} to_id={} migrated={}",
            e.name, e.id, keep.name, keep.id, moved);
      if (remove_probe_agent(e, home, ops, "Removed duplicate internal probe agent (family consolidated)",
                             "Probe family consolidation kill failed"))
        ++removed;
    }
  }
  return removed;
}

std::size_t gc_unreferenced_internal_probe_agents(const std::vector<AgentEntry>& snapshot, const fs::path& home,
                                                  const ProbeCleanupOps& ops) {
  std::size_t removed = 0;
  for (const AgentEntry& e : snapshot) {
    if (!is_internal_automation_probe_agent_name(e.name) || ops.cron_job_count(e.id) > 0) continue;
    if (remove_probe_agent(e, home, ops, "Garbage-collected unreferenced internal automation/probe agent",
                           "GC internal probe agent failed"))
      ++removed;
  }
  return removed;
}

void remove_agent_workspace_best_effort(const fs::path& home, std::string_view agent_name) {
  if (agent_name.empty() || agent_name.find('/') != std::string_view::npos ||
      agent_name.find('\\') != std::string_view::npos || agent_name.find("..") != std::string_view::npos)
    return;
  const fs::path dir = home / "agents" / std::string(agent_name);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path removed_dir = home / "agents" / ".removed";
  const fs::path target = removed_dir / fmt::format("{}-{}", agent_name, secs);
  fs::create_directories(removed_dir, ec);
  if (!ec) fs::rename(dir, target, ec);
  if (ec) kernel_log()->debug("GC: could not remove agent workspace dir path={} error={}", dir.string(), ec.message());
}

}  // namespace kestovan::kernel::internal_automation_probe
