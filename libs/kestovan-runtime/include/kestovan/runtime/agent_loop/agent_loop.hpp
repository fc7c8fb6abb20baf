// One non-streaming turn of an LLM agent: recall and system prompt, history preparation, the
// PLIX engine prelude, the native planner at iteration 0 of an eligible turn, then the tool
// loop (model call, tool rounds under the loop guard, completion guards, limits and early
// exits) and the turn's own bookkeeping. Returns one result record or an error.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/base/channel.hpp"
#include "kestovan/memory/session.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/loop_outcome.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/inference.hpp"
#include "kestovan/runtime/agent_loop/neighbours/mcp.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/runtime/agent_loop/neighbours/turn_memory.hpp"
#include "kestovan/runtime/agent_loop/planner_path.hpp"
#include "kestovan/runtime/agent_loop/plix_runtime_prelude.hpp"
#include "kestovan/runtime/agent_loop/tool_execution.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/graph/memory_context_policy.hpp"
#include "kestovan/runtime/llm/embedding.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/error.hpp"
#include "kestovan/types/graph_memory_accounting.hpp"
#include "kestovan/types/message.hpp"
#include "kestovan/types/model_catalog.hpp"
#include "kestovan/types/orchestration.hpp"
#include "kestovan/types/runtime_limits.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::agent_loop {

// What the turn reports to its phase callback.
struct LoopPhase {
  enum class Kind : std::uint8_t { Thinking, ToolUse, Streaming, Done, Error };
  Kind kind = Kind::Thinking;
  std::string tool_name;  // ToolUse only: control characters dropped, at most 64 characters
  friend bool operator==(const LoopPhase&, const LoopPhase&) = default;
};

// The PLIX runtime engine prelude's outcome as the turn result carries it.
struct PlixRuntimeTurnTelemetry {
  nlohmann::json record = nlohmann::json::object();
};

struct AgentLoopResult {
  std::string response;
  types::TokenUsage total_usage;
  std::uint32_t iterations = 0;
  std::optional<double> cost_usd;  // always absent: the kernel computes the cost
  std::optional<double> provider_charged_usd;
  std::optional<std::uint64_t> latency_ms;
  bool silent = false;
  types::ReplyDirectives directives;
  std::optional<std::string> llm_fallback_note;
  // Provider and model of the fallback that answered the last call; absent when the primary did.
  std::optional<std::string> actual_provider;
  std::optional<std::string> actual_model;
  std::optional<std::string> compressed_input;
  std::optional<std::string> adaptive_eco_effective_mode;
  std::optional<std::string> adaptive_eco_recommended_mode;
  std::optional<std::vector<std::string>> adaptive_eco_reason_codes;
  std::optional<types::GraphMemoryPromptReceipt> graph_memory_receipt;
  // The receipt as the system's JSON value, when the host has made it already for the turn's
  // metadata: what `graph_memory_receipt` converts to, made once for the metadata and the reply.
  std::optional<nlohmann::json> graph_memory_receipt_json;
  std::optional<float> compression_semantic_score;
  std::optional<float> adaptive_confidence;
  std::optional<types::EcoCounterfactualReceipt> eco_counterfactual;
  std::optional<PlixRuntimeTurnTelemetry> plix_runtime_telemetry;
  AgentLoopOutcome outcome = AgentLoopOutcome::Completed;
  std::uint8_t compression_savings_pct = 0;
};

using AgentLoopReturn = std::expected<AgentLoopResult, types::DuskwellError>;
using PhaseCallback = std::shared_ptr<const std::function<void(const LoopPhase&)>>;

// Conversation telemetry of the turn; every event is fire-and-forget.
class LoopTelemetry : public ConversationTelemetryRun {
 public:
  // The events of the turn's tool calls; a telemetry without a run of its own drops them.
  void emit(std::string_view, nlohmann::json) override {}
  virtual void emit_turn_start(std::string_view agent_name, std::string_view agent_id, std::string_view session_id,
                               std::string_view provider, std::string_view model, std::string_view user_message) = 0;
  virtual void emit_iteration(std::uint32_t iteration, std::uint32_t max_iterations) = 0;
  virtual void emit_llm_completion(std::uint32_t iteration, std::string_view model,
                                   const llm::CompletionResponse& response) = 0;
  virtual void emit_loop_guard(std::string_view kind, std::optional<std::string_view> tool, std::string_view detail,
                               std::uint32_t iteration) = 0;
};

// Opens the agent's graph-memory writer (with the turn's write hook), or says why not.
class GraphMemoryOpener {
 public:
  virtual ~GraphMemoryOpener() = default;
  virtual std::expected<std::shared_ptr<GraphMemoryWriter>, std::string> open_with_notify(
      std::string agent_id, GraphMemoryWriteHook hook) = 0;
  virtual std::string expected_db_path(std::string_view agent_id) const = 0;
};

