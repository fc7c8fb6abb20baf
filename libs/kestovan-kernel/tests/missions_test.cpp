#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/mission_events.hpp"
#include "kestovan/kernel/mission_migration_smoke.hpp"
#include "kestovan/kernel/mission_stall_guard.hpp"
#include "kestovan/kernel/registry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "plix/memory/store.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::KernelTest;
using testing::Runtime;
using MissionRecordEvent = plix::contracts::MissionEvent;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const Mission* mission_of(const MissionGraphNode& n) {
  const auto* p = n.node_type.get_if<plix::memory::MissionPayload>();
  return p ? &p->mission : nullptr;
}

// Graph-memory files held in memory, one per path; opening touches the file as the real
// store does. `newest_progress` is the time of a mission's latest progress record.
class FakeGraph : public MissionGraphStoreOpener {
 public:
  struct File {
    std::vector<MissionGraphNode> nodes;
    std::map<std::string, std::int64_t> newest_progress;
    bool broken = false;
  };

  File& file(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return files_[path];
  }
  // Adds a mission node to the agent's file and creates the file on disk.
  void add_mission(const fs::path& home, const types::AgentId& agent, std::string id, MissionState state,
                   std::optional<std::int64_t> progress_at = std::nullopt) {
    const fs::path path = agent_graph_db_path(home, agent.to_string());
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "";
    MissionGraphNode node;
    node.id = base::Uuid::v4();
    node.node_type = plix::memory::MissionPayload{Mission{.mission_id = {id}, .state = state}};
    node.memory_category = plix::memory::MemoryCategory::Mission;
    node.edges.push_back({.target_id = base::Uuid::v4(), .label = "kept"});
    std::lock_guard lock(mutex_);
    files_[path].nodes.push_back(node);
    if (progress_at) files_[path].newest_progress[id] = *progress_at;
  }
  std::optional<Mission> mission(const fs::path& home, const types::AgentId& agent, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& n : files_[agent_graph_db_path(home, agent.to_string())].nodes)
      if (const Mission* m = mission_of(n); m && m->mission_id.value == id) return *m;
    return std::nullopt;
  }

  std::expected<std::unique_ptr<MissionGraphStore>, std::string> open(const fs::path& path) override;

 private:
  friend class FakeStore;
  std::mutex mutex_;
  std::map<fs::path, File> files_;
};

class FakeStore : public MissionGraphStore {
 public:
  FakeStore(FakeGraph& graph, fs::path path) : graph_(graph), path_(std::move(path)) {}

  std::expected<std::vector<MissionSummary>, std::string> find_active_missions(std::string_view) override {
    std::lock_guard lock(graph_.mutex_);
    std::vector<MissionSummary> out;
    for (const auto& n : file().nodes)
      if (const Mission* m = mission_of(n);
          m && m->state != MissionState::Completed && m->state != MissionState::Cancelled)
        out.push_back({m->mission_id.value, m->state, "objective of " + m->mission_id.value});
    return out;
  }
  std::expected<std::pair<base::Uuid, Mission>, std::string> mission_subgraph(std::string_view,
                                                                              std::string_view mission_id) override {
    std::lock_guard lock(graph_.mutex_);
    for (const auto& n : file().nodes)
      if (const Mission* m = mission_of(n); m && m->mission_id.value == mission_id) return std::pair{n.id, *m};
    return std::unexpected("mission not found: " + std::string(mission_id));
  }
  std::expected<std::uint32_t, std::string> count_progress_events_since(std::string_view, std::string_view mission_id,
                                                                        std::int64_t since) override {
    std::lock_guard lock(graph_.mutex_);
    auto& progress = file().newest_progress;
    auto it = progress.find(std::string(mission_id));
    return it != progress.end() && it->second >= since ? 1u : 0u;
  }
  std::expected<std::optional<MissionGraphNode>, std::string> read_node(const base::Uuid& id) override {
    std::lock_guard lock(graph_.mutex_);
    for (const auto& n : file().nodes)
      if (n.id == id) return n;
    return std::optional<MissionGraphNode>();
  }
  std::expected<void, std::string> persist_node(const MissionGraphNode& node) override {
    std::lock_guard lock(graph_.mutex_);
    for (auto& n : file().nodes)
      if (n.id == node.id) n = node;
    return {};
  }
  std::expected<std::vector<MissionGraphNode>, std::string> find_by_type(std::string_view) override {
    std::lock_guard lock(graph_.mutex_);
    std::vector<MissionGraphNode> out;
    for (const auto& n : file().nodes)
      if (mission_of(n)) out.push_back(n);
    return out;
  }

