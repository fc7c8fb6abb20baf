#include "plix/contracts/mission.hpp"

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::Mission);

namespace plix::contracts {

std::expected<std::string, std::string> mission_json(const Mission& mission) {
  if (mission.mission_root && !base::utf8::is_valid(*mission.mission_root))
    return std::unexpected("path contains invalid UTF-8 characters");
  return base::to_json(mission);
}

std::string mission_state_name(MissionState state) { return base::camel_case(base::enum_to_string(state)); }

bool mission_state_is_terminal(MissionState state) {
  return state == MissionState::Completed || state == MissionState::Cancelled;
}

bool mission_state_is_active(MissionState state) { return !mission_state_is_terminal(state); }

std::expected<void, std::string> check_mission_transition(MissionState from, MissionState to) {
  using S = MissionState;
  if (from == to) return {};
  if (mission_state_is_terminal(from))
    return std::unexpected("terminal state " + mission_state_name(from) + " cannot transition");
  bool ok = false;
  switch (from) {
    case S::AwaitingInput:
      ok = to == S::Initializing || to == S::Cancelled;
      break;
    case S::Initializing:
      ok = to == S::Running || to == S::Cancelled;
      break;
    case S::Running:
      ok = to == S::Paused || to == S::OrchestratorTurn || to == S::Completed || to == S::Cancelled;
      break;
    case S::Paused:
      ok = to == S::Running || to == S::OrchestratorTurn || to == S::Cancelled;
      break;
    case S::OrchestratorTurn:
      ok = to == S::Running || to == S::Completed || to == S::Cancelled;
      break;
    case S::Completed:
    case S::Cancelled:
      break;
  }
  if (ok) return {};
  return std::unexpected("invalid transition " + mission_state_name(from) + " -> " + mission_state_name(to));
}

}  // namespace plix::contracts
