// Kernel shutdown: the WhatsApp gateway stopped, the shutdown signal to every background task, a bounded wait for them,
// then every agent saved as suspended for the next boot to restore.

#include <signal.h>

#include "kernel_internal.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/browser/browser.hpp"

namespace kestovan::kernel {

void DuskwellKernel::shutdown() {
  auto log = kernel_log();
  log->info("Shutting down Duskwell kernel...");
  {
    // The gateway ends with status 0 on the terminate signal; its supervision then sees the
    // shutdown signal and does not start it again.
    std::lock_guard lock(whatsapp_gateway_mutex_);
    if (whatsapp_gateway_pid_) {
      log->info("Stopping WhatsApp Web gateway (PID {})...", *whatsapp_gateway_pid_);
      (void)::kill(static_cast<pid_t>(*whatsapp_gateway_pid_), SIGTERM);
    }
  }
  supervisor_.shutdown();
  if (browser_manager_) browser_manager_->close_all();
  if (!tasks_.wait_idle(timings_.shutdown_wait))
    log->warn("Shutdown: {} background task(s) still running after {} ms", tasks_.running(),
              timings_.shutdown_wait.count());

  for (const types::AgentEntry& listed : registry_.list()) {
    (void)registry_.set_state(listed.id, types::AgentState::Suspended);
    if (auto current = registry_.get(listed.id)) (void)memory_->structured().save_agent(*current);
  }
  // The audit rows still queued are written before the process may end.
  if (!services_.audit->flush(timings_.shutdown_wait))
    log->warn("Shutdown: {} audit row(s) not yet stored", services_.audit->store_status().pending);
  log->info("Duskwell kernel shut down ({} agents preserved)", registry_.list().size());
}

}  // namespace kestovan::kernel
