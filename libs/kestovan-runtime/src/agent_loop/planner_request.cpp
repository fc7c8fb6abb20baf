#include "kestovan/runtime/agent_loop/planner_request.hpp"

#include <fmt/format.h>

#include <exception>
#include <unordered_set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/record.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using json = nlohmann::json;

// Pretty-printed with two-space indentation, or compact when that fails.
std::string pretty_or_compact(const json& value) {
  try {
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::string infer_message_body(const types::Message& message) {
  if (const auto* text = message.content.text()) return *text;
  std::string out;
  bool first = true;
  for (const auto& block : *message.content.blocks()) {
    std::string part;
    if (const auto* t = block.get_if<types::ContentBlock::Text>()) {
      part = t->text;
    } else if (const auto* u = block.get_if<types::ContentBlock::ToolUse>()) {
      part = fmt::format("[tool_use {}] {}", u->name, base::compact_json(u->input));
    } else if (const auto* r = block.get_if<types::ContentBlock::ToolResult>()) {
      part = r->content;
    } else if (const auto* th = block.get_if<types::ContentBlock::Thinking>()) {
      part = th->thinking;
    } else {
      continue;
    }
    if (!first) out += '\n';
    out += part;
    first = false;
  }
  return out;
}

ChatPairs messages_to_infer_chat(std::span<const types::Message> messages, const std::optional<std::string>& system) {
  ChatPairs out;
  if (system && !system->empty()) out.emplace_back("system", *system);
  for (const auto& m : messages) {
    std::string body = infer_message_body(m);
    if (body.empty()) continue;
    out.emplace_back(std::string(base::enum_to_string(m.role)), std::move(body));
  }
  return out;
}

std::vector<types::ToolDefinition> planner_infer_tool_definitions_augmented(
    std::span<const types::ToolDefinition> tools, bool has_browser_context,
    std::span<const types::ToolDefinition> builtin_tools) {
  std::vector<types::ToolDefinition> out(tools.begin(), tools.end());
  if (!has_browser_context) return out;
  std::unordered_set<std::string> names;
  for (const auto& t : tools) names.insert(base::ascii_lower(t.name));
  for (const auto& def : builtin_tools) {
    if (!def.name.starts_with("browser_")) continue;
    if (!names.insert(base::ascii_lower(def.name)).second) continue;
    out.push_back(def);
  }
  return out;
}

std::string synthesize_plan_summary(const DeterministicPlan& plan, const PlanExecutionResult& result,
                                    std::span<const std::string> follow_ups) {
  const std::size_t n = result.completed_steps.size();
  const std::size_t m = result.skipped_steps.size();
  std::string skipped = m > 0 ? fmt::format(", {} skipped", m) : std::string();
  const json* last = nullptr;
  for (auto it = plan.steps.rbegin(); it != plan.steps.rend(); ++it) {
    auto found = result.outputs.find(it->id);
    if (found == result.outputs.end()) continue;
    last = &found->second;
    break;
  }
  std::string out;
  if (last && !last->is_null()) {
    out = fmt::format("Plan completed ({} steps{}).\n", n, skipped);
    out += last->is_string() ? last->get<std::string>() : pretty_or_compact(*last);
  } else {
    out = fmt::format("Plan completed {} step(s){}.", n, skipped);
  }
  if (!follow_ups.empty()) {
    out += "\n\nHost follow-ups (from inference `structured.follow_ups`):\n";
    for (const auto& f : follow_ups) out += fmt::format("- {}\n", f);
  }
  return out;
}

std::optional<PlannerTraceBlocks> build_planner_tool_trace_blocks(const DeterministicPlan& plan,
                                                                  const PlanExecutionResult& result,
                                                                  const context::ContextBudget& budget) {
  PlannerTraceBlocks out;
  for (const auto& step : plan.steps) {
    auto found = result.outputs.find(step.id);
    if (found == result.outputs.end()) continue;
    std::string id = "planner_" + step.id;
    out.tool_uses.emplace_back(types::ContentBlock::ToolUse{id, step.tool, step.args, std::nullopt});
    std::string content = context::truncate_tool_result_dynamic(pretty_or_compact(found->second), budget);
    out.tool_results.emplace_back(types::ContentBlock::ToolResult{id, step.tool, std::move(content), false});
  }
  if (out.tool_uses.empty()) return std::nullopt;
  return out;
}

bool planner_plan_needs_llm_synthesis(const DeterministicPlan& plan) {
  for (const auto& step : plan.steps)
    if (step.tool == "web_search" || step.tool == "web_fetch" || step.tool.starts_with("browser_")) return true;
  return false;
}

}  // namespace kestovan::runtime::agent_loop
