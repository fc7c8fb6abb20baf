// The events a streamed turn sends of its own, beside the deltas its model driver streams:
// the turn receipt, phase events, tool results and whole reply texts. Each builder gives the
// event exactly as the client receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/runtime/agent_loop/neighbours/plix_runtime.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/graph_memory_accounting.hpp"

namespace kestovan::runtime::agent_loop {

// The efficiency figures of a prepared turn, sent once before its user message is stored.
struct TurnReceipt {
  std::optional<types::EcoCounterfactualReceipt> eco_counterfactual_receipt;
  std::string compressed_text;  // empty unless the compression saved something
  std::optional<types::GraphMemoryPromptReceipt> graph_memory_prompt_receipt;
  std::optional<std::string> effective_mode;
  std::optional<std::string> recommended_mode;
  std::optional<std::vector<std::string>> reason_codes;
  std::optional<float> semantic_preservation_score;
  std::optional<float> adaptive_confidence;
  std::uint8_t savings_pct = 0;

  static constexpr std::string_view record_name = "TurnReceipt";
  static constexpr auto fields = base::record_fields(
      base::field("eco_counterfactual_receipt", &TurnReceipt::eco_counterfactual_receipt).omit_if_absent(),
      base::field("compressed_text", &TurnReceipt::compressed_text),
      base::field("graph_memory_prompt_receipt", &TurnReceipt::graph_memory_prompt_receipt).omit_if_absent(),
      base::field("effective_mode", &TurnReceipt::effective_mode).omit_if_absent(),
      base::field("recommended_mode", &TurnReceipt::recommended_mode).omit_if_absent(),
      base::field("reason_codes", &TurnReceipt::reason_codes).omit_if_absent(),
      base::field("semantic_preservation_score", &TurnReceipt::semantic_preservation_score).omit_if_absent(),
      base::field("adaptive_confidence", &TurnReceipt::adaptive_confidence).omit_if_absent(),
      base::field("savings_pct", &TurnReceipt::savings_pct));
};

inline constexpr std::string_view kPlannerPhase = "planner";
inline constexpr std::string_view kPlannerPathDetail = "native planner path selected; streaming final result";
inline constexpr std::string_view kContextWarningPhase = "context_warning";
inline constexpr std::string_view kContextTrimmedWarning =
    "Older messages trimmed to stay within context limits. Use /compact for smarter summarization.";
inline constexpr std::string_view kContextUnrecoverableWarning =
    "Context overflow unrecoverable. Use /reset or /compact.";
inline constexpr std::size_t kToolResultPreviewChars = 300;

llm::StreamEvent turn_receipt_event(const TurnReceipt& receipt);
// The engine turn's summary as the client sees it: eleven keys, in byte order, the status as
// its debug text ("Ok", "StepLimitExceeded { steps_executed: 8 }", "GraphMemoryDisabled").
nlohmann::json plix_runtime_telemetry_object(const PlixBridgeTelemetry& telemetry);
llm::StreamEvent phase_event(std::string_view phase, std::optional<std::string_view> detail);
// "Step {} — thinking…" with the 1-based step; only iterations after the first send one.
llm::StreamEvent iteration_phase_event(std::uint32_t iteration);
llm::StreamEvent context_warning_event(bool unrecoverable);
// The tool names joined with ", ", or "tools" when that comes out empty.
std::string batch_label(std::span<const std::string_view> tool_names);
// "{} — still running…" or, for a one-by-one batch, "{} — awaiting your approval…".
llm::StreamEvent batch_tick_event(std::string_view label, bool awaiting_approval);
// The result preview is the first 300 characters of the text, never a cut character.
llm::StreamEvent tool_result_event(std::string id, std::string name, std::string_view text, bool is_error);

}  // namespace kestovan::runtime::agent_loop