 private:
  FakeGraph::File& file() { return graph_.files_[path_]; }  // under graph_.mutex_
  FakeGraph& graph_;
  fs::path path_;
};

std::expected<std::unique_ptr<MissionGraphStore>, std::string> FakeGraph::open(const fs::path& path) {
  if (file(path).broken) return std::unexpected(std::string("file is not a database"));
  std::ofstream(path, std::ios::app) << "";
  return std::make_unique<FakeStore>(*this, path);
}

class Missions : public KernelTest {
 protected:
  std::shared_ptr<DuskwellKernel> boot_with_graph() {
    auto k = boot();
    k->services().mission_graph = graph;
    return k;
  }
  types::AgentId spawn(DuskwellKernel& k, const std::string& name, bool missions) {
    types::AgentManifest m;
    m.name = name;
    m.mission.enabled = missions;
    auto id = k.spawn_agent_with_parent(m, std::nullopt);
    EXPECT_TRUE(id) << id.error().to_string();
    return *id;
  }
  // The mission events stored for a mission, in order: their kinds, or their rows whole.
  std::vector<std::string> stored(DuskwellKernel& k, const std::string& mission_id, const char* column) {
    auto conn = k.memory()->pool()->acquire();
    auto st =
        (*conn)->prepare(std::string("SELECT ") + column + " FROM mission_events WHERE mission_id = ?1 ORDER BY rowid");
    EXPECT_TRUE(st->bind_text(1, mission_id));
    std::vector<std::string> rows;
    while (st->step().value_or(false)) rows.emplace_back(st->column_text_view(0));
    return rows;
  }
  std::vector<std::string> stored_kinds(DuskwellKernel& k, const std::string& mission_id) {
    return stored(k, mission_id, "json_extract(event_json, '$.event')");
  }
  std::vector<std::string> stored_rows(DuskwellKernel& k, const std::string& mission_id) {
    return stored(k, mission_id, "event_json");
  }

  std::shared_ptr<FakeGraph> graph = std::make_shared<FakeGraph>();
};

TEST_F(Missions, StalledRunningMissionsGoBackToTheOrchestratorOnce) {
  auto k = boot_with_graph();
  const fs::path& h = k->config().home_dir;
  const auto agent = spawn(*k, "worker", true);
  const auto other = spawn(*k, "plain", false);
  graph->add_mission(h, agent, "fresh", MissionState::Running, unix_now() - 29 * 60);
  graph->add_mission(h, agent, "stale", MissionState::Running, unix_now() - 31 * 60);
  graph->add_mission(h, agent, "no-features", MissionState::Running);
  graph->add_mission(h, agent, "paused", MissionState::Paused);
  graph->add_mission(h, agent, "waiting", MissionState::AwaitingInput);
  graph->add_mission(h, other, "elsewhere", MissionState::Running);

  test::LogCapture log("kernel");
  const auto before = base::Timestamp::now();
  auto checked = run_mission_stall_check(*k);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(graph->mission(h, agent, "fresh")->state, MissionState::Running);
  EXPECT_EQ(graph->mission(h, agent, "paused")->state, MissionState::Paused);
  EXPECT_EQ(graph->mission(h, agent, "waiting")->state, MissionState::AwaitingInput);
  EXPECT_EQ(graph->mission(h, other, "elsewhere")->state, MissionState::Running);  // missions off: never examined
  for (const char* id : {"stale", "no-features"}) {
    const auto m = graph->mission(h, agent, id);
    EXPECT_EQ(m->state, MissionState::OrchestratorTurn) << id;
    ASSERT_TRUE(m->last_orchestrator_turn_at) << id;
    EXPECT_GE(m->last_orchestrator_turn_at->unix_seconds(), before.unix_seconds());
    const plix::contracts::MissionId mid{id};
    EXPECT_EQ(stored_rows(*k, id),
              (std::vector<std::string>{plix::contracts::mission_event_json(MissionRecordEvent::OrchestratorOverride{
                                            mid, std::string(kStallGuardReason)}),
                                        plix::contracts::mission_event_json(MissionRecordEvent::MissionStateChanged{
                                            mid, MissionState::Running, MissionState::OrchestratorTurn})}));
  }
  EXPECT_TRUE(log.has("info Mission transitioned to orchestrator turn (stall guard) agent_id=" + agent.to_string() +
                      " mission_id=stale"));

  ASSERT_TRUE(run_mission_stall_check(*k));  // already handed back: left alone
  EXPECT_EQ(stored_kinds(*k, "stale").size(), 2u);
}

