#include "kestovan/kernel/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../turn_fixture.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

base::Timestamp at_utc(int hour, int minute) {
  return base::Timestamp::from_unix_seconds(1767225600 + hour * 3600 + minute * 60 + 42);  // 2026-01-01
}
base::Timestamp plus(base::Timestamp t, std::chrono::seconds by) { return base::Timestamp(t.time_point() + by); }

TEST(QuietHours, Windows) {
  struct Case {
    std::string text;
    int hour, minute;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"22:00-06:00", 23, 30, true},
      {"22:00-06:00", 5, 59, true},
      {"22:00-06:00", 6, 0, false},
      {"22:00-06:00", 21, 59, false},
      {"09:00-17:00", 9, 0, true},
      {"09:00-17:00", 17, 0, false},
      {"09:00-09:00", 9, 0, false},
      {"24:00-06:00", 1, 0, false},
      {"22:00-06:00-07:00", 23, 0, false},
      {"22-06", 23, 0, false},
      {"", 0, 0, false},
      {"22:00 - 06:00", 23, 0, true},
      {"22: 00-06:00", 23, 0, false},
      {"+22:+00-06:00", 23, 0, true},
      {"22:60-06:00", 23, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quiet_hours(c.text, at_utc(c.hour, c.minute)), c.quiet) << c.text;
}

TEST(FailureGate, OneAnnouncementPerWindowAndAForgottenAgentAtOnce) {
  FailureNotifyGate gate(300);
  const auto a = types::AgentId::generate();
  EXPECT_TRUE(gate.allow_notify(a, 1000));
  EXPECT_FALSE(gate.allow_notify(a, 1200));
  EXPECT_FALSE(gate.allow_notify(a, 1299));  // a suppressed call does not move the window
  EXPECT_TRUE(gate.allow_notify(a, 1301));
  gate.forget(a);
  EXPECT_TRUE(gate.allow_notify(a, 1302));
  EXPECT_FALSE(gate.allow_notify(a, 0));  // a clock before the epoch stays inside the window
  EXPECT_TRUE(gate.allow_notify(types::AgentId::generate(), 0));
}

class Heartbeat : public KernelTest {
 protected:
  void SetUp() override {
    kernel = boot();
    ASSERT_TRUE(kernel);
    now = base::Timestamp::now();
  }
  void TearDown() override {
    if (kernel) kernel->shutdown();
  }

  // An agent created long ago whose last activity is `now`: past the never-messaged skip.
  types::AgentId add(std::string name, types::ScheduleMode schedule,
                     std::optional<types::AutonomousConfig> autonomous = std::nullopt,
                     types::AgentState state = types::AgentState::Running) {
    types::AgentManifest m;
    m.name = name;
    m.schedule = std::move(schedule);
    m.autonomous = std::move(autonomous);
    auto entry = types::AgentEntry::spawned(types::AgentId::generate(), name, m, types::SessionId::generate(),
                                            std::nullopt, plus(now, -1000s));
    entry.last_active = now;
    entry.state = state;
    const auto id = entry.id;
    EXPECT_TRUE(kernel->registry().register_agent(std::move(entry)));
    return id;
  }
  std::optional<HeartbeatStatus> status_of(const types::AgentId& id, base::Timestamp when,
                                           HeartbeatConfig config = {}) {
    for (auto& s : check_agents(kernel->registry(), config, kernel->turn_state().agent_loop_phases,
                                kernel->config().turn_watchdog, when))
      if (s.agent_id == id) return s;
    return std::nullopt;
  }
  void cycle(HeartbeatMonitor& monitor, base::Timestamp when) {
    auto k = kernel;
    kestovan::test::run_on(rt.executor(), monitor.run_cycle(*k, when));
  }
  std::size_t health_failures(const types::AgentId& id) {
    auto k = kernel;
    auto events = kestovan::test::run_on(rt.executor(), k->event_bus()->history(1000));
    std::size_t n = 0;
    for (const auto& e : events)
      if (const auto* sys = std::get_if<types::SystemEvent>(&e.payload.value))
        if (const auto* h = std::get_if<types::SystemEventAlternatives::HealthCheckFailed>(&sys->value))
          n += h->agent_id == id ? 1 : 0;
    return n;
  }
  types::AgentState state_of(const types::AgentId& id) { return kernel->registry().get(id)->state; }

  Runtime rt;
  std::shared_ptr<DuskwellKernel> kernel;
  base::Timestamp now;
};

