#include "tessik/provider_api/session_goal_latch.hpp"

#include "kestovan/base/utf8.hpp"
#include "tessik/provider_api/conversation_detection.hpp"
#include "tessik/provider_api/mission_intent_detection.hpp"

namespace tessik::provider_api {

std::optional<std::string> resolve_session_goal_objective_text(std::string_view message,
                                                               const std::optional<std::string>& prior, bool latched) {
  namespace utf8 = kestovan::base::utf8;
  const std::string_view trimmed = utf8::trim(message);
  if (!trimmed.empty() && has_mission_intent(trimmed)) return std::string(trimmed);
  if (!latched || !prior) return std::nullopt;
  const std::string_view kept = utf8::trim(*prior);
  if (kept.empty()) return std::nullopt;
  if (has_mission_intent(kept) || (has_action_intent(kept) && !is_pure_gratitude_short_ack(kept)))
    return std::string(kept);
  return std::nullopt;
}

}  // namespace tessik::provider_api
