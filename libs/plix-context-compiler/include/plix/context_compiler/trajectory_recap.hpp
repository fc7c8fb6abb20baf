#pragma once
// One-line recaps of recorded trajectories for the graph-memory prompt context.

#include <cstddef>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"
#include "plix/context_compiler/neighbour_records.hpp"

namespace plix::context_compiler::trajectory_recap {

// The first 8 hex digits of the UUID.
std::string short_id(const kestovan::base::Uuid& id);

// "traj=... ep=... outcome=... steps=N ms=N fitnessΔ=... ops: a → b → …" for the first
// `max_records` records.
std::vector<std::string> recap_lines(const std::vector<TrajectoryDetailRecord>& records, std::size_t max_records,
                                     std::size_t max_ops);

}  // namespace plix::context_compiler::trajectory_recap
