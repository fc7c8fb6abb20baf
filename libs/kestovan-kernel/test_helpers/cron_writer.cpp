// Persists a cron job store in the data home named by argv[1], alternating two stores of 40
// jobs each (names beginning "a" or "b"), until it is killed. Prints one line per persist.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestovan/kernel/cron/store.hpp"

namespace {

void fill(kestovan::kernel::cron::CronScheduler& store, char letter) {
  const auto agent = kestovan::types::AgentId::generate();
  for (int i = 0; i < 40; ++i) {
    kestovan::types::CronJob j;
    j.id = kestovan::types::CronJobId::generate();
    j.agent_id = i < 20 ? agent : kestovan::types::AgentId::generate();
    j.name = std::string(1, letter) + " job " + std::to_string(i) + std::string(60, letter);
    j.schedule = kestovan::types::CronScheduleAlternatives::Every{60};
    j.action = kestovan::types::CronActionAlternatives::AgentTurn{std::string(2000, letter), std::nullopt, 60};
    j.delivery = kestovan::types::CronDeliveryAlternatives::None{};
    j.created_at = kestovan::base::Timestamp::now();
    if (!store.add_job(j, false)) std::exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kestovan::kernel::cron::CronScheduler a(argv[1], 1000);
  kestovan::kernel::cron::CronScheduler b(argv[1], 1000);
  fill(a, 'a');
  fill(b, 'b');
  for (unsigned long i = 0;; ++i) {
    if (!(i % 2 == 0 ? a : b).persist()) return 1;
    std::puts("persisted");
    std::fflush(stdout);
  }
}
