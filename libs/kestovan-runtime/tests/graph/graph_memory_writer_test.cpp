// The graph-memory writer over real plix_memory.db files with a clock the tests set.

#include "kestovan/runtime/graph/graph_memory_writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "kestovan/base/file.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/runtime/graph/graph_turn_memory.hpp"
#include "kestovan/runtime/graph/memory_project_scope.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::graph {
namespace {

using plix::memory::EpisodicNode;
using plix::memory::PlixMemoryNode;
using plix::memory::ProceduralNode;
using plix::memory::SemanticNode;

constexpr std::string_view kAgent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

struct Notice {
  std::string agent;
  std::string kind;
  std::optional<GraphMemoryWriteProvenance> prov;
  bool lock_free = false;  // the writer's lock could be taken from inside the hook
};

// One agent's graph in a temp home, a settable clock and the notices its writer sent.
struct WriterFixture {
  test::TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Notice>> notices = std::make_shared<std::vector<Notice>>();
  std::shared_ptr<GraphMemoryWriter> writer = open();

  std::shared_ptr<GraphMemoryWriter> open(bool with_hook = true) {
    auto self_writer = std::make_shared<std::weak_ptr<GraphMemoryWriter>>();
    GraphMemoryWriteHook hook;
    if (with_hook)
      hook = std::make_shared<
          const std::function<void(std::string, std::string, std::optional<GraphMemoryWriteProvenance>)>>(
          [mu = mu, notices = notices, self_writer](std::string a, std::string k,
                                                    std::optional<GraphMemoryWriteProvenance> p) {
            bool free = false;
            if (auto w = self_writer->lock()) free = w->try_lock().has_value();
            std::lock_guard l(*mu);
            notices->push_back({std::move(a), std::move(k), std::move(p), free});
          });
    auto w = GraphMemoryWriter::open_with_notify(kAgent, std::move(hook),
                                                 {.home = dir.path(), .clock = [now = now] { return now->load(); }});
    EXPECT_TRUE(w.has_value()) << w.error();
    *self_writer = *w;
    return *w;
  }
  std::filesystem::path db() const { return dir.path() / "agents" / std::string(kAgent) / "plix_memory.db"; }
  plix::memory::SqliteGraphStore& store() { return writer->graph()->memory.store(); }
  PlixMemoryNode read(const base::Uuid& id) {
    auto n = store().read_node(id);
    EXPECT_TRUE(n && *n);
    return **n;
  }
  std::optional<base::Uuid> turn(agent_loop::TurnEpisodeRecord r = {}) { return test::run(writer->record_turn(r)); }
  std::vector<Notice> sent() {
    std::lock_guard l(*mu);
    return *notices;
  }
};

TEST(GraphMemoryWriterEpisodes, FollowsChainsToTheNewestEpisodeOfTheLastSevenDays) {
  struct Case {
    std::int64_t gap;
    bool chained;
  };
  for (const Case c : {Case{604800, true}, Case{604801, false}, Case{0, true}}) {
    SCOPED_TRACE(c.gap);
    WriterFixture f;
    auto first = f.turn();
    ASSERT_TRUE(first);
    EXPECT_FALSE(f.read(*first).node_type.get_if<EpisodicNode>()->follows_episode_id);
    *f.now += c.gap;
    auto second = f.turn({.tools = {"a", "b"}});
    ASSERT_TRUE(second);
    const auto ep = *f.read(*second).node_type.get_if<EpisodicNode>();
    EXPECT_EQ(ep.timestamp, f.now->load());
    auto walked = f.store().walk_edges(*second, "follows");
    ASSERT_TRUE(walked);
    if (c.chained) {
      EXPECT_EQ(ep.follows_episode_id, first->to_string());
      ASSERT_EQ(walked->size(), 1U);
      EXPECT_EQ(walked->front().id, *first);
    } else {
      EXPECT_FALSE(ep.follows_episode_id);
      EXPECT_TRUE(walked->empty());
    }
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].prov->summary, "Episode recorded (" + first->to_string() + ")");
    EXPECT_EQ(sent[1].prov->summary, "Tools: a, b");
  }
}