TEST_F(Missions, AnUnreadableGraphEndsTheCheckWithItsError) {
  auto k = boot_with_graph();
  const auto agent = spawn(*k, "worker", true);
  graph->add_mission(k->config().home_dir, agent, "m", MissionState::Running);
  graph->file(agent_graph_db_path(k->config().home_dir, agent.to_string())).broken = true;
  auto checked = run_mission_stall_check(*k);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "file is not a database");
}

TEST_F(Missions, TheGuardRunsOnItsTickAndEndsOnShutdown) {
  auto k = boot_with_graph();
  const auto agent = spawn(*k, "worker", true);
  graph->add_mission(k->config().home_dir, agent, "m", MissionState::Running);
  k->set_background_timings({.shutdown_wait = 30s, .mission_stall_check_period = 10ms});
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(eventually(
      [&] { return graph->mission(k->config().home_dir, agent, "m")->state == MissionState::OrchestratorTurn; }));
  ASSERT_TRUE(eventually([&] { return test::run(k->event_bus()->history(10)).size() >= 2; }));
  k->shutdown();
  EXPECT_EQ(k->running_background_tasks(), 0u);
}

TEST_F(Missions, StartupResumeAnnouncesMissionsThatWereUnderWay) {
  auto k = boot_with_graph();
  const fs::path& h = k->config().home_dir;
  const auto agent = spawn(*k, "worker", true);
  const auto fresh = spawn(*k, "fresh", true);
  const std::pair<const char*, MissionState> rows[] = {
      {"running", MissionState::Running},       {"paused", MissionState::Paused},
      {"turn", MissionState::OrchestratorTurn}, {"waiting", MissionState::AwaitingInput},
      {"init", MissionState::Initializing},     {"done", MissionState::Completed},
      {"cancelled", MissionState::Cancelled}};
  for (const auto& [id, state] : rows) graph->add_mission(h, agent, id, state);

  KernelMissionEventSink sink(k->event_bus(), k->memory(), agent, std::nullopt);
  resume_active_missions_on_startup(graph, h, agent, sink);
  for (const auto& [id, state] : rows) {
    const bool under_way =
        state == MissionState::Running || state == MissionState::Paused || state == MissionState::OrchestratorTurn;
    EXPECT_EQ(stored_kinds(*k, id),
              under_way ? std::vector<std::string>{"mission_resume_required"} : std::vector<std::string>{})
        << id;
  }
  EXPECT_EQ(stored_rows(*k, "paused"),
            (std::vector<std::string>{plix::contracts::mission_event_json(MissionRecordEvent::MissionResumeRequired{
                plix::contracts::MissionId{"paused"}, "objective of paused", MissionState::Paused})}));

  KernelMissionEventSink fresh_sink(k->event_bus(), k->memory(), fresh, std::nullopt);
  resume_active_missions_on_startup(graph, h, fresh, fresh_sink);
  EXPECT_FALSE(fs::exists(agent_graph_db_path(h, fresh.to_string())));  // never creates a graph
}

