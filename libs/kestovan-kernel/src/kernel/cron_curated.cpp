#include "kestovan/kernel/cron_curated.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "kestovan/types/learning_frame.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;
using Actions = types::CronActionAlternatives;
using CronSchedules = types::CronScheduleAlternatives;

namespace {

constexpr std::string_view kCatalog = R"json([
{"name":"kestovan-agent-health-monitor","relative_path":"kestovan-programs/agent_health_monitor/agent_health_monitor.plix","cron_expr":"*/15 * * * *","timeout_secs":30,"enabled":true,"json_output":true,
 "description":"Every 15 minutes: polls /api/health and /api/agents. On success: not appended to Chat; failures still surface (see docs/scheduled-plix.md)."},
{"name":"kestovan-daily-budget-digest","relative_path":"kestovan-programs/daily_budget_digest/daily_budget_digest.plix","cron_expr":"0 8 * * *","timeout_secs":45,"enabled":true,"json_output":true,
 "description":"Daily 08:00: fetches /api/budget summary. On success: not appended to Chat; failures still surface (see docs/scheduled-plix.md)."},
{"name":"kestovan-budget-threshold-alert","relative_path":"kestovan-programs/budget_threshold_alert/budget_threshold_alert.plix","cron_expr":"0 * * * *","timeout_secs":30,"enabled":true,"json_output":true,
 "description":"Hourly: compares spend to 80% of budget limit. On success: not appended to Chat; failures still surface (see docs/scheduled-plix.md)."},
{"name":"kestovan-new-version-checker","relative_path":"kestovan-programs/new_version_checker/new_version_checker.plix","cron_expr":"0 10 * * 6","timeout_secs":60,"enabled":true,"json_output":true,
 "description":"Weekly: GitHub + PyPI version check vs local /api/version; JSON appended to the target agent session."},
{"name":"kestovan-channel-session-digest","relative_path":"kestovan-programs/channel_session_digest/channel_session_digest.plix","cron_expr":"0 */6 * * *","timeout_secs":45,"enabled":true,"json_output":true,
 "description":"Every 6 hours: digest of daemon status, agent count, channel catalog, and workflows; JSON appended to the target agent session."},
{"name":"kestovan-system-health-monitor","relative_path":"kestovan-programs/system_health_monitor/system_health_monitor.plix","cron_expr":"15 */2 * * *","timeout_secs":90,"enabled":false,"json_output":true,
 "description":"Every 2 hours at :15 (opt-in): local health, agents, version + GitHub/PyPI upstream. On success: not appended to Chat; failures still surface (see docs/scheduled-plix.md)."},
{"name":"kestovan-weekly-usage-report","relative_path":"kestovan-programs/weekly_usage_report/weekly_usage_report.plix","cron_expr":"0 18 * * 0","timeout_secs":120,"enabled":false,"json_output":true,
 "description":"Sunday evening: LLM summary of the week's usage (requires LLM adapter); output appended to the target agent session."},
{"name":"kestovan-plix-health-weekly","relative_path":"kestovan-programs/kestovan_health_ping/kestovan_health_ping.plix","cron_expr":"0 9 * * 7","timeout_secs":90,"enabled":true,"json_output":true,
 "description":"Minimal PLIX runtime smoke test (core.ADD 1 0). On success: not appended to Chat; failures still surface (see docs/scheduled-plix.md)."},
{"name":"kestovan-learning-frame-echo-quarterly","relative_path":"kestovan-programs/learning-frame-echo/learning_frame_echo.plix","cron_expr":"0 12 1 */3 *","timeout_secs":120,"enabled":true,"json_output":true,
 "frame":{"frame_version":"1","op":"skill_mint","run_id":"curated-cron-learning-frame-echo","intent":"Quarterly learning-frame echo smoke","outcome":"ok","episode":"Scheduled validation run for learning frame handling.","tier":"unattended"}},
{"name":"kestovan-skill-mint-stub-monthly","relative_path":"kestovan-programs/skill-mint-stub/skill_mint_stub.plix","cron_expr":"0 10 2 * *","timeout_secs":120,"enabled":false,"json_output":true,
 "frame":{"frame_version":"1","op":"skill_mint","run_id":"curated-cron-skill-mint-stub","intent":"Monthly skill_mint stub template run","outcome":"ok","episode":"Stub graph run; host still owns full SKILL Meta for interactive flows.","tier":"unattended"}},
{"name":"kestovan-lead-gen-pipeline","relative_path":"kestovan-programs/lead_gen_pipeline/lead_gen_pipeline.plix","cron_expr":"0 7 * * 1","timeout_secs":120,"enabled":false,"json_output":true,
 "description":"Monday 07:00 (opt-in): deterministic lead fetch + heuristic score; optional LLM note when extra.use_llm is yes. Output JSON is appended to the target agent session.",
 "frame":{"frame_version":"1","op":"capture","run_id":"curated-kestovan-lead-gen","intent":"Embedded lead-gen showcase (deterministic + optional LLM)","outcome":"ok","episode":"Curated cron: GitHub public user profile + optional llm.COMPLETION when extra.use_llm is yes.","tier":"unattended","extra":{"seed_company":"Acme Robotics","use_llm":"no"}}},
{"name":"kestovan-research-pipeline","relative_path":"kestovan-programs/research_pipeline/research_pipeline.plix","cron_expr":"30 6 * * 2","timeout_secs":120,"enabled":false,"json_output":true,
 "description":"Tuesday 06:30 (opt-in): GitHub repo search for extra.research_query + optional LLM brief. Output JSON is appended to the target agent session.",
 "frame":{"frame_version":"1","op":"capture","run_id":"curated-kestovan-research","intent":"Embedded research showcase (GitHub search + optional LLM)","outcome":"ok","episode":"Curated cron: searches the GitHub API; extra.research_query must be a URL-safe token without spaces.","tier":"unattended","extra":{"research_query":"kestovan","use_llm":"no"}}},
{"name":"plix-upstream-hello-weekly","relative_path":"examples/compact/hello_compact.plix","cron_expr":"0 9 * * 7","timeout_secs":120,"enabled":false,"json_output":false}
])json";