// Turns of one second follow each other, not the first of that second.
TEST(GraphMemoryWriterEpisodes, TurnsOfOneSecondChainInTheOrderWritten) {
  WriterFixture f;
  std::vector<base::Uuid> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = f.turn();
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_EQ(f.read(ids[i]).node_type.get_if<EpisodicNode>()->follows_episode_id, ids[i - 1].to_string()) << i;
}

TEST(GraphMemoryWriterEpisodes, StoresTheTurnAndNotifiesAfterTheLockIsReleased) {
  WriterFixture f;
  auto id = f.turn({.tools = {"shell"},
                    .vitals_gate = "warn",
                    .vitals_phase = "act",
                    .vitals_trust = 0.25F,
                    .trace = nlohmann::json{{"trace_id", "tr-1"}, {"step", 2}},
                    .tags = {"x", "y", "x"},
                    .project_id = "  proj-a  "});
  ASSERT_TRUE(id);
  const auto node = f.read(*id);
  EXPECT_EQ(node.agent_id, kAgent);
  EXPECT_EQ(node.project_id, "proj-a");
  const auto& ep = *node.node_type.get_if<EpisodicNode>();
  EXPECT_EQ(ep.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ep.tool_calls, ep.tools_invoked);
  EXPECT_NE(ep.turn_id, node.id);
  EXPECT_EQ(ep.vitals_gate, "warn");
  EXPECT_EQ(ep.vitals_trust, 0.25F);
  EXPECT_EQ((*ep.trace_event)["step"], 2);

  // Blank project and a trace id that is not a string: neither reaches the node or notice.
  *f.now += 1;
  auto plain = f.turn({.trace = nlohmann::json{{"trace_id", 7}}, .project_id = "   "});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(f.read(*plain).project_id);
  EXPECT_EQ((*f.read(*plain).node_type.get_if<EpisodicNode>()->trace_event)["trace_id"], 7);

  *f.now += 1;
  test::run(f.writer->record_delegation({"agent_send"}, "agent-b"));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3U);
  for (const auto& n : sent) {
    EXPECT_EQ(n.agent, kAgent);
    EXPECT_TRUE(n.lock_free);
    EXPECT_EQ(n.prov->node_kind, "episode");
  }
  EXPECT_EQ(sent[0].kind, "episode");
  EXPECT_EQ(sent[0].prov->reason, "turn_complete");
  EXPECT_EQ(sent[0].prov->node_ids, std::vector<std::string>{id->to_string()});
  EXPECT_EQ(sent[0].prov->trace_id, "tr-1");
  EXPECT_FALSE(sent[1].prov->trace_id);
  EXPECT_EQ(sent[2].kind, "delegation");
  EXPECT_EQ(sent[2].prov->reason, "delegation_episode");
  EXPECT_EQ(sent[2].prov->summary, "Tools: agent_send");
  auto delegated = f.read(*base::Uuid::parse(sent[2].prov->node_ids.at(0)));
  EXPECT_EQ(delegated.node_type.get_if<EpisodicNode>()->delegation_to, "agent-b");
  EXPECT_EQ(delegated.node_type.get_if<EpisodicNode>()->follows_episode_id, plain->to_string());
}

