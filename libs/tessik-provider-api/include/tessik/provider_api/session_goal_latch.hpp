#pragma once
// The text that becomes, or stays, a session's goal.

#include <optional>
#include <string>
#include <string_view>

namespace tessik::provider_api {

// The trimmed message when it states a mission; else, while the goal is latched, the trimmed
// prior goal when it still reads as one (or as actionable and not a bare thank-you).
std::optional<std::string> resolve_session_goal_objective_text(std::string_view message,
                                                               const std::optional<std::string>& prior, bool latched);

}  // namespace tessik::provider_api
