#pragma once
// Supervisor: the kernel-wide shutdown signal and the process-wide counts of agent panics
// and restarts. Long-lived kernel loops subscribe to the signal and stop once it is true;
// the health report reads the counters.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "kestovan/base/watch.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::kernel {

class Supervisor {
 public:
  Supervisor();

  // Adds one panic and logs the new total.
  void record_panic();
  // Sets the signal to true and wakes every receiver (again, when called again).
  void shutdown();
  // A receiver for a loop that must stop on shutdown; made after shutdown it sees true.
  base::WatchReceiver<bool> subscribe() const { return sender_.subscribe(); }
  bool is_shutting_down() const { return receiver_.borrow(); }

  std::uint64_t panic_count() const { return panic_count_.load(); }
  std::uint64_t restart_count() const { return restart_count_.load(); }
  // Counts one restart of the agent, in its own tally and the process-wide one.
  void record_restart(const types::AgentId& id);
  std::uint32_t restarts_of(const types::AgentId& id) const;

 private:
  explicit Supervisor(std::pair<base::WatchSender<bool>, base::WatchReceiver<bool>> signal)
      : sender_(std::move(signal.first)), receiver_(std::move(signal.second)) {}

  base::WatchSender<bool> sender_;
  base::WatchReceiver<bool> receiver_;  // kept so the signal always has a receiver
  std::atomic<std::uint64_t> panic_count_{0};
  std::atomic<std::uint64_t> restart_count_{0};
  mutable std::shared_mutex restarts_mutex_;
  std::unordered_map<types::AgentId, std::uint32_t> restarts_;
};

}  // namespace kestovan::kernel
