#include "kestovan/kernel/background_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>

#include "../kernel_fixture.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel::testing {
namespace {

namespace asio = boost::asio;

TEST(BackgroundIntervals, PeriodicTexts) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"every 30s", 30},
      {"every 5m", 300},
      {"Every 2H", 7200},
      {"every 1d", 86400},
      {"every 5 m", 300},
      {"every 0s", 0},
      {"every 1.5h", 300},
      {"every 5 minutes", 300},
      {"every5m", 300},
      {"every -5m", 300},
      {"*/5 * * * *", 300},
      {"", 300},
      {"every +7s", 7},
      {"every 99999999999999999999d", 300},
      {"every 9999999999999999999d", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_cron_to_secs(text), secs) << text;
}

// Records every tick turn and holds it open until released.
class HeldTicks {
 public:
  LiveBackgroundExecutor::TickSender sender() {
    return [this](types::AgentId agent, std::string prompt) -> asio::awaitable<void> {
      asio::steady_timer wait(co_await asio::this_coro::executor);
      {
        std::lock_guard lock(mutex_);
        started_.push_back({agent, std::move(prompt)});
        ++running_;
        changed_.notify_all();
      }
      while (!released()) {
        wait.expires_after(std::chrono::milliseconds(2));
        co_await wait.async_wait(asio::use_awaitable);
      }
      {
        std::lock_guard lock(mutex_);
        --running_;
        // Notified under the lock: the waiter may destroy this object as soon as it sees zero.
        changed_.notify_all();
      }
    };
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= n; });
  }
  bool wait_running(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ == n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  std::vector<std::pair<types::AgentId, std::string>> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<types::AgentId, std::string>> started_;
  std::size_t running_ = 0;
  bool released_ = false;
};

struct LoopRig {
  Runtime rt{2};
  std::pair<base::WatchSender<bool>, base::WatchReceiver<bool>> stop = base::watch_channel(false);
  HeldTicks ticks;
  std::shared_ptr<LiveBackgroundExecutor> loops = std::make_shared<LiveBackgroundExecutor>(
      rt.executor(), stop.second, ticks.sender(), std::chrono::milliseconds(10));
  ~LoopRig() {
    ticks.release();
    stop.first.send(true);
    ticks.wait_running(0);
  }
};

TEST(BackgroundLoops, ContinuousTicksAtOnceAndSkipsWhileBusy) {
  test::LogCapture log("kernel");
  LoopRig rig;
  const auto agent = types::AgentId::generate();
  rig.loops->start_agent(agent, "watcher", types::ScheduleMode::continuous(1));
  ASSERT_TRUE(rig.ticks.wait_started(1));
  EXPECT_EQ(rig.ticks.started()[0].second,
            "[AUTONOMOUS TICK] You are running in continuous mode. Check your goals, review shared memory for pending "
            "tasks, and take any necessary actions. Agent: watcher");
  // Ticks come and are skipped while the turn is held: no second turn starts.
  ASSERT_TRUE(eventually([&] { return log.count("debug Continuous loop: skipping tick (busy) agent=watcher") >= 3; }));
  EXPECT_EQ(rig.ticks.started().size(), 1u);
  EXPECT_EQ(rig.loops->loop_count(), 1u);
  rig.loops->stop_agent(agent);
  EXPECT_EQ(rig.loops->loop_count(), 0u);
}

TEST(BackgroundLoops, FivePermitsAcrossAllAgents) {
  LoopRig rig;
  for (int i = 0; i < 6; ++i)
    rig.loops->start_agent(types::AgentId::generate(), "a" + std::to_string(i), types::ScheduleMode::continuous(1));
  ASSERT_TRUE(rig.ticks.wait_started(5));
  ASSERT_TRUE(rig.ticks.wait_running(5));
  EXPECT_EQ(rig.ticks.started().size(), 5u);
  rig.ticks.release();
  ASSERT_TRUE(rig.ticks.wait_started(6));
}

TEST(BackgroundLoops, PeriodicWaitsOneIntervalAndProactiveGetsNoLoop) {
  LoopRig rig;
  rig.loops->start_agent(types::AgentId::generate(), "alerts", types::ScheduleMode::proactive({"all"}));
  rig.loops->start_agent(types::AgentId::generate(), "quiet", types::ScheduleMode{});
  EXPECT_EQ(rig.loops->loop_count(), 0u);
  const auto agent = types::AgentId::generate();
  rig.loops->start_agent(agent, "reporter", types::ScheduleMode::periodic("every 1s"));
  ASSERT_TRUE(rig.ticks.wait_started(1));
  EXPECT_EQ(rig.ticks.started()[0].second,
            "[SCHEDULED TICK] You are running on a periodic schedule (every 1s). Perform your routine duties. Agent: "
            "reporter");
  // Starting it again replaces (and ends) the first loop.
  rig.loops->start_agent(agent, "reporter", types::ScheduleMode::periodic("every 1s"));
  EXPECT_EQ(rig.loops->loop_count(), 1u);
}

}  // namespace
}  // namespace kestovan::kernel::testing
