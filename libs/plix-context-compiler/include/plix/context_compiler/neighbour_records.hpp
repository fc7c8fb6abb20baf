#pragma once
// The records of neighbouring libraries this library reads. The contract records (freshness,
// vitals, trajectory outcome and step) are the real ones. PLACEHOLDER: the trajectory detail
// row (graph memory store) and the failure recall hit (learning loops) hold only the fields
// this library reads; swap them for aliases of the real types once those exist.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"
#include "plix/contracts/learner.hpp"
#include "plix/contracts/repo_intel.hpp"
#include "plix/contracts/vitals.hpp"
#include "plix/memory/trajectory_persist.hpp"

namespace plix::context_compiler {

using ContextFreshness = plix::contracts::ContextFreshness;
using CognitiveVitals = plix::contracts::CognitiveVitals;
using TrajectoryOutcome = plix::contracts::TrajectoryOutcome;
using TrajectoryStep = plix::contracts::TrajectoryStep;

// One trajectory row of an agent's graph store.
using TrajectoryDetailRecord = plix::memory::TrajectoryDetailRecord;

// One recalled failure of the agent's graph memory.
struct FailureRecallHit {
  kestovan::base::Uuid node_id;
  std::string source;
  std::string message;
  std::optional<std::string> tool_name;
  std::optional<std::string> source_namespace;
  std::optional<std::string> source_tool;
  float score = 1.0f;
};

}  // namespace plix::context_compiler
