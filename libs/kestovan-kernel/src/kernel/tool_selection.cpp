// The tools one agent's model is offered: the built-in table, the mission tools, the skills'
// tools and the connected MCP servers' tools, filtered by the agent's capability list or
// profile, its allow and block lists, its shell policy and its mission flag.
//
// The manifest's lists are taken as written: a restricted capability list, a non-empty
// allowlist and a non-empty MCP server list are not widened with default names here, so an
// agent is never offered a tool its manifest does not name (spawning writes the defaults
// into a new agent's manifest, where the user can see and remove them).

#include <algorithm>

#include "kernel_log.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "kestovan/runtime/tools/tool_runner.hpp"
#include "kestovan/types/tool_compat.hpp"
#include "kestovan/types/tool_profile.hpp"
#include "tool_list_cache.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

using types::ToolDefinition;

namespace {

constexpr std::string_view kMissionToolNames[] = {
    "mission_dispatch", "dispatch_mission", "mission_handoff_record", "handoff_record", "mission_assertion_check",
    "assertion_check",  "git_snapshot",     "take_snapshot",          "git_rollback",   "rollback_snapshot",
    "ask_user"};

// The mission tools belong to the missions subsystem, which is not part of this build yet.
std::vector<ToolDefinition> mission_tool_definitions() { return {}; }

bool any_matches(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return types::tool_name_matches_filter(p, name); });
}

}  // namespace

bool DuskwellKernel::mission_substrate_enabled(std::string_view agent) const {
  std::optional<types::AgentEntry> entry;
  if (auto id = types::AgentId::from_str(agent)) entry = registry_.get(*id);
  if (!entry) entry = registry_.find_by_name(agent);
  return entry && entry->manifest.mission.enabled;
}

void DuskwellKernel::pick_tools(const types::AgentId& agent, const SkillRegistry* skills,
                                std::vector<const ToolDefinition*>& builtin_picks,
                                std::vector<ToolDefinition>& extras) const {
  const bool browser = config_.browser.enabled;
  const std::vector<ToolDefinition>& builtins = runtime::tools::builtin_tool_table();

  const std::optional<types::AgentEntry> entry = registry_.get(agent);
  static const types::AgentManifest kEmpty;
  const types::AgentManifest& m = entry ? entry->manifest : kEmpty;
  const std::vector<std::string>& caps = m.capabilities.tools;
  const bool unrestricted = caps.empty() || std::find(caps.begin(), caps.end(), "*") != caps.end();
  auto passes_caps = [&](std::string_view name) { return unrestricted || any_matches(caps, name); };

  std::vector<std::string> profile_names;
  const bool by_profile =
      unrestricted && m.profile && *m.profile != types::ToolProfile::Full && *m.profile != types::ToolProfile::Custom;
  if (by_profile) profile_names = types::profile_tools(*m.profile);
  builtin_picks.clear();
  extras.clear();
  for (const ToolDefinition& d : builtins) {
    if (!browser && d.name.starts_with("browser_")) continue;
    const bool keep = !unrestricted ? any_matches(caps, d.name) : !by_profile || any_matches(profile_names, d.name);
    if (keep) builtin_picks.push_back(&d);
  }
  for (auto& d : mission_tool_definitions()) extras.push_back(std::move(d));

  auto add_skill_tools = [&](const SkillRegistry& reg) {
    for (const auto& [name, skill] : reg.skills()) {
      if (!skill.enabled) continue;
      if (!m.skills.empty() && std::find(m.skills.begin(), m.skills.end(), skill.name) == m.skills.end()) continue;
      for (const SkillToolDef& t : skill.tools)
        if (passes_caps(t.name)) extras.push_back({t.name, t.description, t.input_schema});
    }
  };
  if (skills) {
    add_skill_tools(*skills);
  } else {
    std::shared_lock lock(skills_mutex_);
    add_skill_tools(*skill_registry_);
  }

  {
    std::lock_guard lock(mcp_tools_mutex_);
    for (const ToolDefinition& d : mcp_tools_) {
      if (!m.mcp_servers.empty() && !runtime::tools::extract_mcp_server_from_known(d.name, m.mcp_servers)) continue;
      if (passes_caps(d.name)) extras.push_back(d);
    }
  }

  // The same filters over both parts keep the built-in ones first, as they were picked.
  auto erase_both = [&](auto&& drop) {
    std::erase_if(builtin_picks, [&](const ToolDefinition* d) { return drop(*d); });
    std::erase_if(extras, drop);
  };
  if (!m.tool_allowlist.empty())
    erase_both([&](const ToolDefinition& d) { return !any_matches(m.tool_allowlist, d.name); });
  if (!m.tool_blocklist.empty())
    erase_both([&](const ToolDefinition& d) { return any_matches(m.tool_blocklist, d.name); });
  if (entry && m.exec_policy && m.exec_policy->mode == types::ExecSecurityMode::Deny)
    erase_both([](const ToolDefinition& d) { return d.name == "shell_exec"; });
  // The entry read above answers for a known agent; the look-up by name is for the others.
  const bool mission = entry ? entry->manifest.mission.enabled : mission_substrate_enabled(agent.to_string());
  if (!mission)
    erase_both([](const ToolDefinition& d) {
      return std::find(std::begin(kMissionToolNames), std::end(kMissionToolNames), d.name) !=
             std::end(kMissionToolNames);
    });
}