// Through the agents' real graph store: a mission under way when the kernel starts its background
// work is announced on the event bus, to everyone, as well as stored.
TEST_F(Missions, StartupResumeIsPublishedOnTheBus) {
  auto k = boot();
  const fs::path& h = k->config().home_dir;
  const auto agent = spawn(*k, "worker", true);
  {
    fs::create_directories(agent_graph_db_path(h, agent.to_string()).parent_path());
    auto store = plix::memory::SqliteGraphStore::open(agent_graph_db_path(h, agent.to_string()).string());
    ASSERT_TRUE(store) << store.error();
    MissionGraphNode node;
    node.agent_id = agent.to_string();
    node.memory_category = plix::memory::MemoryCategory::Mission;
    node.node_type = plix::memory::MissionPayload{
        Mission{.mission_id = {"m-bus"}, .objective_md = "Ship the release", .state = MissionState::Running}};
    ASSERT_TRUE((*store)->write_node(node));
  }
  k->set_background_timings({.shutdown_wait = 30s});
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  const auto resume_event = [&]() -> std::optional<types::Event> {
    for (auto& e : test::run(k->event_bus()->history(100)))
      if (const auto* m = e.payload.get_if<types::MissionEventData>();
          m && m->json.find("event") && m->json.find("event")->text == "mission_resume_required")
        return e;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return resume_event().has_value(); }));
  const auto e = *resume_event();
  EXPECT_EQ(e.source, agent);
  EXPECT_TRUE(e.target.get_if<types::EventTarget::Broadcast>());
  EXPECT_EQ(*base::emit_json(e.payload.get_if<types::MissionEventData>()->json),
            plix::contracts::mission_event_json(MissionRecordEvent::MissionResumeRequired{
                plix::contracts::MissionId{"m-bus"}, "Ship the release", MissionState::Running}));
  EXPECT_EQ(stored_kinds(*k, "m-bus"), std::vector<std::string>{"mission_resume_required"});
  k->shutdown();
}

TEST_F(Missions, SavingWritesOnlyIntoAnExistingMissionNode) {
  auto k = boot_with_graph();
  const fs::path& h = k->config().home_dir;
  const auto agent = spawn(*k, "worker", true);
  graph->add_mission(h, agent, "m", MissionState::Running);
  auto store = KernelMissionLifecycle::for_agent(graph, h, agent.to_string());
  EXPECT_EQ(store.db_path(), h / "agents" / agent.to_string() / "plix_memory.db");

  auto missing = store.save_mission(Mission{.mission_id = {"nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not found: mission not found: nope");

  auto found = store.find_mission_node("m");
  ASSERT_TRUE(found);
  Mission changed = found->second;
  changed.state = MissionState::Paused;
  ASSERT_TRUE(store.save_mission(changed));
  const auto& node = graph->file(store.db_path()).nodes.at(0);
  EXPECT_EQ(node.id, found->first);
  EXPECT_EQ(mission_of(node)->state, MissionState::Paused);
  EXPECT_EQ(node.memory_category, plix::memory::MemoryCategory::Mission);
  ASSERT_EQ(node.edges.size(), 1U);
  EXPECT_EQ(node.edges[0].label, "kept");

  // Without an opener the agent's own graph store is used: the fake's empty file holds no mission.
  auto own = KernelMissionLifecycle::for_agent(nullptr, h, agent.to_string()).find_mission_node("m");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().to_string(), "not found: mission not found: m");
}

TEST_F(Missions, MigrationSmokeTestOpensEveryExistingGraphAndNothingElse) {
  auto k = boot_with_graph();
  const fs::path& h = k->config().home_dir;
  const auto broken = spawn(*k, "broken", false);
  const auto two = spawn(*k, "two", false);
  const auto none = spawn(*k, "none", true);
  graph->add_mission(h, broken, "x", MissionState::Running);
  graph->file(agent_graph_db_path(h, broken.to_string())).broken = true;
  graph->add_mission(h, two, "a", MissionState::Running);
  graph->add_mission(h, two, "b", MissionState::Completed);

  test::LogCapture log("kernel");
  smoke_test_all_agents(graph, h, k->registry());
  EXPECT_EQ(log.count("warning mission migration smoke: open failed agent_id=" + broken.to_string()), 1u) << log.text();
  EXPECT_TRUE(log.has("debug mission migration smoke: ok agent_id=" + two.to_string() + " mission_nodes=2"))
      << log.text();
  EXPECT_EQ(log.count("debug mission migration smoke"), 1u);
  EXPECT_FALSE(fs::exists(agent_graph_db_path(h, none.to_string())));
}

}  // namespace
}  // namespace kestovan::kernel