TEST(GraphMemoryWriterEpisodes, AStoreThatRefusesTheWriteGivesNothingAndNoNotice) {
  WriterFixture f;
  auto first = f.turn();
  ASSERT_TRUE(first);
  {
    auto conn = base::SqliteConnection::open(f.db().string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->exec("CREATE TRIGGER refuse BEFORE INSERT ON plix_graph_nodes "
                      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  }
  test::LogCapture logs("runtime");
  EXPECT_FALSE(f.turn({.tools = {"a"}}));
  EXPECT_FALSE(test::run(f.writer->record_pattern_with_outcome("p", {"a"}, {}, {}, 1.0F)));
  test::run(f.writer->record_fact_with_tags("f", {}, {}, base::Uuid::v4(), 0.5F));
  EXPECT_EQ(f.sent().size(), 1U);
  EXPECT_TRUE((logs.text().find("PLIX graph memory: failed to write episode") != std::string::npos));
  EXPECT_TRUE((logs.text().find("PLIX graph memory: failed to write procedural pattern") != std::string::npos));
  EXPECT_TRUE((logs.text().find("PLIX graph memory: failed to write fact") != std::string::npos));
  EXPECT_TRUE((logs.text().find("refused by test") != std::string::npos));
  auto edges = f.store().walk_edges_to(*first, "follows");
  ASSERT_TRUE(edges);
  EXPECT_TRUE(edges->empty());
}

// A finished turn's writes commit once; a part that fails leaves the others, and the notices
// follow in order once the lock is free. A refused episode leaves nothing at all.
TEST(GraphMemoryWriterEpisodes, ATurnBatchCommitsOnceAndNotifiesInOrder) {
  WriterFixture f;
  int commits = 0;
  sqlite3_commit_hook(
      f.store().connection().raw(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  const auto batch = [] {
    agent_loop::TurnWriteBatch b;
    b.episode.tools = {"file_read"};
    b.facts = {{"User likes tea", {"topic:use"}, std::nullopt, 0.8F},
               {"unstorable", {}, std::nullopt, std::numeric_limits<float>::quiet_NaN()}};
    b.pattern = agent_loop::TurnPatternRecord{"read", {"file_read"}, "trace-1", std::nullopt, 1.0F};
    b.trajectory.session_id = "s1";
    b.trajectory.tools = {"file_read"};
    return b;
  };
  test::LogCapture logs("runtime");
  const auto out = test::run(f.writer->record_turn_batch(batch()));
  sqlite3_commit_hook(f.store().connection().raw(), nullptr, nullptr);
  ASSERT_TRUE(out.episode);
  EXPECT_EQ(commits, 1);
  ASSERT_TRUE(out.pattern);
  EXPECT_EQ(out.pattern->pattern_observation_count, 1u);
  EXPECT_TRUE((logs.text().find("PLIX graph memory: failed to write fact") != std::string::npos));

  auto facts = f.store().find_by_type("semantic");
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_EQ(facts->front().node_type.get_if<SemanticNode>()->source_episode_id, out.episode->to_string());
  auto trajectories = f.store().list_trajectories_for_agent(kAgent, 10, std::nullopt);
  ASSERT_TRUE(trajectories);
  ASSERT_EQ(trajectories->size(), 1u);
  EXPECT_EQ(trajectories->front().episode_id, *out.episode);

  std::vector<std::string> kinds;
  for (const auto& n : f.sent()) {
    kinds.push_back(n.kind);
    EXPECT_TRUE(n.lock_free) << n.kind;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"episode", "fact", "procedural", "trajectory"}));

  {
    auto conn = base::SqliteConnection::open(f.db().string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->exec("CREATE TRIGGER refuse BEFORE INSERT ON plix_graph_nodes WHEN NEW.node_type = 'episode' "
                      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  }
  EXPECT_FALSE(test::run(f.writer->record_turn_batch(batch())).episode);
  EXPECT_EQ(f.sent().size(), 4u);
  EXPECT_EQ(f.store().find_by_type("semantic")->size(), 1u);
  auto pattern = f.store().find_by_type("procedural");
  ASSERT_TRUE(pattern);
  ASSERT_EQ(pattern->size(), 1u);
  EXPECT_EQ(pattern->front().node_type.get_if<ProceduralNode>()->pattern_observation_count, 1u);
}

// The batch's full-text rows go in after its last part: a search right after the turn finds
// each node it wrote, indexed at the node's own rowid, and nothing of a part that was undone.
TEST(GraphMemoryWriterEpisodes, ASearchAfterATurnBatchFindsWhatTheTurnWrote) {
  WriterFixture f;
  const auto batch = [](std::string tool) {
    agent_loop::TurnWriteBatch b;
    b.episode.tools = {tool};
    b.facts = {{"Teapot " + tool + " fact", {}, std::nullopt, 0.8F}};
    b.pattern = agent_loop::TurnPatternRecord{"p", {tool}, std::nullopt, std::nullopt, 1.0F};
    b.trajectory.session_id = "s-" + tool;
    b.trajectory.tools = {tool};
    return b;
  };
  const auto found = [&](std::string_view word) {
    auto hits = f.store().search_all_nodes_fts_for_agent(kAgent, word, std::nullopt, 50);
    EXPECT_TRUE(hits);
    std::set<std::string> kinds;
    for (const auto& n : *hits) kinds.insert(std::string(n.node_type.kind_name()));
    return kinds;
  };
  auto& c = f.store().connection();
  const auto stray_rows = [&] {
    auto st = c.prepare(
        "SELECT COUNT(*) FROM plix_nodes_fts AS t LEFT JOIN plix_graph_nodes AS n ON n.id = t.node_id "
        "WHERE n.rowid IS NOT t.rowid");
    EXPECT_TRUE(st && st->step());
    return st ? st->column_int64(0) : -1;
  };
  ASSERT_TRUE(test::run(f.writer->record_turn_batch(batch("quokkatool"))).episode);
  EXPECT_EQ(found("quokkatool"), (std::set<std::string>{"episode", "semantic", "procedural", "trajectory"}));
  EXPECT_EQ(stray_rows(), 0);

  {
    auto other = base::SqliteConnection::open(f.db().string());
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON plix_trajectories BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  }
  test::LogCapture logs("runtime");
  ASSERT_TRUE(test::run(f.writer->record_turn_batch(batch("wombattool"))).episode);
  EXPECT_TRUE((logs.text().find("PLIX graph memory: failed to write trajectory") != std::string::npos));
  // The trajectory's node was written and its part undone: neither it nor its row remains.
  EXPECT_EQ(found("wombattool"), (std::set<std::string>{"episode", "semantic", "procedural"}));
  EXPECT_EQ(found("quokkatool"), (std::set<std::string>{"episode", "semantic", "procedural", "trajectory"}));
  EXPECT_EQ(stray_rows(), 0);
}

TEST(GraphMemoryWriterFacts, EveryCallWritesOneTaggedFactWithAByteCutSummary) {
  struct Case {
    std::string fact;
    std::string summary;
  };
  const std::string ascii(200, 'a');
  // 159 ASCII bytes and then a two-byte character: a cut at 160 would split it.
  const std::string split = std::string(159, 'b') + "\u00e9tail";
  for (const Case& c : {Case{ascii, "Fact: " + ascii.substr(0, 160)}, Case{split, "Fact: " + split.substr(0, 159)},
                        Case{"short", "Fact: short"}}) {
    WriterFixture f;
    const auto turn = base::Uuid::v4();
    test::run(f.writer->record_fact_with_tags(c.fact, {"t1", "t2", "t1"}, "p", turn, 1.5F));
    test::run(f.writer->record_fact_with_tags(c.fact, {}, std::nullopt, turn, 0.5F));
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].kind, "fact");
    EXPECT_EQ(sent[0].prov->reason, "fact_extracted");
    EXPECT_EQ(sent[0].prov->node_kind, "semantic");
    EXPECT_EQ(sent[0].prov->summary, c.summary);
    EXPECT_FALSE(sent[0].prov->trace_id);
    EXPECT_NE(sent[0].prov->node_ids, sent[1].prov->node_ids);
    const auto node = f.read(*base::Uuid::parse(sent[0].prov->node_ids.at(0)));
    const auto& fact = *node.node_type.get_if<SemanticNode>();
    EXPECT_EQ(fact.fact, c.fact);
    EXPECT_EQ(fact.confidence, 1.5F);
    EXPECT_EQ(fact.tags, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(fact.source_episode_id, turn.to_string());
    EXPECT_EQ(node.project_id, "p");
  }
}

TEST(GraphMemoryWriterPatterns, ObservationsMoveFitnessAndPromoteOnce) {
  struct Step {
    std::string name;
    float score;
    std::uint32_t count;
    float fitness;
    bool eligible;
    bool just_promoted;
  };
  const std::vector<Step> steps =
      {
          {"first", 1.0F, 1, 1.0F, false, false},   {"", 1.7F, 2, 1.0F, false, false},
          {"", 1.0F, 3, 1.0F, true, true},          {"", 1.0F, 4, 1.0F, true, false},
          {"renamed", -0.2F, 5, 0.7F, true, false},  // low scores never take eligibility back
          {"", 0.0F, 6, 0.49F, true, false},
      };
  WriterFixture f;
  std::optional<base::Uuid> id;
  std::string shown = "first";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    std::optional<std::string> trace = i == 0 ? std::optional<std::string>("tr-0") : std::nullopt;
    auto out = test::run(f.writer->record_pattern_with_outcome(s.name, {"read", "edit"}, trace, {}, s.score));
    ASSERT_TRUE(out);
    if (!s.name.empty()) shown = s.name;
    if (!id) id = out->pattern_id;
    EXPECT_EQ(out->pattern_id, *id);
    EXPECT_EQ(out->pattern_name, shown);
    EXPECT_EQ(out->tool_sequence, (std::vector<std::string>{"read", "edit"}));
    EXPECT_EQ(out->pattern_observation_count, s.count);
    EXPECT_NEAR(out->pattern_fitness, s.fitness, 1e-5);
    EXPECT_EQ(out->prompt_eligible, s.eligible);
    EXPECT_EQ(out->just_promoted, s.just_promoted);
    const auto sent = f.sent().back();
    EXPECT_EQ(sent.kind, "procedural");
    EXPECT_EQ(sent.prov->reason, "pattern_persisted");
    EXPECT_EQ(sent.prov->summary, "Pattern \u201c" + shown + "\u201d: read \u2192 edit");
    EXPECT_EQ(sent.prov->trace_id, trace);
    // The node keeps the first trace id though later writes bring none.
    EXPECT_EQ(f.read(*id).node_type.get_if<ProceduralNode>()->trace_id, "tr-0");
  }

  // 0.8 then 0.0 on a fresh sequence: fitness 0.7 * 0.8 = 0.56.
  auto a = test::run(f.writer->record_pattern_with_outcome("", {"x"}, {}, {}, 0.8F));
  auto b = test::run(f.writer->record_pattern_with_outcome("", {"x"}, {}, {}, 0.0F));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->pattern_id, *id);
  EXPECT_EQ(a->pattern_id, b->pattern_id);
  EXPECT_NEAR(b->pattern_fitness, 0.56F, 1e-5);
  EXPECT_EQ(f.read(b->pattern_id).node_type.get_if<ProceduralNode>()->confidence, 0.0F);
}

TEST(GraphMemoryWriterPatterns, PromotionThresholdsParseByTheirRules) {
  struct MinCase {
    std::optional<std::string_view> text;
    std::uint32_t want;
  };
  for (const MinCase& c : {MinCase{std::nullopt, 3}, MinCase{"0", 3}, MinCase{"word", 3}, MinCase{"1", 1},
                           MinCase{"+5", 5}, MinCase{"-1", 3}, MinCase{"4294967296", 3}, MinCase{"7 ", 3}})
    EXPECT_EQ(pattern_promotion::parse_min_observations(c.text), c.want) << c.text.value_or("(unset)");
  struct FloorCase {
    std::optional<std::string_view> text;
    float want;
  };
  for (const FloorCase& c :
       {FloorCase{std::nullopt, 0.7F}, FloorCase{"1.5", 0.7F}, FloorCase{"nan", 0.7F}, FloorCase{"-0.1", 0.7F},
        FloorCase{"0.25", 0.25F}, FloorCase{"1", 1.0F}, FloorCase{"", 0.7F}})
    EXPECT_EQ(pattern_promotion::parse_fitness_floor(c.text), c.want) << c.text.value_or("(unset)");
}

TEST(GraphMemoryWriterPatterns, WritersOpenedApartLoseNoObservation) {
  WriterFixture f;
  auto other = f.open(false);
  constexpr int kRounds = 40;
  auto hammer = [](std::shared_ptr<GraphMemoryWriter> w) {
    for (int i = 0; i < kRounds; ++i) {
      auto out = test::run(w->record_pattern_with_outcome("shared", {"grep", "edit"}, {}, {}, 0.9F));
      ASSERT_TRUE(out);
      test::run(w->record_turn({.tools = {"grep"}}));
    }
  };
  std::thread a(hammer, f.writer);
  std::thread b(hammer, other);
  a.join();
  b.join();
  auto patterns = f.store().find_by_type("procedural");
  ASSERT_TRUE(patterns);
  ASSERT_EQ(patterns->size(), 1U);
  EXPECT_EQ(patterns->front().node_type.get_if<ProceduralNode>()->pattern_observation_count, 2U * kRounds);
  // Every episode but the first names a predecessor.
  auto episodes = f.store().query_episodes_since(0, 1000);
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), 2U * kRounds);
  std::size_t unlinked = 0;
  for (const auto& e : *episodes) unlinked += e.node_type.get_if<EpisodicNode>()->follows_episode_id ? 0 : 1;
  EXPECT_EQ(unlinked, 1U);
}

