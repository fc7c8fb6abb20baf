#pragma once
// The kernel's cron service over the job store: the JSON job descriptions of the kernel
// handle and the API become store records here, and the runner and the ticker reach the
// store itself through `store()`.

#include <memory>

#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/kernel_services.hpp"

namespace kestovan::kernel::cron {

// A job description as the kernel handle takes it ("name", "schedule", "action", optional
// "delivery", "one_shot" and "enabled"), built into a new job of `agent` created `now`.
struct JobDescription {
  types::CronJob job;
  bool one_shot = false;
};
std::expected<JobDescription, std::string> read_job_description(const types::AgentId& agent,
                                                                const nlohmann::json& description, base::Timestamp now);

class LiveScheduler final : public kernel::CronScheduler {
 public:
  explicit LiveScheduler(std::shared_ptr<cron::CronScheduler> store) : store_(std::move(store)) {}

  bool available() const override { return true; }
  std::shared_ptr<cron::CronScheduler> store() const override { return store_; }
  std::expected<std::string, std::string> add_job(const types::AgentId& agent, const nlohmann::json& job) override;
  std::vector<nlohmann::json> list_jobs(const types::AgentId& agent) override;
  std::expected<void, std::string> remove_job(const types::AgentId& agent, const base::Uuid& job_id) override;
  std::size_t remove_agent_jobs(const types::AgentId& agent) override;
  std::size_t reassign_agent_jobs(const types::AgentId& from, const types::AgentId& to) override;
  std::vector<nlohmann::json> take_agent_jobs(const types::AgentId& agent) override;
  std::size_t restore_jobs(const types::AgentId& agent, std::vector<nlohmann::json> jobs) override;
  std::expected<void, std::string> persist() override;
  std::vector<types::CronJob> list_all_jobs() const override;
  std::expected<types::CronJobId, std::string> add_built_job(types::CronJob job, bool one_shot) override;
  std::expected<types::CronJob, std::string> remove_job_by_id(const types::CronJobId& id) override;

 private:
  std::shared_ptr<cron::CronScheduler> store_;
};

}  // namespace kestovan::kernel::cron
