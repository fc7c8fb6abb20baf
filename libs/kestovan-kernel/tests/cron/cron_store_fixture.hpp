#pragma once
// A cron job store over a temp home with a clock the test sets, and a job builder.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestovan/kernel/cron/store.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel::cron::test_support {

inline base::Timestamp at_time(std::string_view text) {
  auto t = base::Timestamp::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Timestamp{});
}

inline types::CronJobId job_id(std::string_view text) { return types::CronJobId::from_str(text).value(); }
inline types::AgentId agent_id(std::string_view text) { return types::AgentId::from_str(text).value(); }

inline types::CronJob make_job(std::string name, const types::AgentId& agent, types::CronSchedule schedule,
                               base::Timestamp created) {
  types::CronJob j;
  j.id = types::CronJobId::generate();
  j.agent_id = agent;
  j.name = std::move(name);
  j.enabled = true;
  j.schedule = std::move(schedule);
  j.action = types::CronActionAlternatives::SystemEvent{"tick"};
  j.delivery = types::CronDeliveryAlternatives::None{};
  j.created_at = created;
  return j;
}

inline types::CronSchedule every(std::uint64_t secs) { return types::CronScheduleAlternatives::Every{secs}; }

class CronStoreTest : public ::testing::Test {
 protected:
  base::Timestamp now_ = at_time("2026-01-05T10:00:00Z");
  kestovan::test::TempDir dir_;
  CronScheduler store_{dir_.path(), 100, [this] { return now_; }};
  types::AgentId agent_ = agent_id("11111111-1111-4111-8111-111111111111");

  types::CronJob job(std::string name, types::CronSchedule schedule = every(60)) {
    return make_job(std::move(name), agent_, std::move(schedule), now_);
  }
  types::CronJobId add(types::CronJob j, bool one_shot = false) {
    auto id = store_.add_job(std::move(j), one_shot);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().to_string());
    return id.value_or(types::CronJobId{});
  }
  JobMeta meta(const types::CronJobId& id) {
    auto m = store_.get_meta(id);
    EXPECT_TRUE(m.has_value());
    return m.value_or(JobMeta{});
  }
};

}  // namespace kestovan::kernel::cron::test_support