bool same_plix_definition(const types::CronJob& a, const types::CronJob& b) {
  if (a.agent_id != b.agent_id) return false;
  const auto* sa = std::get_if<CronSchedules::Cron>(&a.schedule.value);
  const auto* sb = std::get_if<CronSchedules::Cron>(&b.schedule.value);
  if (!sa || !sb || *sa != *sb) return false;
  const auto* pa = std::get_if<Actions::PlixRun>(&a.action.value);
  const auto* pb = std::get_if<Actions::PlixRun>(&b.action.value);
  return pa && pb && *pa == *pb;
}

// The entry's frame normalised, or why it is refused.
std::expected<std::optional<nlohmann::json>, std::string> curated_frame(const std::string& name,
                                                                        const nlohmann::json& entry) {
  auto it = entry.find("frame");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  auto frame = base::from_json_value<types::LearningFrameV1>(*it);
  if (!frame) return std::unexpected(fmt::format("curated job {} frame JSON: {}", name, frame.error().to_string()));
  if (auto valid = frame->validate(types::kMaxLearningEpisodeBytes, types::kMaxLearningFrameBytes); !valid)
    return std::unexpected(fmt::format("curated job {} frame invalid: {}", name, valid.error().to_string()));
  try {
    return std::optional<nlohmann::json>(base::to_json_value(*frame));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("curated job {} frame re-serialize: {}", name, e.what()));
  }
}

}  // namespace

std::string_view curated_cron_catalog_json() { return kCatalog; }

bool cron_switch_off(std::string_view variable) {
  auto value = types::process_env(std::string(variable));
  return value && (*value == "1" || base::ascii_iequals(*value, "true"));
}

std::optional<types::AgentId> default_curated_cron_agent_id(const DuskwellKernel& kernel) {
  if (auto entry = kernel.registry().find_by_name("assistant")) return entry->id;
  auto agents = kernel.registry().list();
  if (agents.empty()) return std::nullopt;
  return agents.front().id;
}

CronReconciled reconcile_persisted_cron_jobs(DuskwellKernel& kernel) {
  CronReconciled out;
  auto store = kernel.services().cron->store();
  const auto agents = kernel.registry().list();
  if (!store || agents.empty()) return out;
  std::set<types::AgentId> ids;
  for (const auto& a : agents) ids.insert(a.id);
  const auto target = default_curated_cron_agent_id(kernel);
  out.reassigned = store->reassign_jobs_from_missing_agents(ids, *target);
  out.deduped_names = store->dedupe_jobs_by_name();
  out.deduped_plix = store->dedupe_plix_run_jobs_same_signature();
  return out;
}