// The turn's failure records (loop-guard blocks and refused calls). The loop hands over texts
// already passed through `sanitize_failure_message`.
class LoopFailureRecorder {
 public:
  virtual ~LoopFailureRecorder() = default;
  virtual boost::asio::awaitable<void> record_loop_guard_failure(const memory::Session& session, std::string kind,
                                                                 std::string tool_name, std::string text) = 0;
  virtual boost::asio::awaitable<void> record_agent_loop_precheck_failure(const memory::Session& session,
                                                                          std::string kind, std::string tool_name,
                                                                          std::string text) = 0;
};

// The turn's graph-memory switches, caps and rollout gates, resolved at the start of the turn.
using MemoryPolicy = graph::MemoryContextPolicy;

// Process-wide counters of the prompt memory, among them the turns and write points that the
// policy suppressed.
using MemoryPolicyCounters = graph::MemoryContextCounters;
MemoryPolicyCounters& memory_policy_counters();

// Everything one turn needs. References are borrowed for the turn; owned values move in.
struct AgentLoopInputs {
  const types::AgentManifest* manifest = nullptr;
  std::string user_message;
  memory::Session* session = nullptr;
  memory::MemorySubstrate* memory = nullptr;
  llm::LlmDriverPtr driver;
  llm::ToolList available_tools;  // shared with whoever made it; never copied here
  std::shared_ptr<KernelHandle> kernel;
  ToolExecutor* tools = nullptr;  // absent: every call gets an error result
  const context::HookRegistry* hooks = nullptr;
  llm::EmbeddingDriver* embedding_driver = nullptr;
  std::optional<std::filesystem::path> workspace_root;
  std::filesystem::path plix_library_root;
  PhaseCallback on_phase;
  std::optional<std::uint64_t> context_window_tokens;
  std::optional<types::ModelTier> model_tier;  // absent when the model is not in the catalog
  types::EffectiveRuntimeLimits runtime_limits;
  std::optional<types::OrchestrationContext> orchestration_ctx;
  AgentCallScope call_scope;  // the chain of agent calls this turn runs in
  std::optional<std::vector<types::ContentBlock>> user_content_blocks;
  std::optional<base::ChannelReceiver<std::string>> btw_rx;
  std::optional<base::ChannelReceiver<std::string>> redirect_rx;
  std::optional<types::Visibility> user_message_visibility;
  bool trajectory_recording = false;  // the learning policy records each round's tool steps
  bool failure_learning = false;      // the learning policy lets the prompt recall past failures
  MemoryPolicy memory_policy;
  bool conversation_only_turn = false;  // the conversational-turn gate said small talk
  // Neighbours not built yet in every host; each is skipped when absent.
  const InferToolPatch* tool_patch = nullptr;             // sticky-workflow slash commands
  const ConversationGates* conversation_gates = nullptr;  // host tool strip for small talk
  LoopTelemetry* telemetry = nullptr;
  GraphMemoryOpener* graph_memory = nullptr;
  TurnMemoryServices* turn_memory = nullptr;  // graph-memory prompt context and write-back learning
  LoopFailureRecorder* failure_recorder = nullptr;
  const PlixPreludeServices* plix_prelude = nullptr;  // the in-process PLIX engine prelude
  McpConnections* mcp_connections = nullptr;          // the live MCP servers: the prompt's readiness
  PlixMcpSessionCache* plix_mcp_cache = nullptr;      // what PLIX MCP results leave for the chat
  PlannerServices planner;                            // the native planner path
  // The streaming loop's event sender; the planner path sends its phase events to it.
  std::optional<llm::StreamSender> stream_sender;
  // Called on the session's messages just before the save that ends a completed turn, with the
  // turn's result as it stands then (a copy of its own, for the host to keep); the host attaches
  // its per-turn figures here so that one save stores them. Not called on the roads whose result
  // can still change after that save (a memory embedded after it) nor on early exits.
  std::function<void(std::vector<types::Message>&, AgentLoopResult)> before_final_save;
  // The host's records that commit with that same save, where it stores the turn's memory in
  // its commit; only after `before_final_save` was called.
  std::shared_ptr<const memory::SaveCompanion> final_save_companion;
};

// Capacities of the two injection channels the caller creates before a turn.
inline constexpr std::size_t kBtwChannelCapacity = 32;
inline constexpr std::size_t kRedirectChannelCapacity = 8;

boost::asio::awaitable<AgentLoopReturn> run_agent_loop(AgentLoopInputs inputs);

// Bearer tokens, API-key forms and secret-named JSON members redacted; at most 8000 characters.
std::string sanitize_failure_message(std::string_view text);
// The same redaction of bearer tokens, secret-named JSON members and API keys, without the cut.
std::string redact_failure_credentials(std::string_view text);

// The phase tool name: control characters dropped, then the first 64 characters kept.
std::string phase_tool_name(std::string_view name);

// Tests shorten every tool time limit by this factor (nullopt resets to 1).
void set_tool_timeout_scale(std::optional<double> scale);

}  // namespace kestovan::runtime::agent_loop
