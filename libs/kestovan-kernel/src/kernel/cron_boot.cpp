// Boot's cron steps: the job store loaded from the data home, and, once the agents are back,
// the persisted jobs cleaned up, the curated jobs synced and the table written once.

#include "kernel_internal.hpp"
#include "kernel_log.hpp"
#include "kestovan/kernel/cron/live.hpp"
#include "kestovan/kernel/cron_curated.hpp"

namespace kestovan::kernel {

void KernelBoot::setup_cron(DuskwellKernel& k) {
  auto store = std::make_shared<cron::CronScheduler>(k.config_.home_dir, k.config_.max_cron_jobs);
  if (auto loaded = store->load(); !loaded)
    kernel_log()->warn("Failed to load cron jobs: {}", loaded.error().to_string());
  else if (*loaded > 0)
    kernel_log()->info("Loaded {} cron job(s) from disk", *loaded);
  k.services_.cron = std::make_shared<cron::LiveScheduler>(std::move(store));
}

void KernelBoot::reconcile_cron(DuskwellKernel& k) {
  auto log = kernel_log();
  const CronReconciled r = reconcile_persisted_cron_jobs(k);
  const bool reconciled = r.reassigned + r.deduped_names + r.deduped_plix > 0;
  if (reconciled)
    log->info("Reconciled persisted cron jobs reassigned={} deduped_names={} deduped_plix={}", r.reassigned,
              r.deduped_names, r.deduped_plix);
  bool synced = false;
  if (auto curated = register_curated_plix_cron_jobs(k); !curated) {
    log->debug("Curated PLIX cron registration skipped: {}", curated.error());
  } else if (curated->added + curated->updated + curated->pruned > 0) {
    synced = true;
    log->info("Curated PLIX cron jobs synced added={} updated={} pruned={}", curated->added, curated->updated,
              curated->pruned);
  }
  log_unavailable("PLIX toolchain check");
  // Without the aggregation itself a nightly job would only fail until it disables.
  bool learning = false;
  if (!k.services_.learning->available()) {
    log_unavailable("offline learning cron job");
  } else if (auto registered = register_offline_learning_cron_job(k); !registered) {
    log->warn("Offline learning cron registration failed: {}", registered.error());
  } else {
    learning = *registered;
  }
  if (reconciled || synced || learning) (void)k.services_.cron->persist();
}

}  // namespace kestovan::kernel
