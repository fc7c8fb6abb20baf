// The PLIX authoring gates of one turn: a failed PLIX validate, compile or run among a tool
// batch's results becomes the turn's pending failure, cleared only when the same tool later
// succeeds on the same target; a run is blocked unless the same path or source passed a strict
// validate earlier in the turn; and the texts the loop needs (the repair prompt, the safe
// failure summary). Pure functions over the turn's tool calls and results; the state lives in
// the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestovan/types/message.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

inline constexpr std::string_view kPlixValidateTool = "mcp_plix_plix_validate";
inline constexpr std::string_view kPlixCompileTool = "mcp_plix_plix_compile";
inline constexpr std::string_view kPlixRunTool = "mcp_plix_plix_run";

// Tool-use id -> the call of the model reply that asked for it (borrowed).
using PlixToolCallIndex = std::unordered_map<std::string, const types::ToolCall*>;

struct PlixCallTarget {
  std::optional<std::string> path;         // trimmed, backslashes turned into slashes
  std::optional<std::string> code_sha256;  // of the "code" argument, byte for byte
  std::optional<bool> strict;
  friend bool operator==(const PlixCallTarget&, const PlixCallTarget&) = default;
};

struct PendingPlixAuthoringFailure {
  std::string tool;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> path;
  std::optional<std::string> code_sha256;
  std::string error_excerpt;  // first 1200 characters of the raw content
  std::optional<bool> strict;
  std::uint32_t repair_attempts = 0;
  friend bool operator==(const PendingPlixAuthoringFailure&, const PendingPlixAuthoringFailure&) = default;
};

enum class PlixProofCategory : std::uint8_t {
  StrictValidRealFile = 0,
  MockValidOnlyStrict = 1,
  NonStrictValidRealFile = 2,
  MockValidOnly = 3,
  RunCompletedRealFile = 4,
  RunCompletedMockOnly = 5,
};
// "strict_valid_real_file", "mock_valid_only_strict", ...
std::string_view plix_proof_category_label(PlixProofCategory category);

struct PlixProof {
  std::string tool;
  std::string tool_use_id;
  std::optional<std::string> path;
  std::optional<std::string> code_sha256;
  std::optional<bool> strict;
  PlixProofCategory category = PlixProofCategory::StrictValidRealFile;
  friend bool operator==(const PlixProof&, const PlixProof&) = default;
};

struct LastStrictValidateGate {
  std::optional<std::string> path;
  std::optional<std::string> code_sha256;
  bool empty() const { return !path && !code_sha256; }
};

bool is_plix_tool(std::string_view tool_name);
// "validation", "compilation", "execution", or "authoring" for any other name.
std::string_view plix_phase_word(std::string_view tool_name);

PlixCallTarget extract_plix_target_from_tool_call(const types::ToolCall& call);
bool user_explicitly_requested_non_strict(std::string_view user_message);

std::optional<PendingPlixAuthoringFailure> plix_authoring_failure_from_tool_results(
    std::span<const types::ContentBlock> results, const PlixToolCallIndex& index);
bool plix_authoring_success_in_tool_results(std::span<const types::ContentBlock> results,
                                            const std::optional<PendingPlixAuthoringFailure>& pending,
                                            const PlixToolCallIndex& index, bool non_strict);
void update_last_strict_validate_gate(LastStrictValidateGate& gate, std::span<const types::ContentBlock> results,
                                      const PlixToolCallIndex& index);
std::optional<PlixProof> plix_proof_from_tool_results(std::span<const types::ContentBlock> results,
                                                      const PlixToolCallIndex& index);
// The block message for a run without a matching strict validate; `gate` null (or empty) when
// nothing was validated strictly yet.
std::optional<std::string> plix_run_requires_strict_validate_first(const types::ToolCall& call,
                                                                   const LastStrictValidateGate* gate, bool non_strict);
bool looks_like_plix_adapter_registration_failure(std::string_view text);

std::string plix_authoring_repair_required_prompt(const PendingPlixAuthoringFailure& failure);
std::string plix_authoring_unresolved_summary(const PendingPlixAuthoringFailure& failure,
                                              const std::optional<PlixProof>& proof);

}  // namespace kestovan::runtime::agent_loop