TEST_F(Heartbeat, TimeOutsBySchedule) {
  types::AutonomousConfig slow_beat;
  slow_beat.heartbeat_interval_secs = 600;
  struct Case {
    std::string name;
    types::ScheduleMode schedule;
    std::optional<types::AutonomousConfig> autonomous;
    std::int64_t timeout;
  };
  const std::vector<Case> cases = {
      {"periodic", types::ScheduleMode::periodic("every 30s"), std::nullopt, 1800},
      {"proactive", types::ScheduleMode::proactive({"agent_spawned"}), std::nullopt, 1800},
      {"continuous-300", types::ScheduleMode::continuous(300), std::nullopt, 720},
      {"continuous-30", types::ScheduleMode::continuous(30), std::nullopt, 180},
      {"continuous-slow-beat", types::ScheduleMode::continuous(300), slow_beat, 1200},
      // A periodic agent is never timed out between two of its own ticks.
      {"periodic-hourly", types::ScheduleMode::periodic("every 1h"), std::nullopt, 7320},
  };
  for (const auto& c : cases) {
    const auto id = add(c.name, c.schedule, c.autonomous);
    auto at_limit = status_of(id, plus(now, std::chrono::seconds(c.timeout)));
    ASSERT_TRUE(at_limit) << c.name;
    EXPECT_FALSE(at_limit->unresponsive) << c.name;
    auto past = status_of(id, plus(now, std::chrono::seconds(c.timeout + 1)));
    ASSERT_TRUE(past) << c.name;
    EXPECT_TRUE(past->unresponsive) << c.name;
    EXPECT_EQ(past->inactive_secs, c.timeout + 1) << c.name;
  }
}

TEST_F(Heartbeat, SkipsReactiveAndNeverMessagedAgentsButNotCrashedOnes) {
  const auto reactive = add("reactive", types::ScheduleMode::reactive());
  EXPECT_FALSE(status_of(reactive, plus(now, 100000s)));
  HeartbeatConfig idle_limit;
  idle_limit.reactive_idle_timeout_secs = 60;
  EXPECT_FALSE(status_of(reactive, plus(now, 60s), idle_limit)->unresponsive);
  EXPECT_TRUE(status_of(reactive, plus(now, 61s), idle_limit)->unresponsive);

  // Spawned now: last activity equals creation.
  types::AgentManifest m;
  m.name = "fresh";
  m.schedule = types::ScheduleMode::continuous(30);
  auto fresh = types::AgentEntry::spawned(types::AgentId::generate(), "fresh", m, types::SessionId::generate(),
                                          std::nullopt, now);
  const auto fresh_id = fresh.id;
  ASSERT_TRUE(kernel->registry().register_agent(fresh));
  EXPECT_FALSE(status_of(fresh_id, plus(now, 100000s)));
  ASSERT_TRUE(kernel->registry().set_state(fresh_id, types::AgentState::Crashed));
  const auto crashed = status_of(fresh_id, plus(now, 5s));
  ASSERT_TRUE(crashed);
  EXPECT_TRUE(crashed->unresponsive);
  EXPECT_EQ(crashed->state, types::AgentState::Crashed);

  const auto suspended =
      add("suspended", types::ScheduleMode::continuous(30), std::nullopt, types::AgentState::Suspended);
  EXPECT_FALSE(status_of(suspended, plus(now, 100000s)));
}

TEST_F(Heartbeat, TurnPhasesStallOnTheirOwnLimitsAndShieldTheIdleTimeOut) {
  const auto thinker = add("thinker", types::ScheduleMode::reactive());
  const auto tooler = add("tooler", types::ScheduleMode::continuous(300));
  auto& phases = kernel->turn_state().agent_loop_phases;
  phases.insert_or_assign(thinker, {0, plus(now, -901s)});
  phases.insert_or_assign(tooler, {1, plus(now, 1000s - 7199s)});

  const auto stalled = status_of(thinker, now);
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(stalled->unresponsive);
  EXPECT_EQ(stalled->inactive_secs, 901);
  // 2000 s idle, past its 720 s time-out, but inside a tool call younger than its limit.
  const auto busy = status_of(tooler, plus(now, 1000s));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->unresponsive);

  types::TurnWatchdogSettings off;
  off.enabled = false;
  EXPECT_FALSE(turn_phase_stall_secs(phases, off, thinker, now));

  // Entries of agents that are gone or not running are pruned.
  ASSERT_TRUE(kernel->registry().set_state(thinker, types::AgentState::Suspended));
  (void)status_of(tooler, now);
  EXPECT_FALSE(phases.get(thinker));
  EXPECT_TRUE(phases.get(tooler));
}

// Once three attempts are used up the next crashed sighting terminates it, cooldown or not.
TEST_F(Heartbeat, ACrashedAgentIsBroughtBackThreeTimesACooldownApartThenTerminated) {
  const auto id = add("crashy", types::ScheduleMode::continuous(30), std::nullopt, types::AgentState::Crashed);
  HeartbeatMonitor monitor(HeartbeatConfig{});
  const std::vector<std::pair<int, types::AgentState>> steps = {
      {0, types::AgentState::Running},  {30, types::AgentState::Crashed},  {60, types::AgentState::Running},
      {90, types::AgentState::Crashed}, {120, types::AgentState::Running}, {150, types::AgentState::Terminated},
  };
  for (const auto& [t, expected] : steps) {
    cycle(monitor, plus(now, std::chrono::seconds(t)));
    EXPECT_EQ(state_of(id), expected) << "t=" << t;
    if (state_of(id) == types::AgentState::Running) {
      ASSERT_TRUE(kernel->registry().set_state(id, types::AgentState::Crashed));
    }
  }
  EXPECT_EQ(monitor.tracker().get(id)->count, 3u);
  EXPECT_EQ(health_failures(id), 1u);
  // Terminated is never looked at again.
  cycle(monitor, plus(now, 600s));
  EXPECT_EQ(state_of(id), types::AgentState::Terminated);
  EXPECT_EQ(health_failures(id), 1u);
}

