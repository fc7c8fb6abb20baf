#include "kestovan/runtime/agent_loop/planner_path.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/agent_tool_round.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/agent_loop/neighbours/inference.hpp"
#include "kestovan/runtime/agent_loop/planner_dispatch.hpp"
#include "drivers/native_infer.hpp"
#include "kestovan/runtime/agent_loop/planner_infer_session.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"
#include "kestovan/runtime/agent_loop/planner_request.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using boost::asio::awaitable;
using json = nlohmann::json;
namespace tpa = tessik::provider_api;

constexpr std::chrono::milliseconds kPreflightLockLimit{5000};
constexpr std::chrono::milliseconds kGraphWriteLockLimit{5000};
constexpr std::string_view kUserAgent = "duskwell/0.3.48";

awaitable<void> planner_sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// The operation's value, or nothing when the limit came first (the operation is cancelled).
template <class T>
awaitable<std::optional<T>> within_limit(std::chrono::milliseconds limit, awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(op) || planner_sleep_for(limit));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

// Plan steps run through the turn's tool executor with the turn's per-call context.
class ExecutorStepRunner final : public ToolCallRunner {
 public:
  ExecutorStepRunner(ToolExecutor* executor, ToolCallContext context)
      : executor_(executor), context_(std::move(context)) {}
  std::chrono::milliseconds tool_execution_timeout(std::string_view tool) const override {
    return executor_ ? executor_->tool_execution_timeout(tool) : std::chrono::milliseconds(0);
  }
  awaitable<types::ToolResult> execute(std::string call_id, std::string tool, json input) override {
    if (executor_ == nullptr)
      co_return types::ToolResult{call_id, "Tool execution is not available in this host.", true};
    const types::ToolCall call{std::move(call_id), std::move(tool), std::move(input)};
    auto result = co_await executor_->execute(call, context_);
    co_return result;
  }

 private:
  ToolExecutor* executor_;
  ToolCallContext context_;
};

awaitable<void> send_phase(const std::optional<llm::StreamSender>& tx, std::string detail) {
  if (!tx) co_return;
  llm::StreamEvent event = llm::PhaseChange{"planner", std::move(detail)};
  (void)co_await tx->send(std::move(event));
}

std::optional<PlanExecutionTrace> make_trace(const PlannerTurn& turn) {
  if (turn.kernel == nullptr) return std::nullopt;
  PlanExecutionTrace trace;
  trace.kernel = turn.kernel;
  trace.agent_id = turn.session->agent_id;
  trace.stream = turn.stream;
  if (const auto* orch = turn.orchestration) {
    trace.trace_id = orch->trace_id;
    trace.orchestrator_id = orch->orchestrator_id;
    if (orch->call_chain.size() >= 2) trace.parent_agent_id = orch->call_chain[orch->call_chain.size() - 2];
  } else {
    trace.trace_id = base::Uuid::v4().to_string();
    trace.orchestrator_id = turn.session->agent_id;
  }
  return trace;
}


struct RequestParts {
  const ChatPairs* chat = nullptr;
  const std::vector<types::ToolDefinition>* tools = nullptr;
  const std::vector<std::string>* names = nullptr;
  const AgentSnapshot* snapshot = nullptr;
  std::optional<json> hints;
  bool suppress = false;
};

tpa::InferRequest build_infer_request(const PlannerTurn& turn, const RequestParts& parts) {
  tpa::InferRequest request;
  request.session = tpa::SessionRef{turn.agent_id, std::nullopt};
  request.model.hint = turn.model_name;
  for (const auto& [role, content] : *parts.chat) request.messages.push_back(tpa::ChatMessage{role, content});
  for (const auto& d : *parts.tools)
    request.constraints.tool_contracts.push_back(tpa::ToolContract{d.name, d.input_schema});
  request.policy.allow_tools = *parts.names;
  request.policy.max_repair_attempts = turn.limits->planner_max_repair_attempts.value_or(1);
  request.policy.suppress_tools_for_turn = parts.suppress;
  request.agent_snapshot = parts.snapshot->to_json();
  if (parts.hints) {
    // Hints that do not read as the record stay out rather than fail the turn.
    if (auto hints = base::from_json_value<tpa::PlannerContextHints>(*parts.hints))
      request.planner_context_hints = *hints;
  }
  request.tool_surface = drivers::tool_surface_from_manifest_metadata(turn.manifest->metadata);
  request.tool_patch_profiles = infer_tool_patch::named_floor_profiles();
  // The stored sticky workflow travels only when it reads as one.
  request.sticky_workflow = infer_tool_patch::parse_sticky_workflow_json(turn.session->sticky_workflow);
  return request;
}

