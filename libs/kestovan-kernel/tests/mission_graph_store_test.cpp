#include "kestovan/kernel/mission_graph_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "kestovan/kernel/mission_events.hpp"
#include "plix/memory/mission_query.hpp"
#include "plix/memory/store.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
namespace pm = plix::memory;

class CapturingSink : public MissionEventSink {
 public:
  void emit(const types::MissionEventData& event) override { events.push_back(event); }
  std::vector<types::MissionEventData> events;
};

pm::PlixMemoryNode mission_node(const std::string& agent, const std::string& id, plix::contracts::MissionState state) {
  plix::contracts::Mission m;
  m.mission_id.value = id;
  m.objective_md = "Port the\n  billing service  ";
  m.state = state;
  m.milestone_ids = {"m1"};
  m.mission_root = "/srv/work";
  m.created_at = base::Timestamp::from_unix_seconds(1700000000);
  pm::PlixMemoryNode n;
  n.id = base::Uuid::v4();
  n.memory_category = pm::MemoryCategory::Mission;
  n.agent_id = agent;
  n.project_id = "proj";
  n.node_type = pm::MissionPayload{m};
  return n;
}

TEST(MissionGraphStore, TheKernelsMissionStepsRunOverTheAgentsGraphFile) {
  kestovan::test::TempDir home;
  const auto agent = types::AgentId::generate();
  const std::string agent_text = agent.to_string();
  const fs::path path = agent_graph_db_path(home.path(), agent_text);
  fs::create_directories(path.parent_path());
  auto running = mission_node(agent_text, "m-run", plix::contracts::MissionState::Running);
  {
    auto store = pm::SqliteGraphStore::open(path.string());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->write_node(running));
    ASSERT_TRUE((*store)->write_node(mission_node(agent_text, "m-done", plix::contracts::MissionState::Completed)));
    auto feature = pm::PlixMemoryNode::new_fact("feature stand-in", base::Uuid::v4(), 0.5F);
    ASSERT_TRUE((*store)->write_node(feature));
    ASSERT_TRUE((*store)->insert_graph_edge_checked(running.id, feature.id, "HAS_FEATURE"));
  }
  const auto graph = plix_mission_graph_opener();

  CapturingSink sink;
  resume_active_missions_on_startup(graph, home.path(), agent, sink);
  ASSERT_EQ(sink.events.size(), 1U);
  const base::Value* kind = sink.events[0].json.find("event");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->text, "mission_resume_required");
  EXPECT_EQ(sink.events[0].json.find("mission_id")->text, "m-run");
  EXPECT_EQ(sink.events[0].json.find("objective_preview")->text, "Port the billing service");

  // The stall guard's move: read, change state, save into the same node.
  auto lifecycle = KernelMissionLifecycle::for_agent(graph, home.path(), agent_text);
  auto found = lifecycle.find_mission_node("m-run");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->first, running.id);
  auto mission = found->second;
  mission.state = MissionState::OrchestratorTurn;
  mission.last_orchestrator_turn_at = base::Timestamp::from_unix_seconds(1700000500);
  ASSERT_TRUE(lifecycle.save_mission(mission));
  EXPECT_EQ(lifecycle.find_mission_node("absent").error().to_string(), "not found: mission not found: absent");

  auto store = pm::SqliteGraphStore::open(path.string());
  ASSERT_TRUE(store);
  auto node = (*store)->read_node(running.id);
  ASSERT_TRUE(node && *node);
  const auto& stored = (**node).node_type.get_if<pm::MissionPayload>()->mission;
  EXPECT_EQ(stored.state, plix::contracts::MissionState::OrchestratorTurn);
  EXPECT_EQ(stored.last_orchestrator_turn_at, base::Timestamp::from_unix_seconds(1700000500));
  EXPECT_EQ(stored.mission_root, std::optional<std::string>("/srv/work"));
  EXPECT_EQ(stored.objective_md, "Port the\n  billing service  ");
  EXPECT_EQ((**node).project_id, std::optional<std::string>("proj"));
  EXPECT_EQ((**node).agent_id, agent_text);
  // Saving updated the node in place: the mission keeps its feature edge.
  EXPECT_EQ((*store)->walk_edges(running.id, "HAS_FEATURE")->size(), 1U);
  auto active = pm::find_active_missions(**store, agent_text);
  ASSERT_EQ(active->size(), 1U);
  EXPECT_EQ(active->front().state, plix::contracts::MissionState::OrchestratorTurn);
}

TEST(MissionGraphStore, AnAgentWithoutAGraphFileGetsNone) {
  kestovan::test::TempDir home;
  const auto agent = types::AgentId::generate();
  CapturingSink sink;
  resume_active_missions_on_startup(plix_mission_graph_opener(), home.path(), agent, sink);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_FALSE(fs::exists(agent_graph_db_path(home.path(), agent.to_string())));
}

}  // namespace
}  // namespace kestovan::kernel
