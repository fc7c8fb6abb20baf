#pragma once
// The payloads of the conversation-telemetry events a turn records: their kinds, keys and
// character caps. The run itself is handed to the loop and the tool runner explicitly (the
// loop's inputs and the dispatch context), so an event finds the run of its own turn whatever
// thread the turn's coroutine resumes on; code outside a turn has no run and stores nothing.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::audit::conversation_telemetry {

inline constexpr std::size_t kTextPreviewChars = 8000;
inline constexpr std::size_t kToolInputPreviewChars = 2000;
inline constexpr std::size_t kGuardMessageChars = 8000;
inline constexpr std::size_t kSummaryChars = 4000;
inline constexpr std::size_t kToolEndPreviewChars = 24000;

// The user's message, or {"chars", "redacted"} when the run redacts message bodies.
nlohmann::json turn_start_payload(std::string_view agent_name, std::string_view agent_id, std::string_view session_id,
                                  std::string_view provider, std::string_view model, std::string_view user_message,
                                  bool redact);
// Both keys always, null when absent.
nlohmann::json infer_snapshot_payload(const std::optional<nlohmann::json>& infer_control_plane,
                                      const std::optional<nlohmann::json>& active_infer_tool_patch);
// Kind "loop_iteration".
nlohmann::json loop_iteration_payload(std::uint32_t iteration, std::uint32_t max_iterations);
nlohmann::json llm_completion_payload(std::uint32_t iteration, std::string_view api_model,
                                      const llm::CompletionResponse& response);
nlohmann::json loop_guard_payload(std::string_view kind, std::optional<std::string_view> tool_name,
                                  std::string_view message, std::uint32_t iteration);
// The input with credentials redacted.
nlohmann::json tool_start_payload(std::string_view tool_use_id, std::string_view tool_name,
                                  const nlohmann::json& input);
nlohmann::json approval_gate_payload(std::string_view tool_name, std::string_view phase, std::string_view summary);
nlohmann::json tool_grant_request_payload(std::string_view tool_name, std::string_view tool_use_id,
                                          std::string_view summary);
nlohmann::json tool_grant_outcome_payload(std::string_view tool_name, std::string_view tool_use_id, bool granted);
// The content with credentials redacted, then previewed.
nlohmann::json tool_end_payload(std::string_view tool_use_id, std::string_view tool_name, std::uint64_t elapsed_ms,
                                bool is_error, std::string_view content, std::size_t preview_chars);

}  // namespace kestovan::runtime::audit::conversation_telemetry
