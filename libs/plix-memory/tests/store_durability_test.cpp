#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixtures.hpp"
#include "plix/memory/graph_memory.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace plix::memory {
namespace {

using namespace fixtures;

// Reads the child's report lines; a line counts only once its newline has arrived.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next whole line, or nothing at end of input.
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

void expect_intact(kb::SqliteConnection& c) {
  EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(c.exec("INSERT INTO plix_nodes_fts(plix_nodes_fts) VALUES('integrity-check')"));
  EXPECT_TRUE(c.exec("INSERT INTO plix_failures_fts(plix_failures_fts) VALUES('integrity-check')"));
}

TEST(GraphDurability, AWriterKilledMidWriteLosesNoReportedWrite) {
  kestovan::test::TempDir dir;
  const auto path = (dir / "plix_memory.db").string();
  std::set<std::string> episodes, facts, trajectories;
  std::vector<std::string> words;
  std::uint32_t goal = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = kestovan::test::spawn_with_stdout_pipe(PLIX_GRAPH_WRITER, {path, "a1", "crash"});
    ASSERT_GT(child.pid, 0);
    LineReader lines(child.out);
    // Let it commit a few dozen writes, then kill it wherever it is.
    for (int seen = 0; seen < 30 + round * 7;) {
      auto line = lines.next();
      if (!line) break;
      ++seen;
      std::istringstream in(*line);
      std::string kind, id, word;
      in >> kind >> id >> word;
      if (kind == "episode") episodes.insert(id);
      if (kind == "fact") {
        facts.insert(id);
        words.push_back(word);
      }
      if (kind == "trajectory") trajectories.insert(id);
      if (kind == "goal") goal = static_cast<std::uint32_t>(std::stoul(id));
    }
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    // Reports that were under way when it died are whole writes too.
    while (auto line = lines.next()) {
      std::istringstream in(*line);
      std::string kind, id, word;
      in >> kind >> id >> word;
      if (kind == "episode") episodes.insert(id);
      if (kind == "fact") {
        facts.insert(id);
        words.push_back(word);
      }
      if (kind == "trajectory") trajectories.insert(id);
      if (kind == "goal") goal = static_cast<std::uint32_t>(std::stoul(id));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto mem = GraphMemory::open(path);
    ASSERT_TRUE(mem) << mem.error();
    auto& c = mem->store().connection();
    expect_intact(c);
    for (const auto& id : episodes) EXPECT_TRUE(*mem->store().node_row_exists(id)) << id;
    for (const auto& id : facts) {
      EXPECT_TRUE(*mem->store().node_row_exists(id)) << id;
      EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_edges WHERE from_id = '" + id + "'"), 1) << id;
    }
    for (const auto& id : trajectories)
      EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_trajectories WHERE id = '" + id + "'"), 1) << id;
    for (const auto& w : words) EXPECT_EQ(mem->store().search_all_nodes_fts_for_agent("a1", w, {}, 5)->size(), 1U) << w;
    // Every trajectory row has its node and edge: the three are one write.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_trajectories"),
              scalar(c, "SELECT COUNT(*) FROM plix_graph_edges WHERE label = 'trajectory_of'"));
    auto progress = mem->fetch_session_goal_progress("a1");
    ASSERT_TRUE(progress && *progress);
    EXPECT_GE((*progress)->tool_calls_total, goal);
  }
  EXPECT_GT(facts.size(), 20U);
}

// A writer that dies between the parts of a batch whose full-text rows are held back leaves
// the batches before it indexed whole and nothing of its own: no node, no row, no stray term.
TEST(GraphDurability, AWriterKilledBetweenBatchPartsLeavesTheIndexWhole) {
  kestovan::test::TempDir dir;
  const auto path = (dir / "plix_memory.db").string();
  auto child = kestovan::test::spawn_with_stdout_pipe(PLIX_GRAPH_WRITER, {path, "a1", "halfbatch"});
  ASSERT_GT(child.pid, 0);
  std::vector<std::string> lines;
  {
    LineReader reader(child.out);
    while (auto line = reader.next()) lines.push_back(*line);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(lines.size(), 2U);
  ASSERT_EQ(lines[0].rfind("committed ", 0), 0U);
  ASSERT_EQ(lines[1].rfind("between ", 0), 0U);

  auto store = open_store(path);
  ASSERT_TRUE(store);
  auto& c = store->connection();
  expect_intact(c);
  EXPECT_TRUE(*store->node_row_exists(lines[0].substr(10)));
  EXPECT_FALSE(*store->node_row_exists(lines[1].substr(8)));
  // Episode, fact and trajectory of the first batch, each indexed once at its node's rowid.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_graph_nodes"), 3);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_nodes_fts"), 3);
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM plix_nodes_fts AS f JOIN plix_graph_nodes AS n ON n.id = f.node_id "
                   "AND n.rowid = f.rowid"),
            3);
  EXPECT_EQ(store->search_all_nodes_fts_for_agent("a1", "firstbatchword", {}, 10)->size(), 3U);
  EXPECT_TRUE(store->search_all_nodes_fts_for_agent("a1", "secondbatchword", {}, 10)->empty());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM plix_nodes_fts WHERE plix_nodes_fts MATCH 'secondbatchword'"), 0);
}

