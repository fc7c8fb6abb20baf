// Kernel shutdown: the shutdown signal to every background task, a bounded wait for them,
// then every agent saved as suspended for the next boot to restore.

#include "kernel_internal.hpp"
#include "kestovan/memory/substrate.hpp"

namespace kestovan::kernel {

void DuskwellKernel::shutdown() {
  auto log = kernel_log();
  log->info("Shutting down Duskwell kernel...");
  supervisor_.shutdown();
  if (!tasks_.wait_idle(timings_.shutdown_wait))
    log->warn("Shutdown: {} background task(s) still running after {} ms", tasks_.running(),
              timings_.shutdown_wait.count());

  for (const types::AgentEntry& listed : registry_.list()) {
    (void)registry_.set_state(listed.id, types::AgentState::Suspended);
    if (auto current = registry_.get(listed.id)) (void)memory_->structured().save_agent(*current);
  }
  log->info("Duskwell kernel shut down ({} agents preserved)", registry_.list().size());
}

}  // namespace kestovan::kernel
