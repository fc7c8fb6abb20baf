#pragma once
// The kernel's store of scheduled jobs: every job with its run bookkeeping, in memory, written
// as a whole to cron_jobs.json in the data home when asked to (`persist`).
//
//   cron::CronScheduler store(home, config.max_cron_jobs);
//   store.load();                                  // a missing file is an empty store
//   auto id = store.add_job(job, /*one_shot=*/false);
//   for (auto& due : store.due_jobs()) { ...run...; store.record_success(due.id); }
//   store.persist();
//
// Time comes from the injected clock, so tests set "now". All operations may be called from
// any thread; single-job changes hold that job's shard lock, walks over all jobs lock one
// shard at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/sharded_map.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/error.hpp"
#include "kestovan/types/scheduler.hpp"

namespace kestovan::kernel::cron {

// The one place a schedule becomes its next run instant: an `at` schedule gives its instant
// (also a past one), `every` counts from `after`, a cron expression is evaluated in its zone
// (see base/cron_expr.hpp for its grammar and rules). Never fails.
base::Timestamp compute_next_run_after(const types::CronSchedule& schedule, base::Timestamp after);

// One stored job with its bookkeeping, as it stands in cron_jobs.json.
struct JobMeta {
  types::CronJob job;
  bool one_shot = false;                   // removed after its first success
  std::optional<std::string> last_status;  // "ok", or "error: " and the (cut) error
  std::uint32_t consecutive_errors = 0;

  static constexpr std::string_view record_name = "JobMeta";
  static constexpr auto fields = base::record_fields(
      base::field("job", &JobMeta::job).required(), base::field("one_shot", &JobMeta::one_shot).required(),
      base::field("last_status", &JobMeta::last_status),
      base::field("consecutive_errors", &JobMeta::consecutive_errors).required());
  friend bool operator==(const JobMeta&, const JobMeta&) = default;
};

enum class CronRunClaimError { NotFound, Disabled };

// Names of the jobs the kernel registers from its curated catalog begin with one of these.
inline constexpr std::string_view kCuratedNamePrefixes[] = {"kestovan-", "plix-upstream-"};
bool has_curated_prefix(std::string_view name);

// The text identifying one program run of a `plix_run` job (its schedule and run fields).
std::string plix_run_signature(const types::CronSchedule& schedule, const types::CronActionAlternatives::PlixRun& run);

class CronScheduler {
 public:
  using Clock = std::function<base::Timestamp()>;
  template <class T>
  using Result = std::expected<T, types::DuskwellError>;

  static constexpr std::uint32_t kAutoDisableAfter = 5;
  static constexpr std::size_t kMaxStatusErrorBytes = 256;

  CronScheduler(const std::filesystem::path& home, std::size_t max_total_jobs, Clock clock = &base::Timestamp::now);

  const std::filesystem::path& persist_path() const { return persist_path_; }
  std::size_t max_total_jobs() const { return max_total_jobs_; }
  std::size_t size() const { return jobs_.size(); }

  // Reads cron_jobs.json: the number of records in it (0 without a file). A file that cannot
  // be read or parsed fails and inserts nothing; it is moved aside by the next persist.
  Result<std::size_t> load();
  // Writes every job through "cron_jobs.json.tmp"; one persist at a time. An unreadable file
  // found by load is first renamed to "cron_jobs.json.malformed" (numbered when taken).
  Result<void> persist();

  // Checks the limits and the definition, sets its next run and inserts it, as one step
  // against other additions.
  Result<types::CronJobId> add_job(types::CronJob job, bool one_shot);
  Result<void> update_job(const types::CronJobId& id, types::CronJob job);
  Result<types::CronJob> remove_job(const types::CronJobId& id);
  Result<void> set_enabled(const types::CronJobId& id, bool enabled);
  std::optional<JobMeta> get_meta(const types::CronJobId& id) const;
  std::optional<types::CronJobId> find_first_job_id_by_name(std::string_view name) const;
  std::vector<types::CronJob> list_jobs(const types::AgentId& agent) const;
  std::vector<JobMeta> all_jobs() const;

  // The jobs due now, each advanced to its next run before it is handed out.
  std::vector<types::CronJob> due_jobs();
  std::expected<types::CronJob, CronRunClaimError> try_claim_for_run(const types::CronJobId& id);
  void record_success(const types::CronJobId& id);
  void record_failure(const types::CronJobId& id, std::string_view error);

  // Maintenance over many jobs; each returns how many it removed or moved and persists nothing.
  std::size_t remove_agent_jobs(const types::AgentId& agent);
  std::size_t reassign_agent_jobs(const types::AgentId& from, const types::AgentId& to);
  std::size_t reassign_jobs_from_missing_agents(const std::set<types::AgentId>& valid, const types::AgentId& fallback);
  // One job per agent and name (curated names: one per name across all agents); the first id
  // in byte order stays.
  std::size_t dedupe_jobs_by_name();
  std::size_t dedupe_plix_run_jobs_same_signature();
  std::size_t remove_discontinued_curated_plix_jobs(const std::set<std::string>& catalog_names);

 private:
  // The next run a stored job gets at `now`: none for an `at` instant that has passed, so
  // such a job is not handed out again at every pass.
  static std::optional<base::Timestamp> next_run_at(const types::CronSchedule& schedule, base::Timestamp now);
  std::uint64_t count_agent_jobs(const types::AgentId& agent, const types::CronJobId* except) const;
  std::size_t remove_all(const std::vector<types::CronJobId>& ids);

  std::filesystem::path persist_path_;
  std::size_t max_total_jobs_;
  Clock clock_;
  base::ShardedMap<types::CronJobId, JobMeta> jobs_;
  std::mutex add_mu_;      // additions and updates: the limit checks and the insertion
  std::mutex persist_mu_;  // one writer of the file and its temporary at a time
  std::mutex malformed_mu_;
  bool malformed_on_disk_ = false;
};

}  // namespace kestovan::kernel::cron

KESTOVAN_EXTERN_RECORD(kestovan::kernel::cron::JobMeta);