TEST(GraphDurability, SeparateStoresOnOneFileLoseNoUpdate) {
  kestovan::test::TempDir dir;
  const auto path = (dir / "plix_memory.db").string();
  constexpr int kRounds = 40;
  constexpr int kThreads = 3;
  {
    auto mem = GraphMemory::open(path);
    ASSERT_TRUE(mem);
    ASSERT_TRUE(mem->upsert_session_goal("a1", "count everything"));
    contracts::ProcedureArtifact a;
    a.id = "shared";
    a.title = "shared";
    a.lifecycle = contracts::ProcedureLifecycle::Validated;
    a.fitness = 0.5F;
    ASSERT_TRUE(mem->write_procedure_artifact_for_agent("a1", a));
  }
  auto child =
      kestovan::test::spawn_with_stdout_pipe(PLIX_GRAPH_WRITER, {path, "a1", "contend", std::to_string(kRounds)});
  ASSERT_GT(child.pid, 0);
  LineReader child_lines(child.out);

  std::mutex mutex;
  std::vector<std::string> errors;
  auto fail = [&](std::string e) {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(e));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto mem = GraphMemory::open(path);
      if (!mem) return fail(mem.error());
      for (int i = 0; i < kRounds; ++i) {
        auto ep = episode_node("a1", 1000 + i);
        if (auto r = mem->store().write_node(ep); !r) return fail("episode: " + r.error());
        auto fact = fact_node("a1", "thread" + std::to_string(t) + "n" + std::to_string(i));
        fact.edges = {PlixEdge{ep.id, "about"}};
        if (auto r = mem->store().write_node(fact); !r) return fail("fact: " + r.error());
        if (auto r = mem->accumulate_session_goal_tools("a1", 1); !r || !*r)
          return fail("goal: " + (r ? std::string("none") : r.error()));
        if (auto r = mem->record_procedure_reuse_outcome_for_agent("a1", {.procedure_id = "shared"}); !r)
          return fail("reuse: " + r.error());
      }
    });
  }
  // Exports taken meanwhile see whole writes: every fact's edge comes with it.
  threads.emplace_back([&] {
    auto store = SqliteGraphStore::open(path);
    if (!store) return fail(store.error());
    for (int i = 0; i < 20; ++i) {
      auto snap = (*store)->export_graph("a1");
      if (!snap) return fail("export: " + snap.error());
      std::size_t with_edges = 0;
      for (const auto& n : snap->nodes) with_edges += n.edges.size();
      if (with_edges != snap->edges.size())
        return fail("export saw " + std::to_string(with_edges) + " node edges but " +
                    std::to_string(snap->edges.size()) + " edge rows");
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(child_lines.next(), std::optional<std::string>("done"));
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(errors.empty()) << errors.front();

  auto mem = GraphMemory::open(path);
  ASSERT_TRUE(mem);
  const auto total = static_cast<std::uint32_t>((kThreads + 1) * kRounds);
  EXPECT_EQ((*mem->fetch_session_goal_progress("a1"))->tool_calls_total, total);
  auto artifacts = mem->recall_procedure_artifacts();
  ASSERT_EQ(artifacts->size(), 1U);
  EXPECT_EQ(artifacts->front().observation_count, total);
  EXPECT_EQ(scalar(mem->store().connection(),
                   "SELECT COUNT(*) FROM plix_graph_nodes WHERE node_type = 'semantic' AND "
                   "json_extract(payload, '$.node_type.tags') IS NOT NULL AND "
                   "json_extract(payload, '$.node_type.topic_cluster') IS NULL"),
            total);
  expect_intact(mem->store().connection());
}

}  // namespace
}  // namespace plix::memory
