#pragma once
// The kernel's mission seam over the agents' graph-memory databases (plix-memory's store).

#include <memory>

#include "kestovan/kernel/mission_interfaces.hpp"

namespace kestovan::kernel {

// Opens an agent's plix_memory.db (schema brought up to date) for the mission steps.
std::shared_ptr<MissionGraphStoreOpener> plix_mission_graph_opener();

}  // namespace kestovan::kernel