std::vector<std::string> violation_codes(const tpa::InferResponse& response) {
  std::vector<std::string> codes;
  for (const auto& d : response.validation.violation_details) codes.push_back(d.code);
  return codes;
}

types::DuskwellError memory_error(const types::DuskwellError& e) {
  if (e.kind() == types::DuskwellError::Kind::Memory) return e;
  return types::DuskwellError::Memory(e.to_string());
}

std::int64_t plan_write_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string join_codes(const std::vector<std::string>& codes) {
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ',';
    out += codes[i];
  }
  return out;
}

}  // namespace

PolicyCaps planner_policy_caps(const types::EffectiveRuntimeLimits& limits) {
  PolicyCaps caps;
  caps.max_steps = limits.max_iterations;
  caps.max_depth = limits.max_agent_call_depth;
  caps.max_wall_ms = limits.planner_max_wall_ms.value_or(60000);
  caps.max_replan_calls = limits.planner_max_replan_calls.value_or(3);
  return caps;
}

SnapshotLimits planner_snapshot_limits(const types::EffectiveRuntimeLimits& limits) {
  SnapshotLimits s;
  s.episodic_window_secs = limits.snapshot_episodic_window_secs;
  s.episodic_max = limits.snapshot_episodic_max;
  s.semantic_top_n = limits.snapshot_semantic_top_n;
  s.procedural_top_n = limits.snapshot_procedural_top_n;
  s.persona_top_n = limits.snapshot_persona_top_n;
  s.non_episodic_window_secs = limits.snapshot_non_episodic_window_secs.value_or(2592000);
  return s;
}

