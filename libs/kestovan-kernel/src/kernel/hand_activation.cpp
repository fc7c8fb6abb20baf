// Hand activation: a registered hand definition becomes a running agent under an id fixed
// by the hand id, bound to a new instance. A previous agent of the hand (that same id) is
// replaced, its triggers and cron jobs moved to the new agent.

#include <fmt/format.h>

#include <algorithm>

#include "kernel_log.hpp"
#include "kestovan/kernel/kernel.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::uint64_t kHandCheckIntervalSecs = 3600;
constexpr std::uint32_t kHandMaxRestarts = 10;
constexpr std::uint64_t kHandDefaultHeartbeatSecs = 30;
constexpr std::uint64_t kHandShellTimeoutSecs = 300;
constexpr std::uint64_t kHandShellNoOutputSecs = 120;

// The variables the hand's tools may read: the settings' own, then the required ones.
std::vector<std::string> hand_allowed_env(const HandDefinition& def, const ResolvedSettings& resolved) {
  std::vector<std::string> env = resolved.env_vars;
  for (const HandRequirement& r : def.requires_) {
    if (r.requirement_type == RequirementType::Binary || r.check_value.empty()) continue;
    if (std::find(env.begin(), env.end(), r.check_value) == env.end()) env.push_back(r.check_value);
  }
  return env;
}

types::AgentManifest hand_manifest(const DuskwellKernel& k, const HandDefinition& def, const HandInstance& inst) {
  types::AgentManifest m;
  m.name = def.agent.name;
  m.description = def.agent.description;
  m.module = def.agent.module;
  m.model = k.resolve_hand_instance_model_config(def, inst.config);
  m.capabilities = types::ManifestCapabilities{};
  m.capabilities.tools = def.tools;
  if (!def.tools.empty()) m.profile = types::ToolProfile::Custom;
  m.skills = def.skills;
  m.mcp_servers = def.mcp_servers;
  m.tags = {fmt::format("hand:{}", def.id), fmt::format("hand_instance:{}", inst.instance_id.to_string())};
  if (def.agent.max_iterations) {
    types::AutonomousConfig autonomous;
    autonomous.max_iterations = *def.agent.max_iterations;
    autonomous.max_restarts = kHandMaxRestarts;
    autonomous.heartbeat_interval_secs = def.agent.heartbeat_interval_secs.value_or(kHandDefaultHeartbeatSecs);
    m.autonomous = autonomous;
    m.schedule = types::ScheduleMode::continuous(kHandCheckIntervalSecs);
  } else {
    m.schedule = types::ScheduleMode::reactive();
  }
  if (std::find(def.tools.begin(), def.tools.end(), "shell_exec") != def.tools.end()) {
    types::ExecPolicy policy;
    policy.mode = types::ExecSecurityMode::Full;
    policy.timeout_secs = kHandShellTimeoutSecs;
    policy.no_output_timeout_secs = kHandShellNoOutputSecs;
    m.exec_policy = std::move(policy);
  }
  m.tool_blocklist.clear();
  const ResolvedSettings resolved = resolve_settings(def.settings, inst.config);
  m.model.system_prompt = DuskwellKernel::hand_effective_system_prompt_from_resolved(def, resolved);
  if (auto env = hand_allowed_env(def, resolved); !env.empty()) m.metadata["hand_allowed_env"] = std::move(env);
  return m;
}

}  // namespace

types::AgentId DuskwellKernel::hand_agent_id(std::string_view hand_id) {
  return types::AgentId(base::Uuid::v5(base::Uuid::namespace_dns(), hand_id));
}

KernelResult<HandInstance> DuskwellKernel::activate_hand(std::string_view hand_id,
                                                         std::map<std::string, nlohmann::json> config) {
  auto log = kernel_log();
  HandRegistry& hands = *services_.hands;
  auto def = hands.get_definition(hand_id);
  if (!def) return std::unexpected(types::DuskwellError::AgentNotFound(HandError::not_found(hand_id).text));

  // Only the hand's own agent (the fixed id) is replaced. An agent of another id that holds
  // the hand's agent name belongs to someone else: refusing keeps it, its sessions and
  // memory alive, where killing it would lose them for good.
  const types::AgentId agent_id = hand_agent_id(hand_id);
  if (auto namesake = registry_.find_by_name(def->agent.name); namesake && namesake->id != agent_id)
    return std::unexpected(types::DuskwellError::Internal(
        fmt::format("Activation failed: an agent named '{}' already exists and does not belong to hand '{}'",
                    def->agent.name, hand_id)));

  store_hand_secrets(*def, config);
  auto created = hands.activate(hand_id, std::move(config));
  if (!created) return std::unexpected(types::DuskwellError::Internal(created.error().text));
  const HandInstance instance = std::move(*created);

  types::AgentManifest manifest = hand_manifest(*this, *def, instance);

  std::optional<types::AgentEntry> existing = registry_.get(agent_id);
  std::vector<nlohmann::json> triggers;
  std::vector<nlohmann::json> jobs;
  if (existing) {
    // Taken before the kill, which would otherwise drop them with the agent.
    triggers = services_.triggers->take_agent_triggers(agent_id);
    jobs = services_.cron->take_agent_jobs(agent_id);
    log->info("Removing existing hand agent for reactivation agent={} id={}", existing->name, agent_id);
    (void)kill_agent(agent_id);
  }

  auto spawned = spawn_agent_with_parent(std::move(manifest), std::nullopt, agent_id);
  if (!spawned) {
    // Put what was taken back under the id it had, so that a failed spawn loses no job or
    // trigger; they run again once the hand is activated successfully.
    if (!triggers.empty()) services_.triggers->restore_triggers(agent_id, std::move(triggers));
    if (!jobs.empty()) services_.cron->restore_jobs(agent_id, std::move(jobs));
    return std::unexpected(spawned.error());
  }

  if (!triggers.empty()) {
    const std::size_t restored = services_.triggers->restore_triggers(*spawned, std::move(triggers));
    if (restored > 0)
      log->info("Reassigned triggers after hand reactivation old_agent={} new_agent={} restored={}", agent_id, *spawned,
                restored);
  }
  if (!jobs.empty() && services_.cron->restore_jobs(*spawned, std::move(jobs)) > 0) {
    if (auto written = services_.cron->persist(); !written)
      log->warn("Failed to persist cron jobs after agent migration: {}", written.error());
  }

  if (auto bound = hands.set_agent(instance.instance_id, *spawned); !bound)
    return std::unexpected(types::DuskwellError::Internal(bound.error().text));
  log->info("Hand activated with agent hand={} instance={} agent={}", hand_id, instance.instance_id.to_string(),
            *spawned);
  persist_hand_state();
  if (auto fresh = hands.get_instance(instance.instance_id)) return std::move(*fresh);
  return instance;
}

}  // namespace kestovan::kernel
