#pragma once
// PLACEHOLDER records of the contract records library (cognitive vitals, trajectory outcome),
// holding only what the agent loop reads or fills. Swap them for aliases of the real types
// once that library exists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::agent_loop {

enum class VitalsGate : std::uint8_t { Pass, Warn, Fail };

// "pass", "warn", "fail".
std::string_view vitals_gate_name(VitalsGate gate);

// Vitals of one model output. The loop reads gate, phase and trust and copies the rest.
struct CognitiveVitals {
  VitalsGate gate = VitalsGate::Pass;
  std::string phase;
  float trust = 1.0f;
  std::optional<double> mean_logprob;
  std::optional<double> entropy;
  std::optional<std::uint32_t> sample_tokens;
  friend bool operator==(const CognitiveVitals&, const CognitiveVitals&) = default;
};

enum class TrajectoryOutcome : std::uint8_t { Success, PartialSuccess, Failure, Aborted };

// "success", "partial_success", "failure", "aborted".
std::string_view trajectory_outcome_name(TrajectoryOutcome outcome);

}  // namespace kestovan::runtime::agent_loop