// The same test binary, started again with this variable set, is the second process.
constexpr const char* kChildHomeVar = "KESTOVAN_GRAPH_WRITER_CHILD_HOME";

void update_pattern_and_goal(GraphMemoryWriter& w, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(test::run(w.record_pattern_with_outcome("shared", {"grep", "edit"}, {}, {}, 0.9F)));
    test::run(accumulate_session_goal_tool_batch(w, 1));
  }
}

TEST(GraphMemoryWriterProcesses, ASecondProcessLosesNoPatternOrGoalCount) {
  constexpr int kRounds = 40;
  if (const char* child_home = std::getenv(kChildHomeVar)) {
    auto w = GraphMemoryWriter::open_with_notify(kAgent, nullptr, {.home = std::filesystem::path(child_home)});
    ASSERT_TRUE(w) << w.error();
    update_pattern_and_goal(**w, kRounds);
    std::printf("done\n");
    return;
  }
  WriterFixture f;
  ASSERT_TRUE(f.writer->graph()->memory.upsert_session_goal(kAgent, "Ship the release"));
  test::PipedChild child;
  {
    test::EnvGuard home(kChildHomeVar, f.dir.path().string());
    child = test::spawn_with_stdout_pipe(
        "/proc/self/exe", {"--gtest_filter=GraphMemoryWriterProcesses.ASecondProcessLosesNoPatternOrGoalCount"});
  }
  ASSERT_NE(child.pid, 0);
  auto other = f.open(false);
  std::thread apart([&] { update_pattern_and_goal(*other, kRounds); });
  update_pattern_and_goal(*f.writer, kRounds);
  apart.join();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("done\n"), std::string::npos) << out;

  auto patterns = f.store().find_by_type("procedural");
  ASSERT_TRUE(patterns);
  ASSERT_EQ(patterns->size(), 1U);
  EXPECT_EQ(patterns->front().node_type.get_if<ProceduralNode>()->pattern_observation_count, 3U * kRounds);
  auto progress = f.writer->graph()->memory.fetch_session_goal_progress(kAgent);
  ASSERT_TRUE(progress && *progress);
  EXPECT_EQ((*progress)->tool_calls_total, 3U * kRounds);
}

