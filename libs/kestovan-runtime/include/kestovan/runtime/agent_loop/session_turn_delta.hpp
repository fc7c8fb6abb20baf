// The session turn delta: a compact summary of one tool round's results (tool name and first
// line of each), appended to the tool-results message when KESTOVAN_SESSION_TURN_DELTA is on.
#pragma once

#include <optional>
#include <vector>

#include "kestovan/runtime/context/context_budget.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::runtime::agent_loop {

inline constexpr std::size_t kSessionDeltaMaxLines = 24;
inline constexpr std::size_t kSessionDeltaLineBytes = 160;

// KESTOVAN_SESSION_TURN_DELTA is "1", "on", "yes" or "true"; read afresh on every call.
bool session_turn_delta_enabled();

// Appends at most one text block; with a budget the text is held under its cap.
void maybe_append_session_turn_delta(std::vector<types::ContentBlock>& blocks,
                                     const std::optional<context::ContextBudget>& budget);

}  // namespace kestovan::runtime::agent_loop