std::vector<ToolDefinition> DuskwellKernel::available_tools_with_registry(const types::AgentId& agent,
                                                                          const SkillRegistry* skills) const {
  std::vector<const ToolDefinition*> builtin_picks;
  std::vector<ToolDefinition> extras;
  pick_tools(agent, skills, builtin_picks, extras);
  std::vector<ToolDefinition> tools;
  tools.reserve(builtin_picks.size() + extras.size());
  for (const ToolDefinition* d : builtin_picks) tools.push_back(*d);
  for (auto& d : extras) tools.push_back(std::move(d));
  return tools;
}

runtime::llm::ToolList DuskwellKernel::turn_tool_list(const types::AgentId& agent, types::AgentMode mode,
                                                      const SkillRegistry* skills) const {
  std::vector<const ToolDefinition*> builtin_picks;
  std::vector<ToolDefinition> extras;
  pick_tools(agent, skills, builtin_picks, extras);
  return tool_lists_->get(agent, mode, std::move(builtin_picks), std::move(extras));
}

runtime::llm::ToolList ToolListCache::get(const types::AgentId& agent, types::AgentMode mode,
                                          std::vector<const ToolDefinition*> builtins,
                                          std::vector<ToolDefinition> extras) {
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->agent != agent) continue;
      if (it->mode == mode && it->builtins == builtins && it->extras == extras) {
        entries_.splice(entries_.begin(), entries_, it);
        return it->list;
      }
      entries_.erase(it);  // the agent's tools changed: its old list goes
      break;
    }
  }
  std::vector<ToolDefinition> tools;
  tools.reserve(builtins.size() + extras.size());
  for (const ToolDefinition* d : builtins) tools.push_back(*d);
  for (const ToolDefinition& d : extras) tools.push_back(d);
  runtime::llm::ToolList list(types::filter_tools(mode, std::move(tools)));
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.agent == agent; });
  entries_.push_front({agent, mode, std::move(builtins), std::move(extras), list});
  while (entries_.size() > kCapacity) entries_.pop_back();
  return list;
}

std::size_t ToolListCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<std::vector<ToolDefinition>> DuskwellKernel::effective_llm_tool_definitions(
    const types::AgentId& agent) const {
  auto entry = registry_.get(agent);
  if (!entry) return std::nullopt;
  SkillRegistry snapshot = [&] {
    std::shared_lock lock(skills_mutex_);
    return skill_registry_->snapshot();
  }();
  if (entry->manifest.workspace) {
    const std::filesystem::path skills_dir = std::filesystem::path(*entry->manifest.workspace) / "skills";
    std::error_code ec;
    if (std::filesystem::status(skills_dir, ec).type() != std::filesystem::file_type::not_found && !ec)
      if (auto loaded = snapshot.load_workspace_skills(skills_dir); !loaded)
        kernel_log()->warn("effective_llm_tool_definitions: failed to load workspace skills agent_id={} error={}",
                           agent, loaded.error());
  }
  return types::filter_tools(entry->mode, available_tools_with_registry(agent, &snapshot));
}

}  // namespace kestovan::kernel
