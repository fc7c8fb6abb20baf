#include "kestovan/memory/mission_stats.hpp"

#include <gtest/gtest.h>

#include "kestovan/memory/paired_devices.hpp"
#include "memory_fixture.hpp"

namespace kestovan::memory {
namespace {

class MissionStatsTest : public testing::SubstrateTest {};

TEST_F(MissionStatsTest, UpsertLoadAndCareerBadges) {
  MissionStatsRow row;
  row.mission_id = "m1";
  row.agent_id = "a1";
  row.state = "running";
  row.expected_tool_calls = 4;
  ASSERT_TRUE(upsert_mission_stats(substrate->pool(), row));
  row.state = "completed";
  row.features_shipped = 12;
  row.clean_run = true;
  row.effort_pct = 80;
  row.started_at = "2025-01-01T00:00:00+00:00";
  ASSERT_TRUE(upsert_mission_stats(substrate->pool(), row));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mission_stats"), 1);
  auto loaded = load_mission_stats(substrate->pool(), "m1", "a1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, row);
  EXPECT_FALSE(*load_mission_stats(substrate->pool(), "m1", "other"));

  auto career = agent_career_stats(substrate->pool(), "a1");
  ASSERT_TRUE(career);
  EXPECT_EQ(career->missions_completed, 1u);
  EXPECT_EQ(career->badges, (std::vector<std::string>{"first_mission", "ten_features", "clean_run"}));

  MissionStatsRow cancelled;
  cancelled.mission_id = "m2";
  cancelled.agent_id = "a2";
  cancelled.state = "cancelled";
  cancelled.clean_run = true;
  ASSERT_TRUE(upsert_mission_stats(substrate->pool(), cancelled));
  cancelled.mission_id = "m3";
  cancelled.state = "Completed";
  ASSERT_TRUE(upsert_mission_stats(substrate->pool(), cancelled));
  auto c2 = agent_career_stats(substrate->pool(), "a2");
  EXPECT_EQ(c2->missions_cancelled, 1u);
  EXPECT_EQ(c2->missions_completed, 0u);
  EXPECT_EQ(c2->badges, (std::vector<std::string>{"clean_run"}));
  EXPECT_TRUE(agent_career_stats(substrate->pool(), "nobody")->badges.empty());
}

TEST_F(MissionStatsTest, RollupWindowAndEvents) {
  exec(
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, "
      "cost_usd, tool_calls, mission_id) VALUES "
      "('u1', 'a1', '2025-01-01T10:00:00+00:00', 'm', 10, 5, 0.5, 1, 'm1'),"
      "('u2', 'a2', '2025-01-01T11:00:00+00:00', 'm', 20, 5, 0.25, 2, 'm1'),"
      "('u3', 'a1', '2025-01-02T11:00:00+00:00', 'm', 99, 99, 9, 9, 'm1')");
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, est_input_cost_saved_usd) "
      "VALUES ('e1', 'a1', '2025-01-01T10:30:00+00:00', 'x', 0.125)");
  auto r =
      rollup_mission_usage(substrate->pool(), "a1", "m1", "2025-01-01T00:00:00+00:00", "2025-01-01T23:59:59+00:00");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input_tokens, 30u);
  EXPECT_EQ(r->output_tokens, 10u);
  EXPECT_DOUBLE_EQ(r->cost_usd, 0.75);
  EXPECT_EQ(r->tool_calls, 3u);
  EXPECT_DOUBLE_EQ(r->eco_saved_usd, 0.125);
  auto empty = rollup_mission_usage(substrate->pool(), "a1", "none", "a", "b");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->input_tokens, 0u);

  const auto agent = types::AgentId::generate();
  ASSERT_TRUE(append_mission_event(substrate->pool(), agent, std::string("   "), "{}"));
  ASSERT_TRUE(append_mission_event(substrate->pool(), agent, std::string(" m1 "), R"({"k":1})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mission_events WHERE mission_id IS NULL"), 1);
  EXPECT_EQ(text("SELECT mission_id FROM mission_events WHERE id = 2"), "m1");
}

TEST_F(MissionStatsTest, PairedDevices) {
  EXPECT_TRUE(substrate->load_paired_devices()->empty());
  ASSERT_TRUE(substrate->save_paired_device("d1", "Phone", "ios", "t0", "t1", std::nullopt));
  ASSERT_TRUE(substrate->save_paired_device("d1", "Renamed", "ios", "t0", "t2", "tok"));
  auto devices = substrate->load_paired_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["display_name"], "Renamed");
  EXPECT_EQ((*devices)[0]["push_token"], "tok");
  ASSERT_TRUE(substrate->save_paired_device("d2", "Tab", "android", "t0", "t1", std::nullopt));
  ASSERT_TRUE(substrate->remove_paired_device("d1"));
  ASSERT_TRUE(substrate->remove_paired_device("never"));
  devices = substrate->load_paired_devices();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["push_token"], nullptr);
}

}  // namespace
}  // namespace kestovan::memory
