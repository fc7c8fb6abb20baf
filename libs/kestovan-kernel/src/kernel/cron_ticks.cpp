// The cron ticker: every period it takes the due jobs from the store and runs them one after
// another in its own task, saving the store after each job that ran, now and then, and once
// more when it ends.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel_internal.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/cron_runner.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kPersistEveryPasses = 20;

}  // namespace

asio::awaitable<void> cron_tick_pass(DuskwellKernel& k) {
  auto log = kernel_log();
  k.set_last_cron_tick_ms(base::Timestamp::now().unix_millis());
  std::shared_ptr<cron::CronScheduler> store = k.services().cron->store();
  if (!store) co_return;
  std::vector<types::CronJob> due = store->due_jobs();
  for (types::CronJob& job : due) {
    const std::string name = job.name;
    log->debug("Cron: firing scheduled job job={}", name);
    auto outcome = co_await cron_run_job(k, std::move(job));
    // What ran is on disk before it is reported: a crash must not run it again at restart.
    if (auto written = store->persist(); !written) log->warn("Cron persist failed: {}", written.error().to_string());
    if (outcome)
      log->info("Cron job completed successfully job={}", name);
    else
      log->warn("Cron job failed job={} error={}", name, outcome.error());
  }
}

asio::awaitable<void> run_cron_ticker(DuskwellKernel& k) {
  const auto period = KernelBackground::timings(k).cron_tick_period;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto stop = k.supervisor().subscribe();
  const auto start = std::chrono::steady_clock::now();
  auto next = start + period;
  std::uint32_t passes = 0;
  for (;;) {
    timer.expires_at(next);
    if (!co_await KernelBackground::tick_or_shutdown(k, timer, stop)) {
      if (auto store = k.services().cron->store()) (void)store->persist();
      co_return;
    }
    co_await cron_tick_pass(k);
    if (++passes >= kPersistEveryPasses) {
      passes = 0;
      if (auto store = k.services().cron->store())
        if (auto written = store->persist(); !written)
          kernel_log()->warn("Cron persist failed: {}", written.error().to_string());
    }
    // A pass longer than the period is followed by one pass at once, then the grid resumes.
    const auto now = std::chrono::steady_clock::now();
    const auto grid = start + period * ((now - start) / period + 1);
    next = now >= next + period ? now : grid;
  }
}

namespace {

asio::awaitable<void> run_on_demand(DuskwellKernel& k, types::CronJob job) {
  const std::string name = job.name;
  auto outcome = co_await cron_run_job(k, std::move(job));
  if (outcome)
    kernel_log()->info("On-demand cron job completed job={}", name);
  else
    kernel_log()->warn("On-demand cron job failed job={} error={}", name, outcome.error());
}

}  // namespace

bool start_on_demand_cron_run(const std::shared_ptr<DuskwellKernel>& kernel, types::CronJob job) {
  const auto executor = kernel->executor();
  if (!executor) return false;
  KernelBackground::spawn(kernel, *executor, "on-demand cron run", [job = std::move(job)](DuskwellKernel& k) mutable {
    return run_on_demand(k, std::move(job));
  });
  return true;
}

}  // namespace kestovan::kernel