TEST_F(Heartbeat, AnUnresponsiveAgentIsAnnouncedOncePerWindowAndASeenHealthyOneResetsItsCount) {
  const auto id = add("quiet", types::ScheduleMode::continuous(30));
  HeartbeatMonitor monitor(HeartbeatConfig{});
  cycle(monitor, plus(now, 200s));
  EXPECT_EQ(state_of(id), types::AgentState::Crashed);
  EXPECT_EQ(health_failures(id), 1u);
  // Something else sets it running again (its last activity becomes the real now).
  ASSERT_TRUE(kernel->registry().set_state(id, types::AgentState::Running));
  cycle(monitor, plus(now, 400s));
  EXPECT_EQ(state_of(id), types::AgentState::Crashed);
  EXPECT_EQ(health_failures(id), 1u);
  ASSERT_TRUE(kernel->registry().set_state(id, types::AgentState::Running));
  cycle(monitor, plus(now, 501s));
  EXPECT_EQ(health_failures(id), 2u);

  // A recovery, then a healthy cycle, clears the attempts.
  cycle(monitor, plus(now, 600s));
  EXPECT_EQ(state_of(id), types::AgentState::Running);
  EXPECT_EQ(monitor.tracker().get(id)->count, 1u);
  // (The recovery stamped the real now as its last activity.)
  cycle(monitor, plus(now, 5s));
  EXPECT_FALSE(monitor.tracker().get(id));
}

TEST_F(Heartbeat, QuietHoursLeaveAnAgentAlone) {
  types::AutonomousConfig quiet;
  const auto when = plus(now, 200s);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                           when.time_point() - std::chrono::floor<std::chrono::days>(when.time_point()))
                           .count();
  const auto hhmm = [](long m) { return fmt::format("{:02}:{:02}", (m / 60) % 24, m % 60); };
  quiet.quiet_hours = hhmm(minutes) + "-" + hhmm(minutes + 1);
  const auto id = add("sleeper", types::ScheduleMode::continuous(30), quiet);
  HeartbeatMonitor monitor(HeartbeatConfig{});
  cycle(monitor, when);
  EXPECT_EQ(state_of(id), types::AgentState::Running);
  EXPECT_EQ(health_failures(id), 0u);
}

class HeartbeatOnTurns : public TurnTest {};

TEST_F(HeartbeatOnTurns, ATurnHeldStuckInTheProviderIsStoppedAndTheAgentRunsAgain) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.turn_watchdog.thinking_secs = 0; }));
  const auto id = spawn("stuck");
  test::FakeReply hanging = test::FakeReply::text("too late");
  hanging.delay = std::chrono::seconds(60);
  provider.push(std::move(hanging));
  provider.push(test::FakeReply::text("after the recovery"));

  kernel->set_background_timings({.heartbeat_check_period = 50ms, .heartbeat_recovery_cooldown_secs = 0});
  test::LogCapture log("kernel");
  auto k = kernel;
  auto stuck = kestovan::test::spawn_future(rt.executor(), k->send_message(id, "take your time"));
  ASSERT_TRUE(eventually([&] { return provider.requests().size() == 1; }));
  kernel->start_background_agents(rt.executor());
  // The monitor announces itself from its own task, once the executor runs it.
  EXPECT_TRUE(eventually([&] { return log.has("info Heartbeat monitor started (interval: 0s)"); })) << log.text();

  // The turn waits past its thinking limit: marked crashed, announced, then stopped and recovered.
  ASSERT_EQ(stuck.wait_for(30s), std::future_status::ready);
  auto turn = stuck.get();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().to_string(), "Internal error: Agent run cancelled");
  ASSERT_TRUE(eventually([&] { return log.has("info Auto-recovering crashed agent (attempt 1/3)"); })) << log.text();
  EXPECT_TRUE(log.has("warning Unresponsive Running agent marked as Crashed for recovery agent=stuck")) << log.text();
  ASSERT_TRUE(eventually([&] { return kernel->registry().get(id)->state == types::AgentState::Running; }));

  auto next = send(id, "again");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->response, "after the recovery");
  kernel->shutdown();
  EXPECT_TRUE(eventually([&] { return log.has("info Heartbeat monitor stopping (shutdown)"); })) << log.text();
}

}  // namespace
}  // namespace kestovan::kernel::testing
