#pragma once
// A kernel on the fake provider with its live job store, a recording chat adapter and helpers
// to build, store and run cron jobs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "../turn_fixture.hpp"
#include "kestovan/kernel/cron/live.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/cron_runner.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "support/async.hpp"

namespace kestovan::kernel::testing {

// Keeps what it is asked to send; a set error text makes every send fail with it.
class RecordingAdapter : public ChannelAdapter {
 public:
  struct Sent {
    std::string recipient;
    std::string text;
    std::optional<std::string> thread;
  };
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string recipient, ChannelOutbound content,
                                                                std::optional<std::string> thread_id) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::move(recipient), std::move(content.text), std::move(thread_id)});
    if (fail_) co_return std::unexpected(*fail_);
    co_return std::expected<void, std::string>();
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::optional<std::string> fail_;
};

class CronRunnerTest : public TurnTest {
 protected:
  void SetUp() override {
    set_env("KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1");
    // Webhooks may reach the test's own loopback servers, nothing else private.
    ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.web.fetch.ssrf_allowed_hosts = {"127.0.0.1"}; }));
    ASSERT_TRUE(kernel->services().cron->store());
    // The same store on a clock the test moves.
    store = std::make_shared<cron::CronScheduler>(kernel->config().home_dir, 500, [this] { return now(); });
    kernel->services().cron = std::make_shared<cron::LiveScheduler>(store);
    agent = spawn("cron-agent");
    kernel->services().channel_adapters->set("fake", adapter);
  }

  base::Timestamp now() const {
    std::lock_guard lock(clock_mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex_);
    now_ = base::Timestamp(now_.time_point() + by);
  }

  static types::CronJob job_of(
      const types::AgentId& agent, std::string name, types::CronAction action,
      types::CronDelivery delivery = types::CronDelivery(types::CronDeliveryAlternatives::None{})) {
    types::CronJob job;
    job.id = types::CronJobId::generate();
    job.agent_id = agent;
    job.name = std::move(name);
    job.schedule = types::CronSchedule(types::CronScheduleAlternatives::Every{60});
    job.action = std::move(action);
    job.delivery = std::move(delivery);
    job.created_at = base::Timestamp::now();
    return job;
  }
  // Stores the job and runs it once, as the ticker would.
  std::expected<std::string, std::string> run(types::CronJob job) {
    auto added = store->add_job(job, false);
    EXPECT_TRUE(added) << (added ? "" : added.error().to_string());
    return run_unstored(std::move(job));
  }
  // Runs a job the store would refuse (limits below its bounds).
  std::expected<std::string, std::string> run_unstored(types::CronJob job) {
    auto k = kernel;
    return kestovan::test::run_on(rt.executor(), cron_run_job(*k, std::move(job)));
  }
  std::expected<void, std::string> deliver(std::string text, types::CronDelivery delivery) {
    auto k = kernel;
    return kestovan::test::run_on(rt.executor(),
        cron_deliver_response(*k, agent, std::move(text), std::move(delivery)));
  }
  // The bus's events, oldest first.
  std::vector<types::Event> events() {
    auto k = kernel;
    auto newest = kestovan::test::run_on(rt.executor(), k->event_bus()->history(1000));
    return {newest.rbegin(), newest.rend()};
  }
  std::vector<types::SystemEvent> cron_events() {
    std::vector<types::SystemEvent> out;
    for (auto& e : events()) {
      const auto* sys = std::get_if<types::SystemEvent>(&e.payload.value);
      if (!sys) continue;
      if (std::holds_alternative<types::SystemEventAlternatives::CronJobFailed>(sys->value) ||
          std::holds_alternative<types::SystemEventAlternatives::CronJobCompleted>(sys->value))
        out.push_back(*sys);
    }
    return out;
  }
  std::vector<AuditEntry> cron_audit() const {
    std::vector<AuditEntry> out;
    for (auto& e : recorder->entries())
      if (e.action == AuditAction::CronJobRun || e.action == AuditAction::CronJobOutput ||
          e.action == AuditAction::CronJobFailure)
        out.push_back(std::move(e));
    return out;
  }
  std::optional<nlohmann::json> last_channel() {
    auto v = kernel->memory()->structured().get(agent, std::string(kLastChannelKey));
    return v && *v ? std::optional<nlohmann::json>(**v) : std::nullopt;
  }

 public:
  mutable std::mutex clock_mutex_;
  base::Timestamp now_ = base::Timestamp::now();
  std::shared_ptr<cron::CronScheduler> store;
  types::AgentId agent;
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
};

}  // namespace kestovan::kernel::testing
