#pragma once
// The heartbeat monitor: a kernel-wide watchdog that looks at every agent on a fixed period.
// A running agent gone quiet past its time-out, or stuck too long in one phase of a turn, is
// marked Crashed and announced with a HealthCheckFailed event (at most once per window unless
// it was seen healthy or brought back meanwhile); a crashed agent is brought back to Running
// up to three times, a cooldown apart, then marked Terminated. Agents inside their quiet hours
// are left alone.
//
// Everything here takes "now" from its caller, so one cycle can be driven by a test:
//
//   HeartbeatMonitor monitor(HeartbeatConfig::from(cfg.heartbeat));
//   co_await monitor.run_cycle(kernel, base::Timestamp::now());

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/sharded_map.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/kernel/turn_state.hpp"
#include "kestovan/types/agent_state.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

class AgentRegistry;
class DuskwellKernel;

using LoopPhaseMap = base::ShardedMap<types::AgentId, AgentLoopPhaseState>;

struct HeartbeatConfig {
  std::uint64_t monitor_interval_secs = 30;
  std::uint64_t default_timeout_secs = 180;
  std::optional<std::uint64_t> reactive_idle_timeout_secs;
  std::uint64_t recovery_cooldown_secs = 60;
  std::uint32_t max_recovery_attempts = 3;

  static HeartbeatConfig from(const types::HeartbeatSettings& settings);
};

struct HeartbeatStatus {
  std::string name;
  types::AgentId agent_id;
  std::int64_t inactive_secs = 0;
  bool unresponsive = false;
  types::AgentState state = types::AgentState::Running;
};

// One verdict per running or crashed agent that is judged at all (reactive agents without an
// idle limit and agents that never had a message give none). Prunes the phase map of agents
// that are gone or not running.
std::vector<HeartbeatStatus> check_agents(const AgentRegistry& registry, const HeartbeatConfig& config,
                                          LoopPhaseMap& phases, const types::TurnWatchdogSettings& watchdog,
                                          base::Timestamp now);

// Seconds in the current turn phase when that is past the phase's limit.
std::optional<std::int64_t> turn_phase_stall_secs(const LoopPhaseMap& phases,
                                                  const types::TurnWatchdogSettings& watchdog,
                                                  const types::AgentId& agent, base::Timestamp now);

// "22:00-06:00" in UTC; a window over midnight wraps, equal ends are empty, any text that does
// not parse is never quiet.
bool is_quiet_hours(std::string_view text, base::Timestamp now);

// Recovery attempts per agent, kept by the monitor alone and forgotten at restart.
class RecoveryTracker {
 public:
  struct Attempts {
    std::uint32_t count = 0;
    std::uint64_t last_secs = 0;
  };
  std::uint32_t record_attempt(const types::AgentId& agent, std::uint64_t now_secs);
  std::optional<Attempts> get(const types::AgentId& agent) const { return map_.get(agent); }
  void reset(const types::AgentId& agent) { map_.erase(agent); }

 private:
  base::ShardedMap<types::AgentId, Attempts> map_;
};

// Whether a failure may be announced now: at most once per window per agent.
class FailureNotifyGate {
 public:
  explicit FailureNotifyGate(std::uint64_t window_secs) : window_secs_(window_secs) {}
  static std::shared_ptr<FailureNotifyGate> create(std::uint64_t window_secs) {
    return std::make_shared<FailureNotifyGate>(window_secs);
  }
  // Decides and records in one step, so two calls for one agent cannot both pass.
  bool allow_notify(const types::AgentId& agent, std::uint64_t now_secs);
  void forget(const types::AgentId& agent) { last_.erase(agent); }

 private:
  std::uint64_t window_secs_;
  base::ShardedMap<types::AgentId, std::optional<std::uint64_t>> last_;
};

class HeartbeatMonitor {
 public:
  explicit HeartbeatMonitor(HeartbeatConfig config, std::uint64_t notify_window_secs = kNotifyWindowSecs)
      : config_(config), gate_(FailureNotifyGate::create(notify_window_secs)) {}

  static constexpr std::uint64_t kNotifyWindowSecs = 300;

  // One cycle over every agent, as of `now`; awaits only the announcements it publishes.
  boost::asio::awaitable<void> run_cycle(DuskwellKernel& kernel, base::Timestamp now);

  const HeartbeatConfig& config() const { return config_; }
  const RecoveryTracker& tracker() const { return tracker_; }

 private:
  boost::asio::awaitable<void> handle(DuskwellKernel& kernel, const HeartbeatStatus& status, base::Timestamp now);

  HeartbeatConfig config_;
  RecoveryTracker tracker_;
  std::shared_ptr<FailureNotifyGate> gate_;
};

// Background start runs the monitor as a task of its own, one cycle every
// BackgroundTimings::heartbeat_check_period (the first at once), until shutdown.

}  // namespace kestovan::kernel
