// Records usage rows, quota blocks and graph-memory receipts in a loop until killed,
// printing the id of every usage row whose record returned, so a test can kill it mid-write
// and check what survived.
//
//   kestovan-memory-usage-writer <database path>

#include <cstdio>
#include <string>

#include "kestovan/memory/substrate.hpp"

int main(int argc, char** argv) {
  using namespace kestovan;
  if (argc != 2) return 2;
  types::MemoryConfig config;
  config.max_connections = 2;
  auto substrate = memory::MemorySubstrate::open(argv[1], config, 0.1f);
  if (!substrate) {
    std::fprintf(stderr, "%s\n", substrate.error().to_string().c_str());
    return 1;
  }
  const memory::UsageStore& usage = *(*substrate)->usage();
  const auto agent = types::AgentId::generate();
  for (int i = 0;; ++i) {
    auto id =
        usage.record({agent, "model-" + std::to_string(i), 1000, 200, 30, 40, 0.25, 2, std::nullopt, std::nullopt});
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().to_string().c_str());
      return 1;
    }
    (void)usage.record_quota_block({agent, "hourly_cost_usd", 10, 10, 0.01});
    types::GraphMemoryPromptReceipt receipt;
    receipt.utilization.emplace();
    receipt.utilization->injected_node_turn_counts["node"] = 1;
    (void)usage.record_graph_memory_accounting(agent, "m", receipt,
                                               memory::GraphMemoryAccountingMetered{*id, 1, 1, 0.25});
    std::printf("%s %d\n", id->c_str(), i);
    std::fflush(stdout);
  }
}
