#include <charconv>
#include <limits>

#include "kestovan/base/log.hpp"
#include "kestovan/kernel/background_executor.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/heartbeat.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/registry.hpp"

namespace kestovan::kernel {

namespace {

using Schedules = types::ScheduleModeAlternatives;
constexpr std::int64_t kSaturatedSecs = std::numeric_limits<std::int64_t>::max();
// An agent whose last activity is this close to its creation never had a message.
constexpr std::int64_t kNeverMessagedSecs = 10;

auto heartbeat_log() { return base::logger("kernel"); }

std::int64_t as_secs(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kSaturatedSecs) ? kSaturatedSecs : static_cast<std::int64_t>(v);
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) { return a != 0 && b > kSaturatedSecs / a ? kSaturatedSecs : a * b; }
std::int64_t sat_add(std::int64_t a, std::int64_t b) { return a > kSaturatedSecs - b ? kSaturatedSecs : a + b; }

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t secs_between(base::Timestamp from, base::Timestamp to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to.time_point() - from.time_point()).count();
}

std::uint64_t epoch_secs(base::Timestamp now) {
  const std::int64_t s = now.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::int64_t agent_timeout_secs(const HeartbeatConfig& config, const types::AgentManifest& manifest) {
  const std::int64_t def = as_secs(config.default_timeout_secs);
  std::int64_t base = def;
  if (manifest.autonomous) base = std::max(def, sat_mul(2, as_secs(manifest.autonomous->heartbeat_interval_secs)));
  std::int64_t floor = 0;
  const auto& schedule = manifest.schedule.value;
  if (const auto* periodic = std::get_if<Schedules::Periodic>(&schedule)) {
    // A periodic agent is quiet between its ticks: never time it out inside one interval.
    const std::int64_t interval = sat_add(sat_mul(2, as_secs(parse_cron_to_secs(periodic->cron))), 120);
    floor = std::max({std::int64_t{900}, sat_mul(10, def), interval});
  } else if (std::holds_alternative<Schedules::Proactive>(schedule)) {
    floor = std::max(std::int64_t{900}, sat_mul(10, def));
  } else if (const auto* continuous = std::get_if<Schedules::Continuous>(&schedule)) {
    floor = sat_add(sat_mul(2, as_secs(continuous->check_interval_secs)), 120);
  }
  return std::max(base, floor);
}

std::optional<unsigned> read_clock_part(std::string_view digits, unsigned max) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v > max) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

std::optional<unsigned> minutes_of_day(std::string_view piece) {
  piece = trim(piece);
  const auto colon = piece.find(':');
  if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const auto hour = read_clock_part(piece.substr(0, colon), 23);
  const auto minute = read_clock_part(piece.substr(colon + 1), 59);
  if (!hour || !minute) return std::nullopt;
  return *hour * 60 + *minute;
}

// Straight to the bus: a health failure wakes no triggers.
boost::asio::awaitable<void> announce_failure(DuskwellKernel& kernel, const HeartbeatStatus& status) {
  const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(status.inactive_secs, 0));
  types::Event event = types::Event::create(
      status.agent_id, types::EventTarget::System{},
      types::SystemEvent{types::SystemEventAlternatives::HealthCheckFailed{status.agent_id, secs}});
  std::shared_ptr<EventBus> bus = kernel.event_bus();
  co_await bus->publish(std::move(event));
}

}  // namespace

HeartbeatConfig HeartbeatConfig::from(const types::HeartbeatSettings& settings) {
  HeartbeatConfig config;
  config.default_timeout_secs = settings.default_timeout_secs;
  config.reactive_idle_timeout_secs = settings.reactive_idle_timeout_secs;
  return config;
}

std::optional<std::int64_t> turn_phase_stall_secs(const LoopPhaseMap& phases,
                                                  const types::TurnWatchdogSettings& watchdog,
                                                  const types::AgentId& agent, base::Timestamp now) {
  if (!watchdog.enabled) return std::nullopt;
  const auto entry = phases.get(agent);
  if (!entry) return std::nullopt;
  std::uint64_t limit = watchdog.thinking_secs;
  if (entry->phase == 1) limit = watchdog.tool_use_secs;
  if (entry->phase == 2) limit = watchdog.streaming_secs;
  const std::int64_t elapsed = secs_between(entry->since, now);
  if (elapsed > as_secs(limit)) return elapsed;
  return std::nullopt;
}