TEST(GraphMemoryWriterHandle, OpensOnlyForAnAgentIdThatIsOnePathComponent) {
  test::TempDir home;
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../other"),
        std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(db_path_in(home.path(), bad));
    EXPECT_FALSE(GraphMemoryWriter::open_with_notify(bad, nullptr, {.home = home.path()}));
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "agents"));
  GraphMemoryWriterOpener opener({.home = home.path()});
  auto w = opener.open_with_notify(std::string(kAgent), nullptr);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(opener.expected_db_path(kAgent), db_path_in(home.path(), kAgent)->string());
  EXPECT_TRUE(std::filesystem::is_regular_file(*db_path_in(home.path(), kAgent)));
  EXPECT_EQ((*w)->agent_id(), kAgent);
  // A writer without a hook still writes.
  EXPECT_TRUE(test::run((*w)->record_turn({})));
}

TEST(GraphMemoryWriterHandle, ProjectScopeTrimsAndKeepsAnEarlierProject) {
  auto node = PlixMemoryNode::new_fact("f", base::Uuid::v4(), 0.5F);
  node.project_id = "kept";
  memory_project_scope::apply_memory_project_id_to_node(node, std::nullopt);
  memory_project_scope::apply_memory_project_id_to_node(node, "  \t ");
  EXPECT_EQ(node.project_id, "kept");
  memory_project_scope::apply_memory_project_id_to_node(node, " next\n");
  EXPECT_EQ(node.project_id, "next");
}

