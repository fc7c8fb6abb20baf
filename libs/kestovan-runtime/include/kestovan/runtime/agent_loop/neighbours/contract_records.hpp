#pragma once
// The contract records the agent loop reads or fills: the vitals of a model output and the
// verdict on a turn's trajectory.

#include <string_view>

#include "plix/contracts/learner.hpp"
#include "plix/contracts/vitals.hpp"

namespace kestovan::runtime::agent_loop {

using VitalsGate = plix::contracts::VitalsGate;
using CognitiveVitals = plix::contracts::CognitiveVitals;
using TrajectoryOutcome = plix::contracts::TrajectoryOutcome;

// "pass", "warn", "fail".
std::string_view vitals_gate_name(VitalsGate gate);

}  // namespace kestovan::runtime::agent_loop