bool is_quiet_hours(std::string_view text, base::Timestamp now) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return false;
  const auto start = minutes_of_day(text.substr(0, dash));
  const auto end = minutes_of_day(text.substr(dash + 1));
  if (!start || !end) return false;
  const auto day = std::chrono::floor<std::chrono::days>(now.time_point());
  const auto since_midnight = std::chrono::duration_cast<std::chrono::minutes>(now.time_point() - day).count();
  const auto minute = static_cast<unsigned>(since_midnight);
  if (*start <= *end) return *start <= minute && minute < *end;
  return minute >= *start || minute < *end;
}

std::uint32_t RecoveryTracker::record_attempt(const types::AgentId& agent, std::uint64_t now_secs) {
  std::uint32_t count = 0;
  map_.upsert(agent, [&](Attempts& a) {
    a.count = a.count == std::numeric_limits<std::uint32_t>::max() ? a.count : a.count + 1;
    a.last_secs = now_secs;
    count = a.count;
  });
  return count;
}

bool FailureNotifyGate::allow_notify(const types::AgentId& agent, std::uint64_t now_secs) {
  bool allowed = false;
  last_.upsert(agent, [&](std::optional<std::uint64_t>& last) {
    // A clock before the epoch reads 0, which keeps a recorded entry inside its window.
    if (!last || (now_secs != 0 && now_secs >= *last && now_secs - *last >= window_secs_)) {
      last = now_secs;
      allowed = true;
    }
  });
  return allowed;
}

std::vector<HeartbeatStatus> check_agents(const AgentRegistry& registry, const HeartbeatConfig& config,
                                          LoopPhaseMap& phases, const types::TurnWatchdogSettings& watchdog,
                                          base::Timestamp now) {
  auto log = heartbeat_log();
  std::vector<types::AgentId> stale;
  phases.for_each([&](const types::AgentId& id, const AgentLoopPhaseState&) {
    const auto entry = registry.get(id);
    if (!entry || entry->state != types::AgentState::Running) stale.push_back(id);
  });
  for (const auto& id : stale) phases.erase(id);

  std::vector<HeartbeatStatus> out;
  for (const types::AgentEntry& entry : registry.list()) {
    const bool running = entry.state == types::AgentState::Running;
    if (!running && entry.state != types::AgentState::Crashed) continue;
    const std::int64_t age = secs_between(entry.created_at, entry.last_active);
    const std::int64_t inactive = secs_between(entry.last_active, now);
    HeartbeatStatus status{entry.name, entry.id, inactive, false, entry.state};

    if (running) {
      if (const auto stall = turn_phase_stall_secs(phases, watchdog, entry.id, now)) {
        log->debug("Agent stuck in loop phase — exceeds turn_watchdog limit agent={} stall_secs={}", entry.name,
                   *stall);
        status.inactive_secs = *stall;
        status.unresponsive = true;
        out.push_back(std::move(status));
        continue;
      }
    }
    if (running && entry.manifest.schedule.is_reactive()) {
      if (!config.reactive_idle_timeout_secs) {
        log->debug("Skipping heartbeat inactivity check — reactive schedule (no reactive_idle_timeout_secs) agent={}",
                   entry.name);
        continue;
      }
      if (age <= kNeverMessagedSecs) {
        log->debug("Skipping idle reactive agent — never received a message agent={} inactive_secs={}", entry.name,
                   inactive);
        continue;
      }
      const std::int64_t limit = as_secs(*config.reactive_idle_timeout_secs);
      status.unresponsive = inactive > limit;
      if (status.unresponsive)
        log->debug("Reactive agent idle beyond reactive_idle_timeout_secs agent={} inactive_secs={} timeout_secs={}",
                   entry.name, inactive, limit);
      else
        log->debug("Reactive agent heartbeat OK (opt-in idle limit) agent={} inactive_secs={}", entry.name, inactive);
      out.push_back(std::move(status));
      continue;
    }

    const std::int64_t timeout = agent_timeout_secs(config, entry.manifest);
    if (running && age <= kNeverMessagedSecs) {
      log->debug("Skipping idle agent — never received a message agent={} inactive_secs={}", entry.name, inactive);
      continue;
    }
    // Over its time-out inside a turn: the phase stall test above watches it instead.
    const bool in_turn = watchdog.enabled && phases.get(entry.id).has_value();
    status.unresponsive = !running || (inactive > timeout && !in_turn);
    if (running && status.unresponsive)
      log->debug("Agent is unresponsive (last_active heuristic) agent={} inactive_secs={} timeout_secs={}", entry.name,
                 inactive, timeout);
    else if (!running)
      log->debug("Agent is crashed — eligible for recovery agent={} inactive_secs={}", entry.name, inactive);
    else
      log->debug("Agent heartbeat OK agent={} inactive_secs={}", entry.name, inactive);
    out.push_back(std::move(status));
  }
  return out;
}