TEST(GraphMemoryWriterTrajectories, StepsFromToolsTheNoticeAndTheSwitch) {
  WriterFixture f;
  const auto episode = f.turn();
  ASSERT_TRUE(episode);
  agent_loop::TurnTrajectoryRecord record;
  record.episode_id = *episode;
  record.session_id = "s1";
  record.tools = {"read_file", "shell_exec"};
  {
    test::EnvGuard off("PLIX_TRAJECTORY_ENABLED", "off");
    EXPECT_FALSE(test::run(f.writer->record_trajectory(record)));
  }
  const std::size_t notices_before = f.sent().size();
  const auto id = test::run(f.writer->record_trajectory(record));
  ASSERT_TRUE(id);
  auto rows = f.store().list_trajectories_for_agent(kAgent, 10, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& steps = rows->front().steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].step_id, "step_0");
  EXPECT_EQ(steps[1].step_id, "step_1");
  EXPECT_EQ(steps[1].timestamp_ms - steps[0].timestamp_ms, 1);
  EXPECT_EQ(steps[0].adapter, "builtin");
  EXPECT_TRUE(steps[0].success);
  const auto notices = f.sent();
  ASSERT_EQ(notices.size(), notices_before + 1);
  EXPECT_EQ(notices.back().kind, "trajectory");
  EXPECT_EQ(notices.back().prov->summary, "Trajectory for episode " + episode->to_string() + " (2 steps)");
  EXPECT_EQ(notices.back().prov->node_ids, (std::vector<std::string>{id->to_string(), episode->to_string()}));

  record.steps = std::vector<agent_loop::TrajectoryStep>{};  // recorded, but empty: nothing made up
  ASSERT_TRUE(test::run(f.writer->record_trajectory(record)));
  EXPECT_EQ(f.sent().back().prov->summary, "Trajectory for episode " + episode->to_string() + " (0 steps)");
}

