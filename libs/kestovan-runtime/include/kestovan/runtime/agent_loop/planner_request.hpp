// Conversions around the planner path: messages flattened into the (role, content) pairs of an
// inference request, the tool list offered to the planner, and the answer after a plan ran
// (a summary, or the tool-call blocks that let a model write the answer).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/plan_executor.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/runtime/context/context_budget.hpp"
#include "kestovan/types/message.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

// Plain text unchanged; blocks as one part each (text, "[tool_use NAME] INPUT", tool result
// content, thinking), joined by "\n"; images and unknown blocks leave no part.
std::string infer_message_body(const types::Message& message);

// ("system", prompt) first when the prompt is non-empty, then every message with a non-empty
// body under its role's name.
ChatPairs messages_to_infer_chat(std::span<const types::Message> messages, const std::optional<std::string>& system);

// The agent's tools, plus, when the turn can run browser tools, every built-in "browser_" tool
// the agent's list lacks (names compared in ASCII lower case).
std::vector<types::ToolDefinition> planner_infer_tool_definitions_augmented(
    std::span<const types::ToolDefinition> tools, bool has_browser_context,
    std::span<const types::ToolDefinition> builtin_tools);

std::string synthesize_plan_summary(const DeterministicPlan& plan, const PlanExecutionResult& result,
                                    std::span<const std::string> follow_ups);

struct PlannerTraceBlocks {
  std::vector<types::ContentBlock> tool_uses;
  std::vector<types::ContentBlock> tool_results;  // pair up with tool_uses by position
};

// Nothing when no plan step has an output.
std::optional<PlannerTraceBlocks> build_planner_tool_trace_blocks(const DeterministicPlan& plan,
                                                                  const PlanExecutionResult& result,
                                                                  const context::ContextBudget& budget);

// A step uses "web_search", "web_fetch" or a "browser_" tool.
bool planner_plan_needs_llm_synthesis(const DeterministicPlan& plan);

}  // namespace kestovan::runtime::agent_loop
