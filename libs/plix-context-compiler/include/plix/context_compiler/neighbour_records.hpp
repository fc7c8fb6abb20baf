#pragma once
// PLACEHOLDER records, to be replaced by the contract records library (freshness, vitals,
// trajectory outcome and step), the graph memory store (trajectory detail row) and the
// learning loops (failure recall hit) once those exist. Each holds only the fields this
// library reads; swap the definitions for aliases of the real types then.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"

namespace plix::context_compiler {

// How current a piece of context is.
enum class ContextFreshness : std::uint8_t { Fresh, Stale, Unknown };

// The model-output vitals; the scorer reads only `trust`.
struct CognitiveVitals {
  float trust = 1.0f;
};

enum class TrajectoryOutcome : std::uint8_t { Success, PartialSuccess, Failure, Aborted };

struct TrajectoryStep {
  std::string operation;
};

// One trajectory row of an agent's graph store, as far as the recap reads it.
struct TrajectoryDetailRecord {
  kestovan::base::Uuid id;
  kestovan::base::Uuid episode_id;
  TrajectoryOutcome outcome = TrajectoryOutcome::Success;
  std::vector<TrajectoryStep> steps;
  std::uint64_t duration_ms = 0;
  std::optional<float> fitness_delta;
};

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
