// Display texts of the placeholder neighbour records.

#include <fmt/format.h>

#include "kestovan/runtime/agent_loop/neighbours/contract_records.hpp"
#include "kestovan/runtime/agent_loop/neighbours/plan_executor.hpp"

namespace kestovan::runtime::agent_loop {

std::string_view vitals_gate_name(VitalsGate gate) {
  switch (gate) {
    case VitalsGate::Pass:
      return "pass";
    case VitalsGate::Warn:
      return "warn";
    case VitalsGate::Fail:
      return "fail";
  }
  return "pass";
}

std::string_view trajectory_outcome_name(TrajectoryOutcome outcome) {
  switch (outcome) {
    case TrajectoryOutcome::Success:
      return "success";
    case TrajectoryOutcome::PartialSuccess:
      return "partial_success";
    case TrajectoryOutcome::Failure:
      return "failure";
    case TrajectoryOutcome::Aborted:
      return "aborted";
  }
  return "aborted";
}

std::string PlanStepError::to_string() const {
  switch (kind) {
    case Kind::ToolNotFound:
      return fmt::format("tool not found: {}", text);
    case Kind::PolicyBlocked:
      return fmt::format("policy blocked: {}", text);
    case Kind::Transient:
      return fmt::format("transient: {}", text);
    case Kind::Deterministic:
      return fmt::format("deterministic: {}", text);
    case Kind::Timeout:
      return "timeout";
  }
  return "timeout";
}

}  // namespace kestovan::runtime::agent_loop