std::expected<CuratedSynced, std::string> register_curated_plix_cron_jobs(DuskwellKernel& kernel) {
  auto log = kernel_log();
  CuratedSynced out;
  if (cron_switch_off("KESTOVAN_DISABLE_CURATED_PLIX_CRON")) {
    log->debug("Curated PLIX cron registration disabled (KESTOVAN_DISABLE_CURATED_PLIX_CRON)");
    return out;
  }
  auto store = kernel.services().cron->store();
  if (!store) return std::unexpected(std::string(kCronUnavailable));
  nlohmann::json catalog;
  try {
    catalog = nlohmann::json::parse(kCatalog);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("curated JSON: {}", e.what()));
  }
  std::set<std::string> names;
  for (const auto& entry : catalog) names.insert(entry.value("name", ""));
  const auto agent = default_curated_cron_agent_id(kernel);
  if (!agent) return std::unexpected(std::string("no agents; cannot attach curated PLIX cron jobs"));
  const fs::path library = kernel.config().home_dir / "plix-library";
  for (const auto& entry : catalog) {
    const std::string name = entry.value("name", "");
    std::string path = entry.value("relative_path", "");
    path.erase(0, path.find_first_not_of('/'));
    if (std::error_code ec; !fs::is_regular_file(library / path, ec)) {
      log->debug("Skipping curated PLIX cron: file not present yet path={}", (library / path).string());
      continue;
    }
    auto frame = curated_frame(name, entry);
    if (!frame) return std::unexpected(std::move(frame.error()));
    types::CronJob job;
    job.id = types::CronJobId::generate();
    job.agent_id = *agent;
    job.name = name;
    job.enabled = entry.value("enabled", true);
    job.schedule = types::CronSchedule(CronSchedules::Cron{entry.value("cron_expr", ""), std::nullopt});
    Actions::PlixRun run;
    run.program_path = path;
    run.timeout_secs = entry.value("timeout_secs", std::uint64_t{0});
    run.json_output = entry.value("json_output", false);
    run.frame = std::move(*frame);
    job.action = types::CronAction(std::move(run));
    job.delivery = types::CronDelivery(types::CronDeliveryAlternatives::None{});
    job.created_at = base::Timestamp::now();
    const auto existing = store->find_first_job_id_by_name(name);
    if (!existing) {
      if (auto added = store->add_job(std::move(job), false); added) {
        ++out.added;
        log->info("Registered curated PLIX cron job name={}", name);
      } else {
        log->warn("Failed to add curated PLIX cron job name={} error={}", name, added.error().to_string());
      }
      continue;
    }
    auto stored = store->get_meta(*existing);
    if (!stored || same_plix_definition(stored->job, job)) continue;
    if (auto updated = store->update_job(*existing, std::move(job)); updated) {
      ++out.updated;
      log->info("Updated curated PLIX cron job (catalog or target agent changed) name={}", name);
    } else {
      log->warn("Failed to update curated PLIX cron job name={} error={}", name, updated.error().to_string());
    }
  }
  out.pruned = store->remove_discontinued_curated_plix_jobs(names);
  return out;
}

// Read once per process: switched off by "0", "no", "off" or "false".
bool offline_learning_env_enabled() {
  static const bool enabled = [] {
    auto value = types::process_env("PLIX_OFFLINE_LEARNING_AGGREGATE_ENABLED");
    if (!value) return true;
    const std::string_view v = base::ascii_trim(*value);
    for (std::string_view off : {"0", "no", "off", "false"})
      if (base::ascii_iequals(v, off)) return false;
    return true;
  }();
  return enabled;
}

std::expected<bool, std::string> register_offline_learning_cron_job(DuskwellKernel& kernel) {
  auto log = kernel_log();
  if (cron_switch_off("KESTOVAN_DISABLE_OFFLINE_LEARNING_CRON")) {
    log->debug("Offline learning cron registration disabled (KESTOVAN_DISABLE_OFFLINE_LEARNING_CRON)");
    return false;
  }
  if (!offline_learning_env_enabled()) return false;
  const auto agent = default_curated_cron_agent_id(kernel);
  if (!agent) return false;
  auto store = kernel.services().cron->store();
  if (!store) return std::unexpected(std::string(kCronUnavailable));

  types::CronJob job;
  job.id = types::CronJobId::generate();
  job.agent_id = *agent;
  job.name = std::string(kOfflineLearningJobName);
  job.enabled = true;
  job.schedule = types::CronSchedule(types::CronScheduleAlternatives::Cron{"0 4 * * *", std::nullopt});
  job.action = types::CronAction(types::CronActionAlternatives::LearningAggregate{true});
  job.delivery = types::CronDelivery(types::CronDeliveryAlternatives::None{});
  job.created_at = base::Timestamp::now();

  if (auto existing = store->find_first_job_id_by_name(job.name)) {
    auto meta = store->get_meta(*existing);
    if (meta && meta->job.agent_id == job.agent_id && meta->job.schedule == job.schedule &&
        meta->job.action == job.action)
      return false;
    job.id = *existing;
    if (auto updated = store->update_job(*existing, job); !updated) return std::unexpected(updated.error().to_string());
    log->info("Updated offline learning cron job name={}", job.name);
    return true;
  }
  if (auto added = store->add_job(job, false); !added) return std::unexpected(added.error().to_string());
  log->info("Registered offline learning cron job name={}", job.name);
  return true;
}

}  // namespace kestovan::kernel