TEST(GraphMemoryWriterTrajectories, FrameVarsSourceHashAndFailureSwitch) {
  EXPECT_FALSE(trajectory_turn_frame_vars(std::nullopt, std::nullopt, {}));
  const auto nan_only = trajectory_turn_frame_vars(std::numeric_limits<float>::quiet_NaN(), std::nullopt, {});
  ASSERT_TRUE(nan_only);
  EXPECT_EQ(nan_only->dump(), R"({"vitals_trust":null})");
  const std::vector<std::string> ids{"p1"};
  EXPECT_EQ(trajectory_turn_frame_vars(0.8F, 0.5F, ids)->dump(),
            R"({"compression_semantic_score":0.5,"selected_procedure_ids":["p1"],"vitals_trust":0.800000011920929})");

  test::EnvGuard source("PLIX_SOURCE_HASH", "   ");
  {
    test::EnvGuard bundle("PLIX_BUNDLE_SHA256", " abc ");
    EXPECT_EQ(plix_source_hash_for_trajectory_persist({}), "abc");
  }
  test::EnvGuard bundle("PLIX_BUNDLE_SHA256", std::nullopt);
  EXPECT_EQ(plix_source_hash_for_trajectory_persist({{"plix_source_hash", 7}, {"plix_bundle_sha256", "def"}}), "def");
  EXPECT_FALSE(plix_source_hash_for_trajectory_persist({}));

  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", false}, Case{"  FALSE ", false}, Case{"2", true}}) {
    test::EnvGuard env("PLIX_FAILURE_LEARNING_ENABLED", c.value);
    EXPECT_EQ(failure_learning_env_enabled(), c.on) << c.value.value_or("unset");
  }
}