boost::asio::awaitable<void> HeartbeatMonitor::run_cycle(DuskwellKernel& kernel, base::Timestamp now) {
  const auto statuses = check_agents(kernel.registry(), config_, kernel.turn_state().agent_loop_phases,
                                     kernel.config().turn_watchdog, now);
  for (const HeartbeatStatus& status : statuses) co_await handle(kernel, status, now);
}

boost::asio::awaitable<void> HeartbeatMonitor::handle(DuskwellKernel& kernel, const HeartbeatStatus& status,
                                                      base::Timestamp now) {
  auto log = heartbeat_log();
  AgentRegistry& registry = kernel.registry();
  const std::uint64_t now_secs = epoch_secs(now);
  const bool healthy = status.state == types::AgentState::Running && !status.unresponsive;
  if (healthy) gate_->forget(status.agent_id);

  const auto entry = registry.get(status.agent_id);
  if (entry && entry->manifest.autonomous && entry->manifest.autonomous->quiet_hours &&
      is_quiet_hours(*entry->manifest.autonomous->quiet_hours, now))
    co_return;

  if (healthy) {
    if (const auto attempts = tracker_.get(status.agent_id); attempts && attempts->count > 0) {
      log->info("Agent recovered successfully — resetting recovery tracker agent={}", status.name);
      tracker_.reset(status.agent_id);
    }
    co_return;
  }

  if (status.state == types::AgentState::Crashed) {
    const auto attempts = tracker_.get(status.agent_id);
    const std::uint32_t count = attempts ? attempts->count : 0;
    if (count < config_.max_recovery_attempts) {
      if (attempts) {
        const std::uint64_t since = now_secs >= attempts->last_secs ? now_secs - attempts->last_secs : 0;
        if (now_secs == 0 || since < config_.recovery_cooldown_secs) {
          log->debug("Recovery cooldown active, skipping agent={}", status.name);
          co_return;
        }
      }
      const std::uint32_t n = tracker_.record_attempt(status.agent_id, now_secs);
      log->info("Auto-recovering crashed agent (attempt {}/{}) agent={} attempt={} max={}", n,
                config_.max_recovery_attempts, status.name, n, config_.max_recovery_attempts);
      // A turn still hanging would keep the agent stuck once it is Running again.
      (void)kernel.stop_agent_run(status.agent_id);
      (void)registry.set_state(status.agent_id, types::AgentState::Running);
      gate_->forget(status.agent_id);
      co_return;
    }
    if (entry && entry->state == types::AgentState::Crashed) {
      (void)registry.set_state(status.agent_id, types::AgentState::Terminated);
      log->warn(
          "Agent exhausted all recovery attempts — marked Terminated. Manual restart required. agent={} attempts={}",
          status.name, count);
      co_await announce_failure(kernel, status);
    }
    co_return;
  }

  (void)registry.set_state(status.agent_id, types::AgentState::Crashed);
  if (gate_->allow_notify(status.agent_id, now_secs)) {
    log->warn("Unresponsive Running agent marked as Crashed for recovery agent={} inactive_secs={}", status.name,
              status.inactive_secs);
    co_await announce_failure(kernel, status);
  } else {
    log->debug(
        "Unresponsive Running agent marked as Crashed (recent HealthCheckFailed for this agent — suppressed "
        "duplicate notify) agent={} inactive_secs={}",
        status.name, status.inactive_secs);
  }
}

}  // namespace kestovan::kernel
