// Two loop-recovery patterns every agent's graph memory starts with (empty PLIX source, PLIX
// workflow path not found), written on the agent's first loop start and remembered by a
// marker file in the agent's folder. Best effort throughout.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"

namespace kestovan::runtime::agent_loop {

struct SeedReport {
  std::vector<PatternUpsertOutcome> outcomes;
  std::vector<std::pair<std::string, std::string>> failed;  // (pattern name, error text)
};

// <data home>/agents/<agent id>/.plix_loop_recovery_seeded
std::filesystem::path loop_recovery_seed_marker_path(std::string_view agent_id);

namespace loop_recovery_seeds {
// One pass over the seed table; both rows are always tried.
boost::asio::awaitable<SeedReport> seed_loop_recovery_patterns(GraphMemoryWriter& writer);
}  // namespace loop_recovery_seeds

// Seeds unless switched off or already marked; writes the marker only after both patterns.
boost::asio::awaitable<void> seed_loop_recovery_patterns_once(GraphMemoryWriter& writer, std::string agent_id);

}  // namespace kestovan::runtime::agent_loop