TEST(GraphMemoryWriterStatic, ExportAndNodeWritesWorkWithoutAHandle) {
  test::TempDir home;
  const std::string agent = "a1";
  // No database: a clear error, and nothing is created.
  auto missing = GraphMemoryWriter::export_graph_json_for_agent(agent, home.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("PLIX graph memory DB not found at ")) << missing.error();
  EXPECT_FALSE(std::filesystem::exists(home.path() / "agents"));
  EXPECT_FALSE(refresh_graph_memory_export_file(agent, home.path()));

  auto w = GraphMemoryWriter::open_with_notify(agent, nullptr, {.home = home.path()});
  ASSERT_TRUE(w) << w.error();
  auto fact = PlixMemoryNode::new_fact("sky is blue", base::Uuid::v4(), 0.9F);
  fact.agent_id = agent;
  auto bad = fact;
  bad.id = base::Uuid::v4();
  bad.node_type.get_if<SemanticNode>()->confidence = std::numeric_limits<float>::quiet_NaN();  // cannot be stored
  auto after = PlixMemoryNode::new_fact("never written", base::Uuid::v4(), 0.9F);
  auto r = GraphMemoryWriter::write_snapshot_nodes_sync_for_agent(agent, {fact, bad, after}, home.path());
  EXPECT_FALSE(r);
  auto exported = GraphMemoryWriter::export_graph_json_for_agent(agent, home.path());
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ((*exported)["nodes"].size(), 1u);
  EXPECT_EQ((*exported)["nodes"][0]["node_type"]["fact"], "sky is blue");

  // The export file: in the agent folder, or one file per agent in the named folder.
  const auto in_agent = home.path() / "agents" / agent / "plix_graph_memory_export.json";
  {
    test::EnvGuard spaces("PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT", "   ");
    EXPECT_EQ(*kestovan_graph_memory_export_json_path(agent, home.path()), in_agent);
    ASSERT_TRUE(refresh_graph_memory_export_file(agent, home.path()));
    const auto text = base::read_file(in_agent);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("{\n  \"agent_id\": \"a1\""));
    EXPECT_FALSE(std::filesystem::exists(in_agent.string() + ".tmp"));
  }
  test::EnvGuard folder("PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT", (home.path() / "exports").string());
  EXPECT_EQ(*kestovan_graph_memory_export_json_path(agent, home.path()),
            home.path() / "exports" / "a1_graph_export.json");
  EXPECT_FALSE(kestovan_graph_memory_export_json_path("../x", home.path()));
  ASSERT_TRUE(refresh_graph_memory_export_file(agent, home.path()));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "exports" / "a1_graph_export.json"));

  std::optional<std::string> err;
  for (const char* e : {"a", "b", "c"}) merge_persona_err(err, e);
  EXPECT_EQ(err, "a; correction write: b; correction write: c");
}

}  // namespace
}  // namespace kestovan::runtime::graph
