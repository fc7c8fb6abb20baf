#pragma once
// Whether a user message sets out a durable, multi-step objective (a mission or session
// goal) rather than chat, a question or a one-off request. A fixed sequence of substring
// tests over one lower-cased copy of the message, cheap enough for every message.

#include <cstddef>
#include <string_view>

namespace tessik::provider_api {

// False when TESSIK_DISABLE_MISSION_INTENT_DETECTION switches detection off.
bool mission_intent_detection_enabled();
bool has_mission_intent(std::string_view message);

// At least two list lines ("1. ...", "- ...", "* ...").
bool has_numbered_list_structure(std::string_view text);

// The keyword tests, on a lower-cased text.
bool implies_explicit_objective_label(std::string_view lower);
bool implies_multi_step_objective(std::string_view lower);
bool implies_sequential_directive(std::string_view lower);
bool implies_data_ops_pipeline_objective(std::string_view lower);
bool implies_implementation_scope(std::string_view lower);
bool implies_complex_work_domain(std::string_view lower);
bool implies_short_work_directive(std::string_view lower, std::size_t words);

}  // namespace tessik::provider_api
