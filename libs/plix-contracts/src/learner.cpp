#include "plix/contracts/learner.hpp"

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::TrajectoryStep);

namespace plix::contracts {

std::string trajectory_outcome_name(TrajectoryOutcome outcome) {
  return base::camel_case(base::enum_to_string(outcome));
}

ExperienceEvent ExperienceEvent::from_step(const TrajectoryStep& step) {
  return ExperienceEvent{step.step_id,
                         step.timestamp_ms,
                         step.adapter,
                         step.operation,
                         step.inputs_preview,
                         step.outputs_preview,
                         step.duration_ms,
                         step.success,
                         step.error,
                         step.vitals,
                         step.freshness_at_step.value_or(ContextFreshness::Unknown)};
}

}  // namespace plix::contracts
