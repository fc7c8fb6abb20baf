// The prompt memory selection over 100 episodes, 500 facts and 500 procedures of one agent,
// beside the store calls it is made of (the three windowed reads, the task-scoped recall and
// the write-back of the facts it shows) run directly on the same file in the same process.
// Times are the process's CPU time (every thread), so the ratio shows the selection's own
// ranking and formatting cost.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/runtime/graph/prompt_memory_selection.hpp"
#include "plix/memory/graph_query.hpp"
#include "process_cpu.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestovan::bench::process_cpu_us;

namespace pm = plix::memory;
namespace rg = kestovan::runtime::graph;
// User and system CPU time of the whole process, in microseconds.
constexpr std::string_view kAgent = "0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a";

struct Graph {
  kestovan::test::TempDir dir;
  std::int64_t now = rg::system_unix_seconds();
  std::shared_ptr<rg::GraphMemoryWriter> writer =
      *rg::GraphMemoryWriter::open_with_notify(kAgent, nullptr, {.home = dir.path(), .clock = [this] { return now; }});

  Graph() {
    auto& store = writer->graph()->memory.store();
    (void)store.connection().exec("BEGIN");
    for (int i = 0; i < 100; ++i) {
      auto n = pm::PlixMemoryNode::new_episode(kestovan::base::Uuid::v4(), now - i * 60, {"file_read", "shell"},
                                               std::nullopt, std::nullopt);
      n.agent_id = std::string(kAgent);
      n.node_type.get_if<pm::EpisodicNode>()->conversation_id = "conv";
      (void)store.write_node(n);
    }
    for (int i = 0; i < 500; ++i) {
      auto n = pm::PlixMemoryNode::new_fact("fact number " + std::to_string(i) + " about the build",
                                            kestovan::base::Uuid::v4(), 0.5F + static_cast<float>(i % 50) / 100.0F);
      n.agent_id = std::string(kAgent);
      (void)store.write_node(n);
    }
    for (int i = 0; i < 500; ++i) {
      auto n = pm::PlixMemoryNode::new_procedural_tools("pattern " + std::to_string(i),
                                                        {"file_read", "tool_" + std::to_string(i)}, 0.6F);
      n.agent_id = std::string(kAgent);
      n.node_type.get_if<pm::ProceduralNode>()->prompt_eligible = i % 2 == 0;
      (void)store.write_node(n);
    }
    (void)store.connection().exec("COMMIT");
  }
};

Graph& graph() {
  static Graph* g = new Graph();
  return *g;
}

template <class Body>
void run_measured(benchmark::State& state, Body body) {
  for (auto _ : state) {
    const double start = process_cpu_us();
    body();
    state.SetIterationTime((process_cpu_us() - start) / 1e6);
  }
}

void BM_PromptMemorySelection(benchmark::State& state) {
  Graph& g = graph();
  boost::asio::io_context io;
  const rg::MemoryContextPolicy policy;
  run_measured(state, [&] {
    auto done = boost::asio::co_spawn(
        io,
        rg::build_prompt_memory_context(*g.writer, policy, std::string_view("how do I build it"), std::nullopt, true),
        boost::asio::use_future);
    io.restart();
    io.run();
    auto ctx = done.get();
    if (ctx.known_facts.empty()) state.SkipWithError("no facts selected");
    benchmark::DoNotOptimize(ctx);
  });
}
BENCHMARK(BM_PromptMemorySelection)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PromptMemoryStoreCalls(benchmark::State& state) {
  Graph& g = graph();
  auto& store = g.writer->graph()->memory.store();
  const std::int64_t since = g.now - 2'592'000;
  run_measured(state, [&] {
    auto episodes = store.query_episodes_since(since, 100);
    auto facts = store.query_timed_nodes_by_type_since("semantic", since, 500);
    auto procedures = store.query_nodes_by_type_since("procedural", since, 500);
    auto task = pm::recall_task_scoped_episodes(store, kAgent, std::string_view("conv"), {}, 16);
    if (!episodes || !facts || !procedures || !task || facts->size() < 5) {
      state.SkipWithError("read failed");
      return;
    }
    // The same write-back: the five facts shown are read again and rewritten in one transaction.
    auto tx = kestovan::base::SqliteTransaction::begin_immediate(store.connection());
    for (std::size_t i = 0; i < 5; ++i) {
      auto node = store.read_node((*facts)[i].first.id);
      if (node && *node) (void)pm::persist_node(store.connection(), **node);
    }
    if (tx) (void)tx->commit();
    benchmark::DoNotOptimize(procedures);
  });
}
BENCHMARK(BM_PromptMemoryStoreCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
