#include "kestovan/kernel/cron/live.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/log.hpp"

namespace kestovan::kernel::cron {

namespace {

nlohmann::json job_value(const types::CronJob& job) {
  try {
    return job.to_json_value();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::expected<JobDescription, std::string> read_job_description(const types::AgentId& agent, const nlohmann::json& d,
                                                                base::Timestamp now) {
  if (!d.is_object() || !d.contains("name") || !d["name"].is_string())
    return std::unexpected(std::string("Missing 'name' field"));
  JobDescription out;
  types::CronJob& job = out.job;
  job.name = d["name"].get<std::string>();
  auto schedule = types::read_cron_schedule(d.contains("schedule") ? d["schedule"] : nlohmann::json());
  if (!schedule) return std::unexpected(fmt::format("Invalid schedule: {}", schedule.error().to_string()));
  job.schedule = std::move(*schedule);
  auto action = types::read_cron_action(d.contains("action") ? d["action"] : nlohmann::json());
  if (!action) return std::unexpected(fmt::format("Invalid action: {}", action.error().to_string()));
  job.action = std::move(*action);
  job.delivery = types::CronDelivery(types::CronDeliveryAlternatives::None{});
  if (auto it = d.find("delivery"); it != d.end() && it->is_object()) {
    auto delivery = types::read_cron_delivery(*it);
    if (!delivery) return std::unexpected(fmt::format("Invalid delivery: {}", delivery.error().to_string()));
    job.delivery = std::move(*delivery);
  }
  if (auto it = d.find("one_shot"); it != d.end() && it->is_boolean()) out.one_shot = it->get<bool>();
  if (auto it = d.find("enabled"); it != d.end() && it->is_boolean()) job.enabled = it->get<bool>();
  job.id = types::CronJobId::generate();
  job.agent_id = agent;
  job.created_at = now;
  return out;
}

std::expected<std::string, std::string> LiveScheduler::add_job(const types::AgentId& agent, const nlohmann::json& job) {
  auto described = read_job_description(agent, job, base::Timestamp::now());
  if (!described) return std::unexpected(std::move(described.error()));
  auto id = store_->add_job(std::move(described->job), described->one_shot);
  if (!id) return std::unexpected(id.error().to_string());
  return id->to_string();
}

std::vector<nlohmann::json> LiveScheduler::list_jobs(const types::AgentId& agent) {
  std::vector<nlohmann::json> out;
  for (const auto& job : store_->list_jobs(agent)) out.push_back(job_value(job));
  return out;
}

std::expected<void, std::string> LiveScheduler::remove_job(const types::AgentId& agent, const base::Uuid& job_id) {
  const types::CronJobId id(job_id);
  auto meta = store_->get_meta(id);
  if (!meta || meta->job.agent_id != agent)
    return std::unexpected(
        types::DuskwellError::Internal(fmt::format("Cron job {} not found", id.to_string())).to_string());
  if (auto removed = store_->remove_job(id); !removed) return std::unexpected(removed.error().to_string());
  return {};
}

std::size_t LiveScheduler::remove_agent_jobs(const types::AgentId& agent) { return store_->remove_agent_jobs(agent); }

std::size_t LiveScheduler::reassign_agent_jobs(const types::AgentId& from, const types::AgentId& to) {
  return store_->reassign_agent_jobs(from, to);
}

std::vector<nlohmann::json> LiveScheduler::take_agent_jobs(const types::AgentId& agent) {
  std::vector<nlohmann::json> out;
  for (const auto& meta : store_->all_jobs()) {
    if (meta.job.agent_id != agent) continue;
    if (store_->remove_job(meta.job.id)) out.push_back(base::to_json_value(meta));
  }
  return out;
}

std::size_t LiveScheduler::restore_jobs(const types::AgentId& agent, std::vector<nlohmann::json> jobs) {
  std::size_t stored = 0;
  for (const auto& value : jobs) {
    auto meta = base::from_json_value<JobMeta>(value);
    if (!meta) continue;
    meta->job.agent_id = agent;
    if (auto added = store_->add_job(std::move(meta->job), meta->one_shot); added)
      ++stored;
    else
      base::logger("kernel")->warn("Cron job not restored for agent {}: {}", agent, added.error().to_string());
  }
  return stored;
}

std::expected<void, std::string> LiveScheduler::persist() {
  if (auto written = store_->persist(); !written) return std::unexpected(written.error().to_string());
  return {};
}

std::vector<types::CronJob> LiveScheduler::list_all_jobs() const {
  std::vector<types::CronJob> out;
  for (auto& meta : store_->all_jobs()) out.push_back(std::move(meta.job));
  return out;
}

std::expected<types::CronJobId, std::string> LiveScheduler::add_built_job(types::CronJob job, bool one_shot) {
  auto id = store_->add_job(std::move(job), one_shot);
  if (!id) return std::unexpected(id.error().to_string());
  return *id;
}

std::expected<types::CronJob, std::string> LiveScheduler::remove_job_by_id(const types::CronJobId& id) {
  auto removed = store_->remove_job(id);
  if (!removed) return std::unexpected(removed.error().to_string());
  return std::move(*removed);
}

}  // namespace kestovan::kernel::cron
