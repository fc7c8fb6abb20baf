// A child process for the graph-store crash and contention tests.
//
//   graph_writer <db> <agent> crash          writes until killed; reports each committed write
//   graph_writer <db> <agent> contend <n>    n rounds of goal counts, reuse outcomes and nodes
//   graph_writer <db> <agent> halfbatch      one batch committed, then dies between the parts
//                                            of the next, its full-text rows held back
//
// Every report is one line on standard output, written only after the write returned.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestovan/base/sqlite_pool.hpp"
#include "plix/memory/graph_memory.hpp"
#include "plix/memory/trajectory_persist.hpp"

namespace {

using namespace plix::memory;

void report(const std::string& line) {
  std::string out = line + "\n";
  // Unbuffered, so a line the test reads is a write that has returned.
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

int crash_loop(const GraphMemory& mem, const std::string& agent) {
  auto& store = mem.store();
  if (!mem.upsert_session_goal(agent, "keep writing")) return 3;
  for (long i = 0;; ++i) {
    auto ep =
        PlixMemoryNode::new_episode(kestovan::base::Uuid::v4(), 1700000000 + i, {"tool"}, std::nullopt, std::nullopt);
    ep.agent_id = agent;
    if (!store.write_node(ep)) return 4;
    report("episode " + ep.id.to_string());
    // The process id keeps the words of successive runs apart.
    const std::string word = "crashword" + std::to_string(::getpid()) + "x" + std::to_string(i) + "end";
    auto fact = PlixMemoryNode::new_fact(word, kestovan::base::Uuid::v4(), 0.9F);
    fact.agent_id = agent;
    fact.edges = {PlixEdge{ep.id, "about"}};
    if (!store.write_node(fact)) return 5;
    report("fact " + fact.id.to_string() + " " + word);
    TrajectoryInput in;
    in.agent_id = agent;
    in.episode_id = ep.id;
    in.session_id = "crash";
    auto t = persist_trajectory_for_episode(store, in);
    if (!t) return 6;
    report("trajectory " + t->second.to_string());
    auto p = mem.accumulate_session_goal_tools(agent, 1);
    if (!p || !*p) return 7;
    report("goal " + std::to_string((*p)->tool_calls_total));
  }
}

int contend(const GraphMemory& mem, const std::string& agent, int rounds, const std::string& tag) {
  for (int i = 0; i < rounds; ++i) {
    if (auto r = mem.accumulate_session_goal_tools(agent, 1); !r || !*r) {
      std::fprintf(stderr, "goal: %s\n", r ? "none" : r.error().c_str());
      return 4;
    }
    if (auto r = mem.record_procedure_reuse_outcome_for_agent(agent, {.procedure_id = "shared"}); !r) {
      std::fprintf(stderr, "reuse: %s\n", r.error().c_str());
      return 5;
    }
    auto n = PlixMemoryNode::new_fact(tag + std::to_string(i), kestovan::base::Uuid::v4(), 0.5F);
    n.agent_id = agent;
    if (auto r = mem.store().write_node(n); !r) {
      std::fprintf(stderr, "node: %s\n", r.error().c_str());
      return 6;
    }
  }
  report("done");
  return 0;
}

// A turn's batch as the writer runs it: one transaction, each part a savepoint, the full-text
// rows held back until the last part. The second batch never gets past its parts.
int half_batch(const GraphMemory& mem, const std::string& agent) {
  auto& store = mem.store();
  for (const std::string word : {"firstbatchword", "secondbatchword"}) {
    auto tx = kestovan::base::SqliteTransaction::begin_immediate(store.connection());
    if (!tx) return 4;
    DeferredFullText held(store.connection());
    auto ep = PlixMemoryNode::new_episode(kestovan::base::Uuid::v4(), 1700000000, {word}, std::nullopt, std::nullopt);
    ep.agent_id = agent;
    if (!persist_node(store.connection(), ep)) return 5;
    auto fact = PlixMemoryNode::new_fact(word, ep.id, 0.9F);
    fact.agent_id = agent;
    if (!persist_node(store.connection(), fact)) return 5;
    TrajectoryInput in;
    in.agent_id = agent;
    in.episode_id = ep.id;
    in.session_id = word;
    if (!persist_trajectory_for_episode(store, in)) return 6;
    if (word == "secondbatchword") {
      report("between " + ep.id.to_string());
      ::raise(SIGKILL);
    }
    held.flush();
    if (!tx->commit()) return 7;
    report("committed " + ep.id.to_string());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto mem = GraphMemory::open(argv[1]);
  if (!mem) {
    std::fprintf(stderr, "open: %s\n", mem.error().c_str());
    return 3;
  }
  const std::string mode = argv[3];
  if (mode == "crash") return crash_loop(*mem, argv[2]);
  if (mode == "halfbatch") return half_batch(*mem, argv[2]);
  if (mode == "contend" && argc >= 5) return contend(*mem, argv[2], std::atoi(argv[4]), "child");
  return 2;
}