std::chrono::milliseconds planner_snapshot_lock_limit(const types::EffectiveRuntimeLimits& limits) {
  const std::uint64_t ms =
      limits.planner_max_wall_ms && *limits.planner_max_wall_ms < 10000 ? *limits.planner_max_wall_ms : 10000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

awaitable<bool> planner_snapshot_preflight(PlannerGraphStore* graph, bool eligible, std::string agent_id,
                                           std::vector<std::string> tool_names, types::EffectiveRuntimeLimits limits) {
  if (!eligible || graph == nullptr) co_return false;
  const std::string id = agent_id;
  auto build = graph->build_snapshot(std::move(agent_id), planner_snapshot_limits(limits), std::move(tool_names),
                                     planner_policy_caps(limits));
  auto built = co_await within_limit(kPreflightLockLimit, std::move(build));
  if (!built) {
    log()->warn("snapshot preflight lock timed out (5s) \u2014 skipping persona suppression agent={}", id);
    co_return false;
  }
  if (!*built) co_return false;
  co_return !(**built).persona.empty();
}

std::optional<PreparedPlan> classify_planner_output(const std::optional<json>& structured,
                                                    const PlanExecutionTrace* trace, std::string_view agent_name) {
  auto& metrics = planner_metrics();
  const json* kind = nullptr;
  if (structured && structured->is_object()) {
    auto it = structured->find("kind");
    if (it != structured->end() && it->is_string()) kind = &*it;
  }
  if (kind && *kind == "planner_invalid_plan") {
    metrics.plan_invalid_or_empty_structured.fetch_add(1);
    if (trace) {
      auto reason = structured->find("reason");
      trace->emit_plan_fallback(reason != structured->end() && reason->is_string()
                                    ? reason->get_ref<const std::string&>()
                                    : std::string_view("infer_planner_invalid_plan"));
    }
    log()->warn("Infer server returned planner_invalid_plan \u2014 using legacy tool loop agent={}", agent_name);
    return std::nullopt;
  }
  if (!kind || *kind != "deterministic_plan") {
    metrics.plan_invalid_or_empty_structured.fetch_add(1);
    return std::nullopt;
  }
  PreparedPlan out;
  if (auto f = structured->find("follow_ups"); f != structured->end() && f->is_array()) {
    for (const auto& item : *f)
      if (item.is_string()) out.follow_ups.push_back(item.get<std::string>());
  }
  auto p = structured->find("plan");
  auto plan = parse_deterministic_plan(p != structured->end() ? *p : json());
  if (!plan) {
    metrics.plan_deserialize_failed.fetch_add(1);
    return std::nullopt;
  }
  out.plan = std::move(*plan);
  return out;
}

awaitable<std::expected<PlannerSynthesis, types::DuskwellError>> synthesize_plan_answer_with_llm(
    llm::LlmDriver& driver, std::string model, std::uint32_t max_tokens, float temperature, std::string system_prompt,
    std::span<const types::Message> working, context::ContextBudget budget, const DeterministicPlan& plan,
    const PlanExecutionResult& result) {
  auto blocks = build_planner_tool_trace_blocks(plan, result, budget);
  if (!blocks) {
    co_return std::unexpected(
        types::DuskwellError::Internal("planner synthesis requested but no tool outputs present"));
  }
  llm::CompletionRequest request;
  request.model = std::move(model);
  request.messages.assign(working.begin(), working.end());
  types::Message uses;
  uses.role = types::Role::Assistant;
  uses.content = types::MessageContent(std::move(blocks->tool_uses));
  request.messages.push_back(std::move(uses));
  types::Message results;
  results.role = types::Role::User;
  results.content = types::MessageContent(std::move(blocks->tool_results));
  request.messages.push_back(std::move(results));
  request.max_tokens = max_tokens;
  request.temperature = temperature;
  request.system = std::move(system_prompt) + std::string(kPlannerSynthesisSuffix);
  auto answered = co_await driver.complete(std::move(request));
  if (!answered) {
    co_return std::unexpected(
        types::DuskwellError::LlmDriver("planner synthesis completion failed: " + answered.error().to_string()));
  }
  std::string text(base::utf8::trim(answered->text()));
  if (text.empty()) {
    co_return std::unexpected(types::DuskwellError::LlmDriver("planner synthesis completion returned empty text"));
  }
  co_return PlannerSynthesis{std::move(text), answered->usage, answered->provider_cost_usd};
}

awaitable<void> apply_plan_graph_writes(PlannerGraphStore& graph, const DeterministicPlan& plan, std::string agent_id,
                                        std::string agent_name) {
  if (!plan.graph_writes.is_array() || plan.graph_writes.empty()) co_return;
  auto nodes = graph.apply_graph_writes(plan.graph_writes, agent_id, plan_write_time_ms());
  if (!nodes) {
    log()->warn("apply_graph_writes failed agent={} error={}", agent_name, nodes.error());
    co_return;
  }
  auto locking = graph.lock();
  auto lock = co_await within_limit(kGraphWriteLockLimit, std::move(locking));
  if (!lock) {
    log()->warn("graph_writes lock timed out \u2014 nodes not persisted agent={}", agent_name);
    co_return;
  }
  // A node that fails to persist is skipped; the rest are still written.
  for (const auto& node : *nodes) (void)graph.persist_node(node);
}

bool planner_path_applies(const PlannerEligibility& eligibility, const PlannerServices& services,
                          std::uint32_t iteration) {
  return iteration == 0 && eligibility.eligible && eligibility.graph_memory_present &&
         eligibility.native_infer_url.has_value() && services.graph != nullptr && services.executor != nullptr;
}

awaitable<PlannerPathResult> run_planner_path(PlannerTurn turn) {
  const auto& manifest = *turn.manifest;
  memory::Session& session = *turn.session;
  PlannerGraphStore& graph = *turn.services.graph;
  auto& metrics = planner_metrics();
  const std::optional<PlanExecutionTrace> trace = make_trace(turn);
  const PlanExecutionTrace* trace_ptr = trace ? &*trace : nullptr;

  // Snapshot.
  const auto tools = planner_infer_tool_definitions_augmented(turn.available_tools, turn.services.has_browser_context,
                                                              turn.services.builtin_tools);
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& d : tools) names.push_back(d.name);
  const PolicyCaps caps = planner_policy_caps(*turn.limits);
  const auto lock_limit = planner_snapshot_lock_limit(*turn.limits);
  co_await send_phase(turn.stream, "Building agent snapshot\u2026");
  auto build = graph.build_snapshot(turn.agent_id, planner_snapshot_limits(*turn.limits), names, caps);
  auto built = co_await within_limit(lock_limit, std::move(build));
  if (!built) {
    log()->warn("snapshot build lock timed out ({}ms) \u2014 skipping planner this turn agent={}", lock_limit.count(),
                turn.agent_id);
    co_return std::nullopt;
  }
  if (!*built) co_return std::nullopt;
  AgentSnapshot snapshot = std::move(**built);
  snapshot.tool_allowlist = names;
  snapshot.policy_caps = caps;

  // Request.
  const ChatPairs chat = messages_to_infer_chat(turn.working, *turn.system_prompt);
  RequestParts parts;
  parts.chat = &chat;
  parts.tools = &tools;
  parts.names = &names;
  parts.snapshot = &snapshot;
  if (turn.services.hints) parts.hints = co_await turn.services.hints->planner_context_hints();
  if (turn.gates) {
    const bool recent = turn.gates->session_transcript_recent_tool_activity(session.messages);
    parts.suppress = turn.gates->conversation_suppress_tools_gated(
        chat, manifest_suppress_tools_for_turn(manifest), session.last_tool_activity_unix_ms.has_value(),
        session.last_tool_activity_unix_ms.value_or(0), recent);
  }
  tpa::InferRequest request = build_infer_request(turn, parts);
  const infer_tool_patch::NativeToolPatch tool_patch =
      infer_tool_patch::compute_native_infer_tool_patch(request, names);

  // Client and driver.
  base::HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  auto made = base::HttpClient::create(std::move(options));
  base::HttpClient client = made ? *made : base::HttpClient();
  const drivers::NativeInferDriver driver(*turn.eligibility->native_infer_url,
                                          drivers::NativeInferDriver::control_plane_api_key_from_env(),
                                          std::move(client));
  metrics.native_infer_attempts.fetch_add(1);
  co_await send_phase(turn.stream, "Calling infer (streaming)\u2026");

  // Call.
  InferSessionCall call;
  call.driver = &driver;
  call.static_fingerprint = tpa::infer_request_static_fingerprint(request);
  call.request = request;
  call.tool_patch = tool_patch.tool_patch;
  call.stream = turn.stream;
  call.session = &session;
  call.agent_name = manifest.name;
  InferCallOutcome outcome;
  const bool session_protocol = drivers::NativeInferDriver::infer_session_protocol_enabled(
      manifest.model.provider, turn.eligibility->provider_url, manifest.model.model);
  if (session_protocol) {
    outcome = co_await infer_with_session_protocol(std::move(call));
  } else {
    outcome = co_await infer_stateless(std::move(call));
  }
  if (!outcome.response) {
    metrics.native_infer_http_errors.fetch_add(1);
    co_return std::nullopt;
  }
  const tpa::InferResponse& response = *outcome.response;
  session.infer_allowed_tools.reset();
  if (outcome.session_turn_used && tool_patch.tool_patch) session.infer_allowed_tools = tool_patch.tool_names;
  types::TokenUsage usage = turn.total_usage;
  usage.input_tokens += response.usage.input_tokens;
  usage.output_tokens += response.usage.output_tokens;
  if (!response.validation.tool_calls_ok) {
    const std::vector<std::string> codes = violation_codes(response);
    log()->warn(
        "Infer server validation failed (tool_calls_ok=false) \u2014 skipping planner, using legacy loop agent={} "
        "violation_codes={}",
        manifest.name, json(codes).dump());
    metrics.plan_invalid_or_empty_structured.fetch_add(1);
    if (trace_ptr) trace_ptr->emit_plan_fallback("server_validation_failed: " + join_codes(codes));
    co_return std::nullopt;
  }

  // Plan.
  std::optional<json> structured = response.output.structured;
  if (structured && structured->is_null()) structured.reset();
  auto prepared = classify_planner_output(structured, trace_ptr, manifest.name);
  if (!prepared) co_return std::nullopt;
  const DeterministicPlan plan =
      turn.services.executor->patch_infer_plan_empty_mcp_code(std::move(prepared->plan), turn.user_message);
  PlannerEpisodeRecorder recorder(*turn.graph_writer);
  ExecutorStepRunner runner(turn.tools, turn.tool_context);
  PlannerLoopDispatch dispatch(runner);
  PlanExecutionInputs inputs;
  inputs.infer_chat = chat;
  inputs.tool_surface = drivers::tool_surface_from_manifest_metadata(manifest.metadata);
  inputs.plan = &plan;
  inputs.caps = snapshot.policy_caps;
  inputs.dispatch = &dispatch;
  inputs.model = turn.model_name;
  inputs.snapshot = &snapshot;
  inputs.follow_ups = prepared->follow_ups;
  inputs.recorder = &recorder;
  inputs.llm = turn.driver;
  inputs.infer = &driver;
  inputs.trace = trace_ptr;
  auto executed = co_await turn.services.executor->execute(std::move(inputs));
  const std::size_t writes = plan.graph_writes.is_array() ? plan.graph_writes.size() : 0;
  if (!executed) {
    metrics.plan_exec_error.fetch_add(1);
    if (writes > 0) {
      log()->warn(
          "PlanExecutor error \u2014 plan.graph_writes were NOT applied (atomic-only policy) agent={} "
          "skipped_graph_writes={} error={}",
          manifest.name, writes, executed.error());
    }
    log()->warn("PlanExecutor failed \u2014 falling back to legacy loop agent={} error={}", manifest.name,
                executed.error());
    co_return std::nullopt;
  }
  if (executed->fell_back_to_legacy) {
    metrics.plan_exec_legacy_fallback.fetch_add(1);
    if (writes > 0) {
      log()->warn(
          "Plan fell back to legacy loop \u2014 plan.graph_writes were NOT applied (atomic-only policy) agent={} "
          "skipped_graph_writes={}",
          manifest.name, writes);
    }
    log()->warn("Plan executor requested legacy fallback agent={} completed_steps={} skipped_steps={}", manifest.name,
                executed->completed_steps.size(), executed->skipped_steps.size());
    co_return std::nullopt;
  }
  metrics.plan_exec_completed.fetch_add(1);
  co_await apply_plan_graph_writes(graph, plan, turn.agent_id, manifest.name);

  // Reply.
  PlannerFinish finish;
  if (planner_plan_needs_llm_synthesis(plan)) {
    auto synthesized = co_await synthesize_plan_answer_with_llm(
        *turn.driver, turn.model_name, manifest.model.max_tokens, manifest.model.temperature, *turn.system_prompt,
        turn.working, turn.budget, plan, *executed);
    if (synthesized) {
      finish.reply = std::move(synthesized->text);
      usage.input_tokens += synthesized->usage.input_tokens;
      usage.output_tokens += synthesized->usage.output_tokens;
      finish.provider_cost_usd = synthesized->provider_cost_usd;
    } else {
      log()->warn("planner LLM synthesis failed \u2014 falling back to structured plan summary agent={} error={}",
                  manifest.name, synthesized.error().to_string());
    }
  }
  if (finish.reply.empty()) finish.reply = synthesize_plan_summary(plan, *executed, prepared->follow_ups);
  finish.usage = usage;

  session.messages.push_back(types::Message::assistant(finish.reply));
  auto saved = co_await turn.memory->save_session_async(session);
  if (!saved) co_return std::unexpected(memory_error(saved.error()));
  co_return std::optional<PlannerFinish>(std::move(finish));
}

}  // namespace kestovan::runtime::agent_loop
