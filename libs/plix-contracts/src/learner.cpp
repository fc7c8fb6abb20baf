#include "plix/contracts/learner.hpp"

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::TrajectoryStep);

namespace plix::contracts {

std::string trajectory_outcome_name(TrajectoryOutcome outcome) { return camel_case(base::enum_to_string(outcome)); }

}  // namespace plix::contracts
