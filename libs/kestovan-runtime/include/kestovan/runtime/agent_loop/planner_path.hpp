// The native planner path of a turn, as functions both agent loops call: the snapshot
// preflight, then at iteration 0 of an eligible turn the snapshot build, the inference call,
// the plan run with its graph writes, and the reply (a model synthesis or a structured
// summary). Every failure before the reply falls back to the classic loop of the same
// iteration, leaving the conversation untouched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/memory/session.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/plan_executor.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/runtime/infer/planner_mode.hpp"
#include "kestovan/runtime/agent_loop/tool_execution.hpp"
#include "kestovan/runtime/context/context_budget.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/error.hpp"
#include "kestovan/types/orchestration.hpp"
#include "kestovan/types/runtime_limits.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::agent_loop {

// The hints the live MCP connections give the planner.
class PlannerContextHintSource {
 public:
  virtual ~PlannerContextHintSource() = default;
  // Locks the connection list while the hints are computed; nothing when there are none.
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> planner_context_hints() = 0;
};

// The neighbours the planner path needs; without a graph store or an executor it never runs.
struct PlannerServices {
  PlannerGraphStore* graph = nullptr;
  PlanExecutor* executor = nullptr;
  PlannerContextHintSource* hints = nullptr;
  bool has_browser_context = false;
  std::span<const types::ToolDefinition> builtin_tools;  // the built-in "browser_" tools come from here
};

inline constexpr std::string_view kPlannerSynthesisSuffix =
    "\n\n[Planner synthesis \u2014 host tools already executed]\nAnswer the user using ONLY the tool_result blocks "
    "from this turn. Extract facts (numbers, quotes, snippets) directly from those results. Do not refuse to answer "
    "solely because financial or live data may be delayed; use whatever concrete values appear in the results.";

PolicyCaps planner_policy_caps(const types::EffectiveRuntimeLimits& limits);
SnapshotLimits planner_snapshot_limits(const types::EffectiveRuntimeLimits& limits);
// `planner_max_wall_ms` when set and below 10 s, else 10 s.
std::chrono::milliseconds planner_snapshot_lock_limit(const types::EffectiveRuntimeLimits& limits);

// Whether the preflight snapshot carries persona nodes: only for an eligible turn with a graph
// store, within 5 seconds (lock and build together); a time-out logs and gives false.
boost::asio::awaitable<bool> planner_snapshot_preflight(PlannerGraphStore* graph, bool eligible, std::string agent_id,
                                                        std::vector<std::string> tool_names,
                                                        types::EffectiveRuntimeLimits limits);

// A plan the service answered with, ready to run.
struct PreparedPlan {
  DeterministicPlan plan;
  std::vector<std::string> follow_ups;
};

// Classifies "output"."structured": a deterministic plan, or nothing (counted, traced and
// logged as the kind requires) when the turn must fall back.
std::optional<PreparedPlan> classify_planner_output(const std::optional<nlohmann::json>& structured,
                                                    const PlanExecutionTrace* trace, std::string_view agent_name);

struct PlannerSynthesis {
  std::string text;
  types::TokenUsage usage;
  std::optional<double> provider_cost_usd;
};

// One direct model call, without tools or retries, that answers from the plan's tool outputs.
boost::asio::awaitable<std::expected<PlannerSynthesis, types::DuskwellError>> synthesize_plan_answer_with_llm(
    llm::LlmDriver& driver, std::string model, std::uint32_t max_tokens, float temperature, std::string system_prompt,
    std::span<const types::Message> working, context::ContextBudget budget, const DeterministicPlan& plan,
    const PlanExecutionResult& result);

// Applies the plan's graph writes after a completed run: all or none, persisted under the
// store's lock (5 seconds at most to get it). Failures are logged, never returned.
boost::asio::awaitable<void> apply_plan_graph_writes(PlannerGraphStore& graph, const DeterministicPlan& plan,
                                                     std::string agent_id, std::string agent_name);

// What the turn lends the planner path for one attempt. Pointers are borrowed for the call.
struct PlannerTurn {
  const types::AgentManifest* manifest = nullptr;
  memory::Session* session = nullptr;
  memory::MemorySubstrate* memory = nullptr;
  const PlannerEligibility* eligibility = nullptr;
  std::string agent_id;      // hyphenated
  std::string user_message;  // the turn's message as the user wrote it
  std::string model_name;    // without the provider prefix
  const std::string* system_prompt = nullptr;
  std::span<const types::Message> working;  // what the model would see
  std::span<const types::ToolDefinition> available_tools;
  const types::EffectiveRuntimeLimits* limits = nullptr;
  context::ContextBudget budget;
  types::TokenUsage total_usage;  // the turn's usage so far
  llm::LlmDriver* driver = nullptr;
  KernelHandle* kernel = nullptr;
  const types::OrchestrationContext* orchestration = nullptr;
  std::optional<llm::StreamSender> stream;
  ToolExecutor* tools = nullptr;              // absent: every step fails
  GraphMemoryWriter* graph_writer = nullptr;  // records each completed step as an episode
  ToolCallContext tool_context;
  const ConversationGates* gates = nullptr;
  PlannerServices services;
};

// A turn the planner answered: the reply is on the session, which has been saved.
struct PlannerFinish {
  std::string reply;
  types::TokenUsage usage;                  // replaces the turn's usage
  std::optional<double> provider_cost_usd;  // the synthesis call's charge, to add to the turn's
};

// Nothing: fall back to the classic loop in the same iteration. An error only when the
// session could not be saved after the reply.
using PlannerPathResult = std::expected<std::optional<PlannerFinish>, types::DuskwellError>;

// Whether iteration 0 of the turn takes the planner path.
bool planner_path_applies(const PlannerEligibility& eligibility, const PlannerServices& services,
                          std::uint32_t iteration);

boost::asio::awaitable<PlannerPathResult> run_planner_path(PlannerTurn turn);

}  // namespace kestovan::runtime::agent_loop
