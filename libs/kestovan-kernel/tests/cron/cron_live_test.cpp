#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cron_runner_fixture.hpp"
#include "kestovan/kernel/cron_curated.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "support/async.hpp"

namespace kestovan::kernel::testing {
namespace {

template <class T>
T await(Runtime& rt, boost::asio::awaitable<T> a) {
  return kestovan::test::run_on(rt.executor(), std::move(a));
}

const nlohmann::json kSchedule = {{"kind", "every"}, {"every_secs", 600}};
const nlohmann::json kAction = {{"kind", "system_event"}, {"text", "ping"}};

TEST_F(CronRunnerTest, HandleDescriptionsBecomeStoredJobs) {
  auto h = kernel->kernel_handle();
  const std::string me = agent.to_string();
  struct Case {
    nlohmann::json description;
    std::string error;  // empty: created
    bool one_shot = false;
    bool enabled = true;
    std::string delivery = "none";
  };
  const std::vector<Case> cases = {
      {{{"name", 3}, {"schedule", kSchedule}, {"action", kAction}}, "Missing 'name' field"},
      {{{"name", "n"}, {"action", kAction}}, "Invalid schedule: "},
      {{{"name", "n"}, {"schedule", kSchedule}, {"action", {{"kind", "nope"}}}}, "Invalid action: "},
      {{{"name", "n"}, {"schedule", kSchedule}, {"action", kAction}, {"delivery", {{"kind", "webhook"}}}},
       "Invalid delivery: "},
      {{{"name", ""}, {"schedule", kSchedule}, {"action", kAction}}, "Invalid input: "},
      {{{"name", "plain"}, {"schedule", kSchedule}, {"action", kAction}, {"delivery", "webhook"}}, ""},
      {{{"name", "once"}, {"schedule", kSchedule}, {"action", kAction}, {"one_shot", true}}, "", true},
      {{{"name", "not-once"}, {"schedule", kSchedule}, {"action", kAction}, {"one_shot", "true"}}, ""},
      {{{"name", "off"}, {"schedule", kSchedule}, {"action", kAction}, {"enabled", false}}, "", false, false},
      {{{"name", "hook"},
        {"schedule", kSchedule},
        {"action", kAction},
        {"delivery", {{"kind", "webhook"}, {"url", "https://example.org/h"}}}},
       "",
       false,
       true,
       "webhook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description.dump());
    auto created = await(rt, h->cron_create(me, c.description));
    if (!c.error.empty()) {
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().starts_with(c.error)) << created.error();
      continue;
    }
    ASSERT_TRUE(created) << created.error();
    auto reply = nlohmann::json::parse(*created);
    EXPECT_EQ(reply["status"], "created");
    auto meta = store->get_meta(types::CronJobId(*base::Uuid::parse(reply["job_id"].get<std::string>())));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->one_shot, c.one_shot);
    EXPECT_EQ(meta->job.enabled, c.enabled);
    EXPECT_EQ(meta->job.delivery.kind(), c.delivery);
    EXPECT_EQ(meta->job.agent_id, agent);
    EXPECT_TRUE(meta->job.next_run);
  }
  auto listed = await(rt, h->cron_list(me));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 5u);
  EXPECT_TRUE(await(rt, h->cron_list(types::AgentId::generate().to_string()))->empty());
  // The file follows every change.
  auto written = cron::CronScheduler(kernel->config().home_dir, 500);
  EXPECT_EQ(written.load().value(), 5u);

  const std::string id = (*listed)[0]["id"];
  EXPECT_FALSE(await(rt, h->cron_cancel(types::AgentId::generate().to_string(), id)));  // not that agent's
  EXPECT_TRUE(await(rt, h->cron_cancel(me, id)));
  auto again = await(rt, h->cron_cancel(me, id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Internal error: Cron job " + id + " not found");
}

TEST_F(CronRunnerTest, TakenJobsComeBackUnderTheNewAgent) {
  auto& cron = *kernel->services().cron;
  ASSERT_TRUE(cron.add_job(agent, {{"name", "moving"}, {"schedule", kSchedule}, {"action", kAction}}));
  auto taken = cron.take_agent_jobs(agent);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(cron.list_jobs(agent).empty());
  const auto next = types::AgentId::generate();
  EXPECT_EQ(cron.restore_jobs(next, taken), 1u);
  auto jobs = cron.list_jobs(next);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["name"], "moving");
  EXPECT_EQ(jobs[0]["id"], taken[0]["job"]["id"]);
}

TEST_F(CronRunnerTest, TheNightlyLearningJobIsRegisteredOnceAndKeptInStep) {
  const auto owner = default_curated_cron_agent_id(*kernel);
  ASSERT_TRUE(owner);
  set_env("KESTOVAN_DISABLE_OFFLINE_LEARNING_CRON", "TRUE");
  EXPECT_EQ(register_offline_learning_cron_job(*kernel), false);
  EXPECT_FALSE(store->find_first_job_id_by_name(kOfflineLearningJobName));
  set_env("KESTOVAN_DISABLE_OFFLINE_LEARNING_CRON", " 1");

  EXPECT_EQ(register_offline_learning_cron_job(*kernel), true);
  const auto id = store->find_first_job_id_by_name(kOfflineLearningJobName);
  ASSERT_TRUE(id);
  auto meta = store->get_meta(*id);
  EXPECT_EQ(meta->job.agent_id, *owner);
  EXPECT_EQ(base::to_json_value(meta->job.schedule),
            (nlohmann::json{{"kind", "cron"}, {"expr", "0 4 * * *"}, {"tz", nullptr}}));
  EXPECT_EQ(base::to_json_value(meta->job.action),
            (nlohmann::json{{"kind", "learning_aggregate"}, {"all_agents", true}}));
  EXPECT_FALSE(meta->one_shot);
  EXPECT_EQ(register_offline_learning_cron_job(*kernel), false);

  // A changed definition is replaced under the same id.
  auto changed = meta->job;
  changed.schedule = types::CronSchedule(types::CronScheduleAlternatives::Every{60});
  ASSERT_TRUE(store->update_job(*id, changed));
  EXPECT_EQ(register_offline_learning_cron_job(*kernel), true);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(base::to_json_value(store->get_meta(*id)->job.schedule)["expr"], "0 4 * * *");
}

}  // namespace
}  // namespace kestovan::kernel::testing
