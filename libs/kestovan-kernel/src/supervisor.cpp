#include "kestovan/kernel/supervisor.hpp"

#include <mutex>

#include "kernel_log.hpp"

namespace kestovan::kernel {

namespace {
std::pair<base::WatchSender<bool>, base::WatchReceiver<bool>> shutdown_signal() { return base::watch_channel(false); }
}  // namespace

Supervisor::Supervisor() : Supervisor(shutdown_signal()) {}

void Supervisor::record_panic() {
  panic_count_.fetch_add(1);
  kernel_log()->warn("Agent panic recorded total_panics={}", panic_count_.load());
}

void Supervisor::shutdown() {
  kernel_log()->info("Supervisor: initiating graceful shutdown");
  sender_.send(true);
}

void Supervisor::record_restart(const types::AgentId& id) {
  {
    std::unique_lock lock(restarts_mutex_);
    ++restarts_[id];
  }
  restart_count_.fetch_add(1);
}

std::uint32_t Supervisor::restarts_of(const types::AgentId& id) const {
  std::shared_lock lock(restarts_mutex_);
  auto it = restarts_.find(id);
  return it == restarts_.end() ? 0 : it->second;
}

}  // namespace kestovan::kernel
