#include "agent_loop/loop_core.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/channel.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/action_detectors.hpp"
#include "kestovan/runtime/agent_loop/agent_tool_round.hpp"
#include "kestovan/runtime/agent_loop/graph_memory_trace.hpp"
#include "kestovan/runtime/agent_loop/loop_recovery_seeds.hpp"
#include "kestovan/runtime/agent_loop/mcp_learning.hpp"
#include "kestovan/runtime/agent_loop/planner_request.hpp"
#include "kestovan/runtime/agent_loop/plix_authoring.hpp"
#include "kestovan/runtime/agent_loop/session_turn_delta.hpp"
#include "kestovan/runtime/agent_loop/sticky_workflow.hpp"
#include "kestovan/runtime/agent_loop/text_tool_calls.hpp"
#include "kestovan/runtime/agent_loop/tool_error_guidance.hpp"
#include "kestovan/runtime/agent_loop/tool_input_check.hpp"
#include "kestovan/runtime/audit/compose_telemetry.hpp"
#include "kestovan/runtime/audit/compression_project_ema.hpp"
#include "kestovan/runtime/audit/conversation_telemetry_task.hpp"
#include "kestovan/runtime/audit/planner_metrics.hpp"
#include "kestovan/runtime/audit/vitals_classifier.hpp"
#include "kestovan/runtime/context/compactor.hpp"
#include "kestovan/runtime/context/context_budget.hpp"
#include "kestovan/runtime/context/context_overflow.hpp"
#include "kestovan/runtime/context/eco_mode.hpp"
#include "kestovan/runtime/context/loop_guard.hpp"
#include "kestovan/runtime/context/output_compress.hpp"
#include "kestovan/runtime/context/prompt_sections.hpp"
#include "kestovan/runtime/context/session_repair.hpp"
#include "kestovan/runtime/context/stream_filters.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"
#include "kestovan/runtime/infer/planner_mode.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/llm/llm_errors.hpp"
#include "kestovan/runtime/tools/build_diagnostics.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "plix/compression/compression.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using boost::asio::awaitable;
using types::ContentBlock;
using types::Message;
using types::Role;
using CB = types::ContentBlockAlternatives;
using core::LoopVariant;

constexpr std::string_view kWrapUpPrompt =
    "[System: You are very close to the maximum number of allowed steps. Stop calling tools now. Write a final text "
    "response summarizing what you have done and any results or next steps for the user.]";
constexpr std::string_view kMaxIterationsReply =
    "I reached my step limit ({} steps) and could not complete the task in one go. If I got stuck in a loop, try "
    "`/reset` to clear the session and rephrase your request. If the task genuinely needs more steps, increase "
    "`max_iterations` under `[autonomous]` in agent.toml.";
constexpr std::string_view kPartialNoText = "[Partial response \u2014 token limit reached with no text output.]";
constexpr std::string_view kNoReplyNeeded = "[no reply needed]";
constexpr std::string_view kBailoutReply =
    "[The inference backend returned empty responses repeatedly. The model server (e.g. llama-server, OpenRouter, or "
    "the PLIX inference server's upstream) is likely unreachable or out of credits. Check the daemon logs and "
    "`/status`.]";
constexpr std::string_view kSilentNudge =
    "[System: You already ran tools this turn. The user cannot rely on tool cards alone \u2014 reply with a concise "
    "summary of outcomes, errors (if any), and next steps. Do not use NO_REPLY, [SILENT], or [[silent]] for this "
    "turn.]";
constexpr std::string_view kToolsNoSummary =
    "[Task completed \u2014 the agent executed tools but did not produce a text summary.]";
constexpr std::string_view kEmptyModelReply =
    "[The model returned an empty response. This usually means the model is overloaded, the context is too large, "
    "or the API key lacks credits. Try again or check /status.]";
constexpr std::string_view kApprovalDenied = "requires human approval and was denied";
constexpr std::string_view kConversationalNote =
    "\n\n## This turn: conversational user message\nThe latest user message reads as social or small talk. Reply in "
    "natural language without using tools unless they ask for files, code, research, or other concrete work.";

std::mutex g_tool_timeout_scale_mu;
std::optional<double> g_tool_timeout_scale;
std::optional<std::chrono::milliseconds> g_batch_ticker_period;

std::chrono::milliseconds scaled_tool_limit(std::chrono::milliseconds limit) {
  double scale = 1.0;
  {
    std::lock_guard lock(g_tool_timeout_scale_mu);
    if (g_tool_timeout_scale) scale = std::max(0.0, *g_tool_timeout_scale);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * scale));
}

awaitable<void> loop_sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A save error as the turn reports it: one memory error carrying the store's own text.
types::DuskwellError as_memory_error(const types::DuskwellError& e) {
  if (e.kind() == types::DuskwellError::Kind::Memory) return e;
  return types::DuskwellError::Memory(e.to_string());
}

std::string manifest_text_entry(const types::AgentManifest& m, const std::string& key) {
  auto it = m.metadata.find(key);
  if (it == m.metadata.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

std::string latest_user_text(std::span<const Message> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == Role::User) return std::string(base::utf8::trim(it->content.text_content()));
  }
  return {};
}

std::string_view variant_text(std::string_view variant, std::string_view fallback) {
  return variant.empty() ? fallback : variant;
}

// The same summary the live client gets: the status as its debug text.
PlixRuntimeTurnTelemetry plix_runtime_turn_telemetry(const PlixBridgeTelemetry& t) {
  return PlixRuntimeTurnTelemetry{plix_runtime_telemetry_object(t)};
}

// One slot of a tool round: a refusal already answered, or a call that will run.
struct RoundSlot {
  const types::ToolCall* call = nullptr;
  std::optional<CB::ToolResult> done;
  context::LoopGuardVerdict verdict;
};

using SaveResult = std::expected<void, types::DuskwellError>;

// Hands a save's result to whoever settles it; the save holds its own copy of the session.
awaitable<void> deliver_save(awaitable<SaveResult> save, base::ChannelSender<SaveResult> tx) {
  SaveResult saved = co_await std::move(save);
  tx.try_send(std::move(saved));
}

// The whole state of one turn; every phase reads and writes it.
struct TurnState {
  AgentLoopInputs& in;
  const LoopVariant& variant;
  const types::AgentManifest& manifest;
  memory::Session& session;
  memory::MemorySubstrate& memory;

  std::shared_ptr<GraphMemoryWriter> graph_writer;
  std::shared_ptr<OrchestrationHolder> orchestration;  // the turn's live context, for its tools
  std::shared_ptr<GraphMemoryWriter> write_handle;     // the writer, when the policy allows writes
  std::optional<PromptMemoryContext> prompt_memory;
  // Graph memory for the context compiler as its own segments, with the prompt before it.
  std::optional<std::vector<plix::context_compiler::Segment>> memory_block_segments;
  std::optional<std::string> system_prompt_before_memory;
  std::optional<std::string> persona_block;
  std::vector<types::MemoryFragment> recalled;
  std::string agent_id_text;
  std::optional<types::LlmConfig> live_llm_config;
  std::vector<std::string> hand_allowed_env;
  std::vector<std::pair<std::string, std::string>> hand_env_values;  // secrets: child environment only
  std::string system_prompt;
  std::vector<Message> working;
  std::string effective_user_text;
  PlannerEligibility planner;
  bool planner_snapshot_has_persona = false;
  std::optional<PlixBridgeTelemetry> plix_outcome;

  std::uint32_t iteration = 0;
  std::uint32_t iteration_counter = 0;
  std::uint32_t max_iterations = 0;
  std::chrono::steady_clock::time_point loop_started_at;
  context::ContextBudget budget;

  types::TokenUsage total_usage;
  std::optional<double> provider_charged_usd;
  std::optional<LlmFallbackUsed> fallback;
  AgentLoopOutcome loop_outcome = AgentLoopOutcome::Completed;
  std::optional<CognitiveVitals> response_vitals;  // those the latest model response carried

  // eco and receipts
  std::optional<std::string> compressed_input;
  std::uint8_t savings_pct = 0;
  std::optional<float> semantic_score;
  std::optional<float> adaptive_confidence;
  std::optional<types::AdaptiveEcoTurnSnapshot> adaptive_snapshot;
  std::optional<types::EcoCounterfactualReceipt> eco_counterfactual;
  std::optional<types::GraphMemoryPromptReceipt> graph_receipt;
  std::optional<plix::compression::CompressionMetrics> compression;

  // loop state
  context::LoopGuard loop_guard;
  context::LoopBlockMemo loop_block_memo;
  ToolErrorTracker tool_error_tracker;
  ToolsUsed tools_run;
  std::vector<TrajectoryStep> trajectory_steps;  // every round's, in call order
  bool tools_used_this_turn = false;
  std::uint32_t consecutive_max_tokens = 0;
  std::uint32_t consecutive_silent_failures = 0;
  std::uint32_t consecutive_all_blocked = 0;
  std::uint32_t silent_nudge_attempts = 0;
  std::optional<PendingPlixAuthoringFailure> pending_plix_failure;
  std::optional<PlixProof> last_plix_proof;
  LastStrictValidateGate last_strict_validate_gate;
  bool user_requested_non_strict = false;

  // this iteration
  std::string model_name;
  llm::ToolList offered_tools;  // the available list itself when every tool is allowed
  std::vector<std::string> allowed_names;
  std::optional<std::vector<std::string>> offered_from;  // the allowed names offered_tools was built for
  std::optional<std::uint64_t> available_tool_chars;     // the estimate's share of t.in.available_tools

  // The interim save still running, if any, and the log text of its failure.
  std::optional<base::ChannelReceiver<SaveResult>> interim_save;
  std::string_view interim_failure_log;
  // The recall's hits whose access counts move with the turn's next save, in its commit.
  std::vector<types::MemoryId> untouched_hits;

  TurnState(AgentLoopInputs& inputs, const LoopVariant& v)
      : in(inputs), variant(v), manifest(*inputs.manifest), session(*inputs.session), memory(*inputs.memory) {
    if (inputs.orchestration_ctx) orchestration = std::make_shared<OrchestrationHolder>(*inputs.orchestration_ctx);
  }

  const std::string& name() const { return manifest.name; }

  void phase(LoopPhase p) const {
    if (in.on_phase && *in.on_phase) (*in.on_phase)(p);
  }

  void fire_hook(types::HookEvent event, nlohmann::json data) const {
    if (in.hooks == nullptr) return;
    context::HookContext hc;
    hc.agent_name = manifest.name;
    hc.agent_id = agent_id_text;
    hc.event = event;
    hc.data = std::move(data);
    (void)in.hooks->fire(hc);
  }

  AgentLoopResult result(std::string response, AgentLoopOutcome outcome, std::uint32_t iterations) const {
    AgentLoopResult r;
    r.response = std::move(response);
    r.outcome = outcome;
    r.iterations = iterations;
    r.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loop_started_at)
            .count());
    r.total_usage = total_usage;
    r.provider_charged_usd = provider_charged_usd;
    if (fallback) {
      r.llm_fallback_note = fallback->note;
      r.actual_provider = fallback->provider;
      r.actual_model = fallback->model;
    }
    r.compressed_input = compressed_input;
    r.compression_savings_pct = savings_pct;
    r.compression_semantic_score = semantic_score;
    r.adaptive_confidence = adaptive_confidence;
    r.eco_counterfactual = eco_counterfactual;
    r.graph_memory_receipt = graph_receipt;
    if (plix_outcome) r.plix_runtime_telemetry = plix_runtime_turn_telemetry(*plix_outcome);
    if (adaptive_snapshot) {
      r.adaptive_eco_effective_mode = adaptive_snapshot->effective_mode;
      r.adaptive_eco_recommended_mode = adaptive_snapshot->recommended_mode;
      r.adaptive_eco_reason_codes = adaptive_snapshot->reason_codes;
    }
    return r;
  }

  // The session's save as it is now, carrying the recall's counts not yet moved.
  awaitable<SaveResult> save_now() { return memory.save_session_async(session, std::exchange(untouched_hits, {})); }

  awaitable<std::expected<void, types::DuskwellError>> save() {
    co_await settle_interim_save();
    auto saved = co_await save_now();
    co_return saved;
  }

  // Saves; a failure is logged with the exit's text and otherwise ignored.
  awaitable<void> save_tolerant(std::string_view failure_log) {
    co_await settle_interim_save();
    auto saved = co_await save_now();
    if (!saved) log()->warn(fmt::runtime(std::string(failure_log)), saved.error().to_string());
  }

  // The save after a tool round: its commit is not waited for before the next model call, which
  // it runs beside. It writes the session as it is now.
  awaitable<void> begin_interim_save() {
    co_await begin_interim_write(save_now(), "Failed to interim-save session: {}");
  }

  // Starts `write` the way begin_interim_save starts its save.
  awaitable<void> begin_interim_write(awaitable<SaveResult> write, std::string_view failure_log) {
    co_await settle_interim_save();
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::make_channel<SaveResult>(1);
    awaitable<void> delivery = deliver_save(std::move(write), std::move(tx));
    boost::asio::co_spawn(ex, std::move(delivery), boost::asio::detached);
    interim_save = std::move(rx);
    interim_failure_log = failure_log;
  }

  // Waits for the interim save, logging its failure as a save waited for would have. Every
  // later save, every end of the model call and every way out of the loop comes after it, so
  // saves reach the database in the order they were made. A stopped turn waits for it too
  // (settled_after): a save left running could commit after one made once the turn has gone.
  awaitable<void> settle_interim_save() {
    if (!interim_save) co_return;
    const boost::asio::cancellation_state stop = co_await boost::asio::this_coro::cancellation_state;
    std::optional<SaveResult> saved;
    for (;;) {
      const boost::asio::cancellation_type before = stop.cancelled();
      saved = co_await interim_save->receive();
      // A stop during the wait ends it with nothing while the save still runs.
      if (saved || stop.cancelled() == before) break;
    }
    interim_save.reset();
    if (saved && !*saved) log()->warn(fmt::runtime(interim_failure_log), (*saved).error().to_string());
  }

  // Runs `step`, then waits for the interim save, whichever way the step ended: by a stop too,
  // where awaiting would otherwise fail at once.
  template <class T>
  awaitable<T> settled_after(awaitable<T> step, bool turn_end = false) {
    std::optional<T> out;
    std::exception_ptr thrown;
    try {
      out.emplace(co_await std::move(step));
    } catch (...) {
      thrown = std::current_exception();
    }
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await settle_interim_save();
    // At the turn's end, a way out that saved nothing after the recall moves its counts alone.
    if (turn_end && !untouched_hits.empty()) {
      co_await begin_interim_write(memory.touch_recalled_async(std::exchange(untouched_hits, {})),
                                   "Failed to count the recalled memories' access: {}");
      co_await settle_interim_save();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*out);
  }

  awaitable<void> record_failure(bool loop_guard_kind, std::string kind, std::string tool, std::string text) {
    if (in.failure_recorder == nullptr) co_return;
    std::string clean = sanitize_failure_message(text);
    if (loop_guard_kind) {
      co_await in.failure_recorder->record_loop_guard_failure(session, std::move(kind), std::move(tool),
                                                              std::move(clean));
    } else {
      co_await in.failure_recorder->record_agent_loop_precheck_failure(session, std::move(kind), std::move(tool),
                                                                       std::move(clean));
    }
  }
};

// ---------------------------------------------------------------- turn start and prompt

// The run's opening events: the turn, then the session's inference settings.
void emit_turn_opening(const TurnState& t) {
  if (t.in.telemetry == nullptr) return;
  t.in.telemetry->emit_turn_start(t.name(), t.agent_id_text, t.session.id.to_string(), t.manifest.model.provider,
                                  t.manifest.model.model, t.in.user_message);
  std::optional<nlohmann::json> plane;
  if (t.session.infer_control_plane) {
    plane = nlohmann::json::parse(memory::infer_control_plane_to_json(*t.session.infer_control_plane), nullptr, false);
    if (plane->is_discarded()) plane.reset();
  }
  std::optional<nlohmann::json> patch;
  if (t.session.infer_allowed_tools) patch = nlohmann::json(*t.session.infer_allowed_tools);
  t.in.telemetry->emit("infer_snapshot", audit::conversation_telemetry::infer_snapshot_payload(plane, patch));
}

awaitable<void> turn_start(TurnState& t) {
  log()->info("{} agent={}", t.variant.texts.starting, t.name());
  t.agent_id_text = t.session.agent_id.to_string();
  if (t.in.graph_memory) {
    std::optional<GraphMemoryWriteHook> hook;
    if (t.in.kernel) hook = graph_memory_sse_hook(t.in.kernel, co_await boost::asio::this_coro::executor);
    GraphMemoryWriteHook h = hook ? *hook : GraphMemoryWriteHook{};
    auto opened = t.in.graph_memory->open_with_notify(t.agent_id_text, std::move(h));
    if (opened) {
      t.graph_writer = *opened;
    } else {
      log()->warn(
          "PLIX graph memory: writer unavailable \u2014 episodes, facts, patterns, persona prompt hook, and evolution "
          "will not run for this agent until the DB opens successfully (check path and permissions) agent_id={} "
          "error={} expected_db={}",
          t.agent_id_text, opened.error(), t.in.graph_memory->expected_db_path(t.agent_id_text));
    }
  }
  if (t.graph_writer) {
    GraphMemoryWriter& writer = *t.graph_writer;
    co_await writer.drain_python_graph_memory_inbox();
    std::string agent = t.agent_id_text;
    co_await seed_loop_recovery_patterns_once(writer, std::move(agent));
  }
  if (t.in.kernel) t.live_llm_config = t.in.kernel->live_llm_config();
  if (auto it = t.manifest.metadata.find("hand_allowed_env");
      it != t.manifest.metadata.end() && it->second.is_array()) {
    std::vector<std::string> names;
    bool all_text = true;
    for (const auto& v : it->second) {
      if (!v.is_string()) {
        all_text = false;
        break;
      }
      names.push_back(v.get<std::string>());
    }
    if (all_text) t.hand_allowed_env = std::move(names);
    if (!t.hand_allowed_env.empty() && t.in.kernel) t.hand_env_values = t.in.kernel->hand_env_values(t.agent_id_text);
  }
}

// Recall of the agent's memories for the prompt, under the turn's memory policy.
awaitable<void> recall_memories(TurnState& t) {
  if (t.in.memory_policy.temporary_mode) {
    memory_policy_counters().suppressed_reads.fetch_add(1, std::memory_order_relaxed);
    log()->info("{} agent={}", t.variant.texts.temporary_mode, t.name());
  }
  if (t.in.memory_policy.allow_reads()) {
    types::MemoryFilter filter;
    filter.agent_id = t.session.agent_id;
    std::optional<std::vector<float>> vector;
    if (t.in.embedding_driver) {
      std::string text = t.in.user_message;
      auto embedded = co_await t.in.embedding_driver->embed_one(std::move(text));
      if (embedded) {
        log()->debug(fmt::runtime(t.variant.texts.vector_recall), embedded->size());
        vector = std::move(*embedded);
      } else {
        log()->warn(fmt::runtime(t.variant.texts.embedding_recall_failed), embedded.error().to_string());
      }
    }
    std::string query = t.in.user_message;
    std::optional<types::MemoryFilter> f = filter;
    auto recalled = co_await t.memory.recall_untouched_async(std::move(query), 5, std::move(f), std::move(vector));
    if (recalled) t.recalled = std::move(recalled->fragments);
    if (recalled && recalled->local && !t.recalled.empty()) {
      // Nothing in the turn reads the counts: they move in the commit of its next save.
      t.untouched_hits.reserve(t.recalled.size());
      for (const auto& m : t.recalled) t.untouched_hits.push_back(m.id);
    }
  }
  t.fire_hook(types::HookEvent::BeforePromptBuild,
              {{"system_prompt", t.manifest.model.system_prompt}, {"user_message", t.in.user_message}});
}

// The previous user message's flattened text when it is not blank; only the last user message counts.
std::optional<std::string> previous_user_text(const memory::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != types::Role::User) continue;
    std::string body = infer_message_body(*it);
    if (base::ascii_trim(body).empty()) return std::nullopt;
    return body;
  }
  return std::nullopt;
}

void resolve_planner(TurnState& t) {
  PlannerEligibilityInputs pin;
  pin.provider = t.manifest.model.provider;
  pin.model = t.manifest.model.model;
  pin.metadata = &t.manifest.metadata;
  pin.model_tier = t.in.model_tier;
  if (t.in.kernel) pin.provider_url = t.in.kernel->lookup_provider_url(t.manifest.model.provider);
  pin.graph_memory_present = t.graph_writer != nullptr;
  bool host_gate = false;
  if (t.in.conversation_gates) {
    const auto& gates = *t.in.conversation_gates;
    const auto previous = previous_user_text(t.session);
    const std::optional<std::string_view> prior = previous ? std::optional<std::string_view>(*previous) : std::nullopt;
    const bool recent = gates.session_transcript_recent_tool_activity(t.session.messages);
    pin.conversation_only =
        gates.conversation_only_planner_gate(t.in.user_message, prior, t.manifest, t.session, recent);
    host_gate = gates.host_conversation_tool_gate_effective(t.manifest);
  }
  t.planner = resolve_planner_eligibility(pin);
  log_planner_eligibility(t.planner, t.agent_id_text, t.manifest.model.model, t.manifest.model.provider, host_gate);
}

void build_prompt(TurnState& t) {
  // What follows the manifest's prompt is made first, so the prompt (tens of kilobytes) is
  // copied once, into a string with room for it.
  std::string tail;
  if (!t.recalled.empty()) {
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(t.recalled.size());
    for (const auto& m : t.recalled) items.emplace_back(std::string(), m.content);
    tail += "\n\n";
    tail += context::build_memory_section(items);
  }
  if (t.in.orchestration_ctx) {
    tail += "\n\n## Orchestration Context\n";
    tail += t.in.orchestration_ctx->system_prompt_appendix(t.in.runtime_limits.max_agent_call_depth);
  }
  if (t.variant.conversational_note && (t.in.conversation_only_turn || t.planner.conversation_only_excludes_planner))
    tail += kConversationalNote;
  // Room too for what the graph memory, goals, persona and MCP notes add later, so that
  // appending them does not copy the prompt again.
  constexpr std::size_t kLaterSections = 8 * 1024;
  t.system_prompt = loop_time_system_prompt_from_manifest(t.manifest, tail.size() + kLaterSections);
  t.system_prompt += tail;
}

// The session-goal inputs, read before this turn's message is stored.
SessionGoalTurnContext goal_context(const TurnState& t) {
  if (t.in.conversation_gates) return session_goal_turn_context(t.session, *t.in.conversation_gates);
  return {t.session.last_tool_activity_unix_ms, previous_user_text(t.session), false};
}

// "[Persona traits active: ...]" of the traits strong enough to show, or nothing.
std::optional<std::string> persona_block_text(const std::vector<PersonaTrait>& traits) {
  std::vector<std::string> items;
  for (const auto& trait : traits) {
    // A strength that is not a number never passes.
    if (!(trait.strength >= 0.1)) continue;
    items.push_back(fmt::format("{} (strength={:.2f})", trait.trait_name, trait.strength));
  }
  if (items.empty()) return std::nullopt;
  return fmt::format("\n\n[Persona traits active: {}]", fmt::join(items, ", "));
}

// The graph memory of the prompt: the block selected for this message, the session goal and
// missions, the persona traits; then the write handle of the turn's write-back.
awaitable<void> graph_memory_prompt(TurnState& t) {
  const MemoryPolicy& policy = t.in.memory_policy;
  if (policy.allow_reads() && t.graph_writer && t.in.turn_memory) {
    TurnMemoryServices& services = *t.in.turn_memory;
    GraphMemoryWriter& writer = *t.graph_writer;
    std::string freshness = co_await services.workspace_context_freshness_for_prompt();
    std::string user = t.in.user_message;
    PromptMemoryContext ctx = co_await services.build_prompt_memory_context(
        writer, std::move(user), policy, std::move(freshness), t.in.failure_learning);
    if (!ctx.is_empty()) {
      if (audit::compose_telemetry::compose_graph_memory_as_segments_from_env()) {
        t.system_prompt_before_memory = t.system_prompt;
        t.memory_block_segments = ctx.to_memory_block_segments();
      }
      t.system_prompt += ctx.to_prompt_block();
    }
    const bool missions = t.in.kernel ? t.in.kernel->mission_substrate_enabled(t.agent_id_text) : false;
    SessionGoalTurnContext goal = goal_context(t);
    std::string agent = t.agent_id_text;
    std::string goal_user = t.in.user_message;
    const bool writes = policy.allow_writes();
    co_await services.append_mission_and_session_goal_prompt(writer, t.system_prompt, std::move(goal), std::move(agent),
                                                             std::move(goal_user), missions, writes);
    if (!ctx.selection_debug.empty()) {
      log()->debug("{} agent_id={} why_selected={}", t.variant.texts.why_selected, t.agent_id_text,
                   nlohmann::json(ctx.selection_debug).dump());
    }
    t.prompt_memory = std::move(ctx);
  }
  if (policy.allow_reads() && !t.planner_snapshot_has_persona && t.graph_writer) {
    std::vector<PersonaTrait> traits = co_await t.graph_writer->recall_persona(7'776'000);
    t.persona_block = persona_block_text(traits);
    if (t.persona_block) {
      t.system_prompt += *t.persona_block;
      const auto count = static_cast<std::size_t>(
          std::count_if(traits.begin(), traits.end(), [](const PersonaTrait& p) { return p.strength >= 0.1; }));
      log()->debug("PLIX persona hook: injected {} trait(s) into system prompt agent_id={} trait_count={}", count,
                   t.agent_id_text, count);
    }
  }
  if (policy.allow_writes()) {
    t.write_handle = t.graph_writer;
  } else {
    memory_policy_counters().suppressed_writes.fetch_add(1, std::memory_order_relaxed);
  }
}

// What the connected MCP servers can do, after the rest of the prompt; a turn without them
// adds nothing.
awaitable<void> mcp_readiness_prompt(TurnState& t) {
  if (t.in.mcp_connections == nullptr) co_return;
  std::optional<std::string> project = effective_memory_project_id(t.manifest);
  co_await append_mcp_readiness_context(t.system_prompt, t.in.kernel.get(), t.write_handle.get(), t.session.agent_id,
                                        *t.in.mcp_connections, std::move(project));
}

// The PLIX MCP learning step's recorder: its facts go through the turn's write handle. Failed
// tool executions are not its business here.
class LoopPlixMcpRecorder final : public LearningRecorder {
 public:
  LoopPlixMcpRecorder(std::shared_ptr<GraphMemoryWriter> writer, std::optional<std::string> project)
      : writer_(std::move(writer)), project_(std::move(project)) {}
  std::shared_ptr<GraphMemoryWriter> graph_writer() const override { return writer_; }
  std::optional<std::string> memory_project_id() const override { return project_; }
  bool first_learning_switch_set() const override { return false; }
  awaitable<void> record_tool_execution_failure_with_source(const memory::Session&, std::string, std::string,
                                                            std::optional<std::string>,
                                                            std::optional<std::string>) override {
    co_return;
  }
  awaitable<void> record_plix_runtime_graph_validation_failure(const memory::Session&, std::string) override {
    co_return;
  }

 private:
  std::shared_ptr<GraphMemoryWriter> writer_;
  std::optional<std::string> project_;
};

// What an MCP tool's result leaves behind: the chat's PLIX state with its graph facts, and one
// product-telemetry line. Other tools pass straight through.
awaitable<void> learn_from_mcp_result(TurnState& t, const std::string& name, const types::ToolResult& res) {
  if (!name.starts_with("mcp_")) co_return;
  if (t.in.plix_mcp_cache && !res.is_error && name.starts_with("mcp_plix_")) {
    LoopPlixMcpRecorder recorder(t.write_handle, effective_memory_project_id(t.manifest));
    std::string tool = name;
    co_await learning_mcp_plix_after_tool(recorder, t.session, std::move(tool), res, *t.in.plix_mcp_cache);
  }
  record_mcp_tool_outcome_telemetry(t.in.kernel.get(), name, res.is_error);
}

// ---------------------------------------------------------------- eco mode and history

void prepare_eco(TurnState& t) {
  namespace pc = plix::compression;
  const std::string mode_text = manifest_text_entry(t.manifest, "efficient_mode");
  const pc::EfficientMode mode =
      mode_text.empty() ? pc::EfficientMode::Off : pc::efficient_mode::parse_natural_language(mode_text);
  auto metrics = pc::compress_with_metrics(t.in.user_message, mode);
  const std::uint64_t o = metrics.compressed.original_tokens;
  const std::uint64_t c = metrics.compressed.compressed_tokens;
  if (o > c) {
    t.savings_pct = static_cast<std::uint8_t>(100 - (c * 100) / o);
    const double usd = static_cast<double>(o - c) / 1'000'000.0 * 3.0;
    log()->info(fmt::runtime(t.variant.texts.prompt_compressed), fmt::arg("orig_tok", o), fmt::arg("compressed_tok", c),
                fmt::arg("saved_tok", o - c), fmt::arg("savings_pct", t.savings_pct), fmt::arg("est_savings_usd", usd));
  }
  context::eco_telemetry::record_turn(t.agent_id_text, pc::efficient_mode::as_str(mode), t.in.user_message,
                                      metrics.compressed.text, t.savings_pct);
  t.semantic_score = metrics.semantic_preservation_score;
  if (mode != pc::EfficientMode::Off) {
    t.effective_user_text = metrics.compressed.text;
    if (t.savings_pct != 0) t.compressed_input = metrics.compressed.text;
  } else {
    t.effective_user_text = t.in.user_message;
  }
  if (auto it = t.manifest.metadata.find("adaptive_eco"); it != t.manifest.metadata.end()) {
    auto snap = base::from_json<types::AdaptiveEcoTurnSnapshot>(it->second.dump());
    if (snap) {
      t.adaptive_snapshot = std::move(*snap);
      t.adaptive_confidence = types::compute_adaptive_confidence(*t.adaptive_snapshot, t.semantic_score);
    }
  }
  audit::compression_project_ema::maybe_record_from_turn(t.agent_id_text, t.manifest, mode, metrics.compressed,
                                                         t.semantic_score);
  if (t.variant.records_cache_observation && t.adaptive_snapshot)
    audit::compression_project_ema::maybe_record_cache_from_adaptive_snapshot(t.agent_id_text, t.manifest,
                                                                              *t.adaptive_snapshot);
  t.eco_counterfactual = context::eco_counterfactual::build_eco_counterfactual_receipt(
      t.in.user_message, mode, metrics.compressed, t.savings_pct, t.adaptive_snapshot);
  if (t.prompt_memory && t.in.turn_memory) {
    t.graph_receipt = t.in.turn_memory->build_graph_memory_prompt_receipt(
        t.in.memory_policy, *t.prompt_memory, t.persona_block, t.manifest.model.model, t.agent_id_text);
  }
  t.compression = std::move(metrics);
}

// The turn's receipt, when it has anything to tell: savings, an adaptive-eco snapshot or a receipt.
std::optional<TurnReceipt> turn_receipt(const TurnState& t) {
  if (t.savings_pct == 0 && !t.adaptive_snapshot && !t.eco_counterfactual && !t.graph_receipt) return std::nullopt;
  TurnReceipt r;
  r.eco_counterfactual_receipt = t.eco_counterfactual;
  r.graph_memory_prompt_receipt = t.graph_receipt;
  if (t.savings_pct > 0) r.compressed_text = t.compressed_input.value_or(std::string());
  if (t.adaptive_snapshot) {
    r.effective_mode = t.adaptive_snapshot->effective_mode;
    r.recommended_mode = t.adaptive_snapshot->recommended_mode;
    r.reason_codes = t.adaptive_snapshot->reason_codes;
  }
  r.semantic_preservation_score = t.semantic_score;
  r.adaptive_confidence = t.adaptive_confidence;
  r.savings_pct = t.savings_pct;
  return r;
}

void strip_session_images(memory::Session& session) {
  for (auto& m : session.messages) {
    auto* blocks = std::get_if<types::MessageContent::Blocks>(&m.content.value);
    if (blocks == nullptr) continue;
    const bool has_image = std::any_of(blocks->begin(), blocks->end(), [](const ContentBlock& b) {
      return std::holds_alternative<CB::Image>(b.value);
    });
    if (!has_image) continue;
    std::erase_if(*blocks, [](const ContentBlock& b) { return std::holds_alternative<CB::Image>(b.value); });
    if (blocks->empty()) blocks->push_back(ContentBlock(CB::Text{"[Image processed]", std::nullopt}));
  }
}

void prepare_history(TurnState& t) {
  push_turn_user_message(t.session, t.in.user_content_blocks, t.effective_user_text, t.in.user_message_visibility);
  t.working.clear();
  for (const auto& m : t.session.messages) {
    if (m.role == Role::System || m.visibility == types::Visibility::UserOnly) continue;
    t.working.push_back(m);
  }
  strip_session_images(t.session);
  t.working = context::validate_and_repair_with_stats(t.working).first;
  tools::inject_editor_bridge_from_kernel(t.working, t.in.kernel.get(), t.session.agent_id);
  const std::string canonical = manifest_text_entry(t.manifest, "canonical_context_msg");
  if (!canonical.empty()) t.working.insert(t.working.begin(), Message::user(canonical));
  const std::uint64_t limit = t.in.runtime_limits.max_history_messages;
  if (t.working.size() > limit) {
    const std::size_t k = t.working.size() - static_cast<std::size_t>(limit);
    log()->warn("{} agent={} total_messages={} trimming={}", t.variant.texts.trimming_history, t.name(),
                t.working.size(), k);
    t.working.erase(t.working.begin(), t.working.begin() + static_cast<std::ptrdiff_t>(k));
    t.working = context::validate_and_repair_with_stats(t.working).first;
  }
}

// The prompt as the context compiler composes it: its token figures for the kernel and, in
// apply mode, the composed prompt in place of the turn's.
awaitable<void> compose_prompt(TurnState& t) {
  namespace compose = audit::compose_telemetry;
  auto* writer = dynamic_cast<graph::GraphMemoryWriter*>(t.graph_writer.get());
  std::optional<plix::context_compiler::Segment> recall =
      co_await compose::load_failure_recall_segment_for_compose(t.agent_id_text, t.in.user_message, writer, nullptr);
  compose::process_compose_telemetry_for_turn(t.agent_id_text, t.system_prompt, t.working, t.in.user_message,
                                              std::move(recall), std::exchange(t.memory_block_segments, std::nullopt),
                                              std::exchange(t.system_prompt_before_memory, std::nullopt));
}

// ---------------------------------------------------------------- iteration start

// The redirect prune: the most recent assistant messages, at most 8.
std::size_t prune_assistant_messages(std::vector<Message>& working) {
  std::size_t removed = 0;
  for (std::size_t i = working.size(); i-- > 0 && removed < 8;) {
    if (working[i].role == Role::Assistant) {
      working.erase(working.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
    }
  }
  return removed;
}

void take_injections(TurnState& t) {
  if (t.in.btw_rx) {
    while (auto text = t.in.btw_rx->try_receive()) {
      log()->info("Injecting /btw context ({} chars)", text->size());
      t.working.push_back(Message::user("[btw] " + *text));
    }
  }
  if (t.in.redirect_rx) {
    if (auto text = t.in.redirect_rx->try_receive()) {
      log()->info("Applying /redirect override ({} chars)", text->size());
      const std::size_t removed = prune_assistant_messages(t.working);
      if (removed > 0) {
        log()->info("Pruned {} assistant messages for /redirect", removed);
        // A pruned reply leaves the results of its calls behind, which providers refuse.
        t.working = context::validate_and_repair_with_stats(t.working).first;
      }
      // A user message: the drivers drop system messages when the request has a system prompt.
      t.working.push_back(Message::user(
          "[REDIRECT] STOP your current plan immediately. Do not continue previous steps. New directive from user: " +
          *text));
    }
  }
}

// The tools' share of the context estimate, counted once per list and kept with it: an agent
// offers the same list turn after turn.
std::uint64_t tool_list_chars(const llm::ToolList& tools) {
  llm::ToolTextMemo* memo = tools.memo();
  if (memo == nullptr) return 0;
  {
    std::lock_guard lock(memo->mutex);
    if (memo->definition_chars) return *memo->definition_chars;
  }
  const std::uint64_t n = context::tool_definition_chars(tools.span());
  std::lock_guard lock(memo->mutex);
  memo->definition_chars = n;
  return n;
}

awaitable<void> iteration_start(TurnState& t) {
  t.iteration = t.iteration_counter++;
  if (t.in.telemetry) t.in.telemetry->emit_iteration(t.iteration, t.max_iterations);
  log()->debug("{} iteration={}", t.variant.texts.iteration, t.iteration);

  t.session.infer_allowed_tools.reset();
  refresh_session_sticky_workflow(t.session);
  if (t.in.tool_patch) {
    std::string latest = latest_user_text(t.working);
    // The commands save the session: the interim save goes first.
    if (is_workflow_slash_sticky_command(latest)) co_await t.settle_interim_save();
    co_await workflow_slash_sticky_commands(t.session, t.memory, t.in.available_tools, latest, *t.in.tool_patch);
  }

  take_injections(t);

  // The tools stay the same for the whole turn: their size is counted once.
  if (!t.available_tool_chars) t.available_tool_chars = tool_list_chars(t.in.available_tools);
  auto stage = context::recover_from_overflow(
      t.working, t.system_prompt.size() + *t.available_tool_chars, t.budget.context_window_tokens,
      t.in.runtime_limits.context_overflow_soft_bps, t.in.runtime_limits.context_overflow_hard_bps);
  const bool exhausted = stage.kind == context::RecoveryStage::Kind::Exhausted;
  if (t.variant.events && stage.kind != context::RecoveryStage::Kind::None) {
    co_await t.variant.events->context_warning(exhausted);
  } else if (exhausted) {
    log()->warn("Context overflow unrecoverable \u2014 suggest /reset or /compact");
  }
  if (stage.kind != context::RecoveryStage::Kind::None) {
    t.working = context::validate_and_repair_with_stats(t.working).first;
  }
  context::apply_context_guard(t.working, t.budget);

  t.model_name = strip_provider_prefix(t.manifest.model.model, t.manifest.model.provider);
}

// The tools offered in this iteration; after the planner attempt, whose answer may narrow them.
awaitable<void> choose_tool_surface(TurnState& t) {
  bool host_strip = false;
  if (t.in.conversation_gates) {
    host_strip = host_strip_tools_for_turn(t.manifest, t.working, t.session.last_tool_activity_unix_ms.has_value(),
                                           t.session.last_tool_activity_unix_ms.value_or(0), *t.in.conversation_gates);
  }
  auto sticky = infer_tool_patch::parse_sticky_workflow_json(t.session.sticky_workflow);
  if (host_strip && sticky && sticky->clear_on_plain_chat) {
    t.session.sticky_workflow = nlohmann::json(nullptr);
    sticky.reset();
    audit::planner_metrics::bump(audit::planner_metrics::counters().sticky_workflow_cleared_plain_chat);
    co_await t.settle_interim_save();
    auto saved = co_await t.save_now();
    (void)saved;
  }
  if (!host_strip && sticky && sticky->enabled && !sticky->tool_names.empty()) {
    audit::planner_metrics::bump(audit::planner_metrics::counters().sticky_workflow_active_turns);
  }
  // The session's active patch, the sticky ceiling and the deterministic-mode gate, in order.
  // The names are kept with the tool list, so every iteration of every turn offering it shares them.
  const std::shared_ptr<const std::vector<std::string>> names = t.in.available_tools.names();
  t.allowed_names = infer_tool_patch::effective_legacy_tool_allowlist(host_strip, *names, latest_user_text(t.working),
                                                                      t.session.infer_allowed_tools, sticky);
  // The available tools are fixed for the turn: the same names as the last iteration's are
  // the same list, already in place.
  if (t.offered_from == t.allowed_names) co_return;
  if (t.allowed_names == *names) {
    t.offered_tools = t.in.available_tools;  // all of them, in their order: the same list
  } else {
    t.offered_tools = infer_tool_patch::filter_tool_definitions_by_allow(t.in.available_tools, t.allowed_names);
  }
  t.offered_from = t.allowed_names;
}

// ---------------------------------------------------------------- tool round

ToolCallContext tool_context(const TurnState& t) {
  ToolCallContext c;
  c.caller_agent_id = t.agent_id_text;
  c.session_id = t.session.id;
  c.allowed_tools = t.allowed_names;
  c.max_agent_call_depth = t.in.runtime_limits.max_agent_call_depth;
  if (!t.hand_allowed_env.empty()) {
    c.allowed_env = t.hand_allowed_env;
    c.allowed_env_values = t.hand_env_values;
  }
  c.workspace_root = t.in.workspace_root;
  c.plix_library_root = t.in.plix_library_root;
  c.exec_policy = t.manifest.exec_policy;
  c.kernel = t.in.kernel.get();
  c.one_time_grants = t.session.one_time_tool_grants;
  c.telemetry = t.in.telemetry;
  c.orchestration = t.orchestration;
  c.call_scope = t.in.call_scope;
  c.graph_memory = t.in.graph_memory;
  return c;
}

// One execution under its own time limit; nothing when the limit was reached.
awaitable<std::optional<types::ToolResult>> run_limited(ToolExecutor& executor, const types::ToolCall& call,
                                                        const ToolCallContext& context,
                                                        std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::variant<types::ToolResult, std::monostate> raced;
  try {
    raced = co_await (executor.execute(call, context) || loop_sleep_for(limit));
  } catch (const std::exception& e) {
    co_return types::ToolResult{call.id, std::string("Tool execution failed: ") + e.what(), true};
  }
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

struct Outcome {
  std::optional<types::ToolResult> result;  // nothing: timed out
  std::chrono::milliseconds limit{0};
};

awaitable<void> run_slot(ToolExecutor& executor, const types::ToolCall& call, const ToolCallContext& context,
                         Outcome& out, const base::ChannelSender<std::size_t>& done, std::size_t index) {
  out.result = co_await run_limited(executor, call, context, out.limit);
  done.try_send(index);
}

// The round's steps join the turn's once every call has let go of the buffer and every slot
// is filled; a round with a timed-out call adds none.
void merge_trajectory(TurnState& t, std::vector<ToolCallContext>& contexts) {
  if (contexts.empty() || !contexts.front().trajectory) return;
  std::shared_ptr<TrajectoryTurnBuffer> buffer = contexts.front().trajectory;
  contexts.clear();
  if (buffer.use_count() > 1) {
    log()->debug("{} agent={} refs={}", t.variant.texts.trajectory_still_shared, t.name(), buffer.use_count());
    return;
  }
  if (auto steps = buffer->take_steps_if_complete()) {
    t.trajectory_steps.insert(t.trajectory_steps.end(), std::make_move_iterator(steps->begin()),
                              std::make_move_iterator(steps->end()));
  }
}

// The calls of one batch: all at once, or one by one when it may ask for a grant.
awaitable<void> run_batch(ToolExecutor& executor, const std::vector<const types::ToolCall*>& run,
                          const std::vector<ToolCallContext>& contexts, std::vector<Outcome>& outcomes,
                          std::size_t start, std::size_t end, bool one_by_one) {
  if (one_by_one || end - start == 1) {
    // Each call's limit starts when that call starts.
    for (std::size_t i = start; i < end; ++i) {
      outcomes[i].result = co_await run_limited(executor, *run[i], contexts[i], outcomes[i].limit);
    }
    co_return;
  }
  auto [tx, rx] = base::make_channel<std::size_t>(end - start);
  auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t i = start; i < end; ++i) {
    boost::asio::co_spawn(ex, run_slot(executor, *run[i], contexts[i], outcomes[i], tx, i), boost::asio::detached);
  }
  for (std::size_t n = start; n < end; ++n) {
    auto got = co_await rx.receive();
    if (!got) break;
  }
}

// Tells the client, every period after the first, that the batch is still going; it ends
// when the batch does (the race cancels its wait).
awaitable<void> batch_ticker(core::LoopEventSink& events, std::string label, bool awaiting_approval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(core::batch_ticker_period());
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    std::string tick_label = label;
    co_await events.batch_tick(std::move(tick_label), awaiting_approval);
  }
}

awaitable<std::vector<Outcome>> execute_run_list(TurnState& t, const std::vector<const types::ToolCall*>& run) {
  std::vector<Outcome> outcomes(run.size());
  if (run.empty()) co_return outcomes;
  std::vector<ToolCallContext> contexts;
  contexts.reserve(run.size());
  ToolCallContext base_ctx = tool_context(t);
  if (t.in.trajectory_recording) base_ctx.trajectory = TrajectoryTurnBuffer::create(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    contexts.push_back(base_ctx);
    contexts.back().trajectory_index = i;
  }
  base_ctx.trajectory.reset();
  if (t.in.tools == nullptr) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      outcomes[i].result = types::ToolResult{run[i]->id, "Tool execution is not available in this host.", true};
    }
    co_return outcomes;
  }
  ToolExecutor& executor = *t.in.tools;
  for (std::size_t i = 0; i < run.size(); ++i) {
    outcomes[i].limit = scaled_tool_limit(executor.tool_execution_timeout(run[i]->name));
  }
  const auto batches = ToolRoundExecutor::ordered_batches(run);
  for (const auto& [start, end] : batches) {
    const bool one_by_one = batch_contains_capability_denied_tool({start, end}, run, t.allowed_names);
    if (t.variant.events == nullptr) {
      co_await run_batch(executor, run, contexts, outcomes, start, end, one_by_one);
      continue;
    }
    std::vector<std::string_view> names;
    for (std::size_t i = start; i < end; ++i) names.push_back(run[i]->name);
    std::string label = batch_label(names);
    using namespace boost::asio::experimental::awaitable_operators;
    auto batch = run_batch(executor, run, contexts, outcomes, start, end, one_by_one);
    auto ticker = batch_ticker(*t.variant.events, std::move(label), one_by_one);
    co_await (std::move(batch) || std::move(ticker));
  }
  merge_trajectory(t, contexts);
  co_return outcomes;
}

enum class RoundEnd : std::uint8_t { Continue, CircuitBreak, AllBlocked };

struct CircuitBreakInfo {
  std::string tool;
  std::string message;
};

// Splices in a result for each identical read-only call that did not run again: a copy of the
// result of the call it repeats. Every call of the stored reply needs its own result, or strict
// providers refuse the next request. `results` starts with one result per call that was kept.
awaitable<void> share_duplicate_results(TurnState& t, const llm::CompletionResponse& response,
                                        const std::vector<std::optional<std::size_t>>& sources,
                                        const std::vector<const types::ToolCall*>& run,
                                        std::vector<ContentBlock>& results) {
  if (std::none_of(sources.begin(), sources.end(), [](const auto& s) { return s.has_value(); })) co_return;
  std::vector<ContentBlock> answered;
  answered.reserve(results.size() + sources.size());
  std::vector<std::size_t> position(sources.size());  // call index -> its result in `answered`
  std::size_t next = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    position[i] = answered.size();
    if (!sources[i]) {
      answered.push_back(std::move(results[next++]));
      continue;
    }
    const auto* kept = std::get_if<CB::ToolResult>(&answered[position[*sources[i]]].value);
    if (kept == nullptr) continue;
    const types::ToolCall& call = response.tool_calls[i];
    CB::ToolResult copy{call.id, call.name, kept->content, kept->is_error};
    const types::ToolCall* source = &response.tool_calls[*sources[i]];
    if (t.variant.events && std::find(run.begin(), run.end(), source) != run.end()) {
      std::string id = copy.tool_use_id;
      std::string name = copy.tool_name;
      std::string text = copy.content;
      co_await t.variant.events->tool_result(std::move(id), std::move(name), std::move(text), copy.is_error);
    }
    answered.emplace_back(std::move(copy));
  }
  for (; next < results.size(); ++next) answered.push_back(std::move(results[next]));
  results = std::move(answered);
}

awaitable<RoundEnd> tool_round(TurnState& t, const llm::CompletionResponse& response, CircuitBreakInfo& breaker) {
  // The calls that run, in order: an identical read-only call runs once.
  const auto sources = duplicate_tool_call_sources(response);
  std::vector<const types::ToolCall*> calls;
  calls.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i]) calls.push_back(&response.tool_calls[i]);
  }
  std::vector<RoundSlot> slots;
  slots.reserve(calls.size());
  auto refuse = [&](const types::ToolCall& call, std::string text) {
    RoundSlot s;
    s.call = &call;
    s.done = CB::ToolResult{call.id, call.name, std::move(text), true};
    slots.push_back(std::move(s));
  };
  for (const types::ToolCall* cp : calls) {
    const types::ToolCall& call = *cp;
    const LastStrictValidateGate* gate = t.last_strict_validate_gate.empty() ? nullptr : &t.last_strict_validate_gate;
    if (auto refusal = plix_run_requires_strict_validate_first(call, gate, t.user_requested_non_strict)) {
      refuse(call, std::move(*refusal));
      continue;
    }
    auto verdict = t.loop_guard.check(call.name, call.input);
    using VK = context::LoopGuardVerdict::Kind;
    if (verdict.kind == VK::Block) {
      log()->warn("{} tool={}", t.variant.texts.loop_guard_block, call.name);
      if (t.in.telemetry) t.in.telemetry->emit_loop_guard("block", call.name, verdict.message, t.iteration);
      co_await t.record_failure(true, "block", call.name, verdict.message);
      refuse(call, verdict.message);
      continue;
    }
    if (verdict.kind == VK::CircuitBreak) {
      log()->warn("{} tool={}", t.variant.texts.circuit_breaker, call.name);
      if (t.in.telemetry) t.in.telemetry->emit_loop_guard("circuit_break", call.name, verdict.message, t.iteration);
      breaker = {call.name, verdict.message};
      co_return RoundEnd::CircuitBreak;
    }
    if (!t.variant.texts.screening_executing.empty())
      log()->debug("{} tool={} id={}", t.variant.texts.screening_executing, call.name, call.id);
    t.phase(LoopPhase{LoopPhase::Kind::ToolUse, phase_tool_name(call.name)});
    if (t.in.hooks) {
      context::HookContext hc;
      hc.agent_name = t.manifest.name;
      hc.agent_id = t.agent_id_text;
      hc.event = types::HookEvent::BeforeToolCall;
      hc.data = {{"tool_name", call.name}, {"input", call.input}};
      if (auto fired = t.in.hooks->fire(hc); !fired) {
        std::string text = fmt::format("Hook blocked tool '{}': {}", call.name, fired.error());
        co_await t.record_failure(false, "hook_blocked", call.name, text);
        refuse(call, std::move(text));
        continue;
      }
    }
    auto def = std::find_if(t.in.available_tools.begin(), t.in.available_tools.end(),
                            [&](const types::ToolDefinition& d) { return d.name == call.name; });
    if (def != t.in.available_tools.end()) {
      if (auto missing = missing_required_params_error(call.name, call.input, *def)) {
        log()->debug("{} tool={}", t.variant.texts.param_validation_failed, call.name);
        co_await t.record_failure(false, "param_validation", call.name, *missing);
        refuse(call, std::move(*missing));
        continue;
      }
    }
    t.tools_run.insert(call.name);
    RoundSlot s;
    s.call = &call;
    s.verdict = std::move(verdict);
    slots.push_back(std::move(s));
  }

  std::vector<const types::ToolCall*> run;
  for (const auto& s : slots) {
    if (!s.done) run.push_back(s.call);
  }
  auto outcomes = co_await execute_run_list(t, run);
  if (!run.empty()) {
    t.session.last_tool_activity_unix_ms = unix_ms_now();
    if (t.write_handle && t.in.turn_memory) {
      GraphMemoryWriter& writer = *t.write_handle;
      co_await t.in.turn_memory->accumulate_session_goal_tool_batch(writer, run.size());
    }
  }

  std::vector<ContentBlock> round_results;
  std::size_t k = 0;
  for (auto& s : slots) {
    if (s.done) {
      t.loop_block_memo.observe(s.done->tool_name, s.done->content, s.done->is_error);
      round_results.emplace_back(*s.done);
      continue;
    }
    const types::ToolCall& call = *s.call;
    Outcome& o = outcomes[k++];
    types::ToolResult res;
    if (!o.result) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(o.limit).count();
      log()->warn("{} tool={}", fmt::format(fmt::runtime(t.variant.texts.tool_timed_out), secs), call.name);
      res = types::ToolResult{call.id, fmt::format("Tool '{}' timed out after {}s.", call.name, secs), true};
    } else {
      res = std::move(*o.result);
    }
    t.fire_hook(types::HookEvent::AfterToolCall,
                {{"tool_name", call.name}, {"result", res.content}, {"is_error", res.is_error}});
    co_await learn_from_mcp_result(t, call.name, res);
    std::string content = context::truncate_tool_result_dynamic(res.content, t.budget);
    if (s.verdict.kind == context::LoopGuardVerdict::Kind::Warn) {
      content = fmt::format("{}\n\n[LOOP GUARD] {}", content, s.verdict.message);
    }
    if (auto m = t.loop_guard.record_outcome(call.name, call.input, res.content)) {
      content += fmt::format("\n\n[LOOP GUARD] {}", *m);
    }
    t.loop_block_memo.observe(call.name, content, res.is_error);
    if (t.variant.events) {
      std::string id = res.tool_use_id;
      std::string name = call.name;
      std::string text = content;
      co_await t.variant.events->tool_result(std::move(id), std::move(name), std::move(text), res.is_error);
    }
    round_results.emplace_back(CB::ToolResult{res.tool_use_id, call.name, std::move(content), res.is_error});
  }

  const bool all_blocked =
      !round_results.empty() && std::all_of(round_results.begin(), round_results.end(), [](const ContentBlock& b) {
        const auto* r = std::get_if<CB::ToolResult>(&b.value);
        return r != nullptr && r->is_error && context::is_loop_guard_hard_stop_content(r->content);
      });
  t.consecutive_all_blocked = all_blocked ? t.consecutive_all_blocked + 1 : 0;
  if (t.consecutive_all_blocked > 2) co_return RoundEnd::AllBlocked;

  PlixToolCallIndex calls_by_id;
  for (const auto* c : run) calls_by_id.emplace(c->id, c);
  if (plix_authoring_success_in_tool_results(round_results, t.pending_plix_failure, calls_by_id,
                                             t.user_requested_non_strict)) {
    t.pending_plix_failure.reset();
  }
  update_last_strict_validate_gate(t.last_strict_validate_gate, round_results, calls_by_id);
  if (auto proof = plix_proof_from_tool_results(round_results, calls_by_id)) t.last_plix_proof = std::move(*proof);
  if (auto failure = plix_authoring_failure_from_tool_results(round_results, calls_by_id)) {
    t.pending_plix_failure = std::move(*failure);
  }

  std::size_t denied = 0;
  for (const auto& b : round_results) {
    const auto* r = std::get_if<CB::ToolResult>(&b.value);
    if (r && r->is_error && r->content.find(kApprovalDenied) != std::string::npos) ++denied;
  }
  if (denied > 0) {
    // The auto-approve hint is left out: switching approvals off is not advice the loop gives.
    round_results.emplace_back(CB::Text{
        fmt::format("[System: {} tool call(s) were denied by approval policy. Do NOT retry denied tools. Explain to "
                    "the user what you wanted to do and that it requires their approval.]",
                    denied),
        std::nullopt});
  }
  if (auto guidance = t.tool_error_tracker.compute_guidance(round_results, denied)) {
    round_results.emplace_back(CB::Text{std::move(*guidance), std::nullopt});
  }
  tools::maybe_append_diagnostic_supplements(round_results, t.budget);
  maybe_append_session_turn_delta(round_results, t.budget);
  co_await share_duplicate_results(t, response, sources, run, round_results);

  Message results;
  results.role = Role::User;
  results.content = types::MessageContent(std::move(round_results));
  t.session.messages.push_back(results);
  t.working.push_back(std::move(results));
  co_return RoundEnd::Continue;
}

// ---------------------------------------------------------------- exits

AgentLoopResult early_exit(TurnState& t, std::string reply, AgentLoopOutcome outcome, std::uint32_t iterations) {
  return t.result(std::move(reply), outcome, iterations);
}

awaitable<AgentLoopReturn> max_iterations_exit(TurnState& t) {
  log()->warn("{} agent={} max_iterations={}", t.variant.texts.max_iterations, t.name(), t.max_iterations);
  std::string reply;
  AgentLoopOutcome outcome = AgentLoopOutcome::MaxIterations;
  if (t.pending_plix_failure) {
    reply = plix_authoring_unresolved_summary(*t.pending_plix_failure, t.last_plix_proof);
    outcome = AgentLoopOutcome::PlixAuthoringUnresolved;
  } else {
    reply = fmt::format(fmt::runtime(kMaxIterationsReply), t.max_iterations);
  }
  t.session.messages.push_back(Message::assistant(reply));
  if (t.variant.events) {
    std::string text = reply;
    co_await t.variant.events->exit_reply(std::move(text));
  }
  co_await t.save_tolerant("Failed to save session on max iterations: {}");
  t.fire_hook(types::HookEvent::AgentLoopEnd,
              {{"iterations", t.max_iterations}, {"reason", "max_iterations_exceeded"}});
  co_return early_exit(t, std::move(reply), outcome, t.max_iterations);
}

// ---------------------------------------------------------------- completion

std::vector<std::string> canonical_turn_tools(const TurnState& t, const std::vector<std::string>& names) {
  if (t.in.turn_memory && t.in.turn_memory->tool_tagger())
    return canonicalize_turn_tool_names_for_graph_storage(names, *t.in.turn_memory->tool_tagger());
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!base::utf8::trim(n).empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

bool outcome_is_success(AgentLoopOutcome o) {
  return o == AgentLoopOutcome::Completed || o == AgentLoopOutcome::Silent || o == AgentLoopOutcome::PlannerCompleted;
}

// What the turn's procedures taught: their reuse outcomes, and patch proposals after a failure.
void record_procedure_learning(const TurnState& t, TurnMemoryServices& services, TrajectoryOutcome outcome) {
  if (!t.prompt_memory || t.prompt_memory->selected_procedure_ids.empty()) return;
  const std::string_view name = agent_loop_outcome_name(t.loop_outcome);
  const bool failed = !outcome_is_success(t.loop_outcome);
  std::optional<std::string> failure_id;
  // The session id keeps the label unique per conversation, not only per agent.
  if (failed) failure_id = fmt::format("turn:{}:{}", t.session.id.to_string(), name);
  const std::string note = fmt::format("Agent loop ended with {}", name);
  const auto home = types::duskwell_home_dir();
  const auto& ids = t.prompt_memory->selected_procedure_ids;
  services.record_reuse_outcomes_for_selected_procedures(home, t.agent_id_text, ids, outcome, failure_id, note);
  if (failed) services.maybe_submit_patches_for_selected_procedures(home, t.agent_id_text, ids, failure_id, note);
}

// The turn's episode with its facts, pattern and trajectory, then what its procedures taught.
awaitable<void> write_turn_episode(TurnState& t, const std::vector<std::string>& canonical,
                                   const std::vector<std::string>& turn_tools, const std::string& reply) {
  GraphMemoryWriter& writer = *t.write_handle;
  TurnMemoryServices* services = t.in.turn_memory;
  const std::optional<std::string> project = effective_memory_project_id(t.manifest);
  const types::OrchestrationContext* orchestration = t.in.orchestration_ctx ? &*t.in.orchestration_ctx : nullptr;
  const auto adaptive = t.manifest.metadata.find("adaptive_eco");
  const nlohmann::json* adaptive_value = adaptive == t.manifest.metadata.end() ? nullptr : &adaptive->second;
  nlohmann::json trace = graph_memory_turn_trace_json(t.agent_id_text, orchestration,
                                                      t.compression ? &*t.compression : nullptr, adaptive_value);
  const std::vector<std::string> fact_tags = graph_memory_trace_fact_tags(orchestration);
  const std::optional<std::string> pattern_trace = graph_memory_pattern_trace_id(orchestration);
  // The reply's own vitals; without them its text is classified.
  const VitalsClassifier& classifier =
      services && services->vitals_classifier() ? *services->vitals_classifier() : audit::loop_vitals_classifier();
  const std::optional<CognitiveVitals> vitals =
      select_turn_vitals(t.response_vitals, reply, turn_tools.size(), classifier);
  const VitalsRecordFields fields = vitals_record_fields(vitals);

  // One batch, so the store commits the turn once.
  TurnWriteBatch batch;
  TurnEpisodeRecord& record = batch.episode;
  record.tools = canonical;
  record.vitals_gate = fields.gate;
  record.vitals_phase = fields.phase;
  record.vitals_trust = fields.trust;
  record.trace = std::move(trace);
  if (services) record.tags = services->tag_episode(canonical);
  record.project_id = project;

  TurnExtraction extraction;
  if (services) {
    extraction =
        services->graph_memory_turn_extraction(t.effective_user_text, reply, canonical, turn_tools, t.agent_id_text);
  }
  for (auto& fact : extraction.facts) {
    if (fact.text.empty()) continue;
    std::vector<std::string> tags = fact_tags;
    if (services) {
      auto more = services->tag_fact(fact.text);
      tags.insert(tags.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    batch.facts.push_back({std::move(fact.text), std::move(tags), project, fact.confidence});
  }
  if (extraction.pattern) {
    if (vitals && vitals->gate == VitalsGate::Fail) {
      log()->debug("{} agent_id={}", t.variant.texts.pattern_gate_fail, t.agent_id_text);
    } else {
      PatternCandidate& candidate = *extraction.pattern;
      batch.pattern = TurnPatternRecord{std::move(candidate.name), std::move(candidate.tool_sequence), pattern_trace,
                                        project, candidate.confidence};
    }
  }

  TurnTrajectoryRecord& trajectory = batch.trajectory;
  trajectory.session_id = t.session.id.to_string();
  trajectory.tools = canonical;
  trajectory.project_id = process_memory_project_id();
  if (!t.trajectory_steps.empty()) {
    for (const auto& step : t.trajectory_steps) trajectory.duration_ms += step.duration_ms;
    trajectory.steps = std::move(t.trajectory_steps);
    t.trajectory_steps.clear();
  }
  trajectory.outcome = trajectory_outcome_for_agent_loop(t.loop_outcome);
  if (services) {
    static const std::vector<std::string> kNoProcedures;
    const auto& selected = t.prompt_memory ? t.prompt_memory->selected_procedure_ids : kNoProcedures;
    trajectory.plix_source_hash = services->plix_source_hash_for_trajectory_persist(t.manifest);
    trajectory.frame_vars =
        services->trajectory_turn_frame_vars(vitals.has_value(), t.semantic_score, selected, fields.trust);
    trajectory.fitness_delta = services->vitals_trust_fitness_delta(t.agent_id_text, vitals.has_value(), fields.trust);
  } else {
    trajectory.frame_vars = nlohmann::json::object();
  }
  const TrajectoryOutcome outcome = trajectory.outcome;

  const TurnWriteOutcome written = co_await writer.record_turn_batch(std::move(batch));
  if (!written.episode) {
    log()->warn("{} agent_id={}", t.variant.texts.episode_write_failed, t.agent_id_text);
    co_return;
  }
  std::optional<PatternUpsertOutcome> promotion;
  if (written.pattern && written.pattern->just_promoted) promotion = *written.pattern;

  if (services == nullptr) co_return;
  if (promotion) services->maybe_auto_submit_pattern_promotion(types::duskwell_home_dir(), t.agent_id_text, *promotion);
  record_procedure_learning(t, *services, outcome);
}

// The turn's graph-memory writes, in their order; they go to the graph's own database.
awaitable<void> graph_memory_turn_writes(TurnState& t, const std::vector<std::string>& canonical,
                                         const std::vector<std::string>& turn_tools, const std::string& response) {
  if (!t.in.memory_policy.allow_writes()) {
    memory_policy_counters().suppressed_writes.fetch_add(1, std::memory_order_relaxed);
  } else if (t.write_handle) {
    co_await write_turn_episode(t, canonical, turn_tools, response);
  }
  if (!t.in.memory_policy.allow_writes()) {
    memory_policy_counters().suppressed_writes.fetch_add(1, std::memory_order_relaxed);
  } else if (t.write_handle && t.in.turn_memory) {
    std::shared_ptr<GraphMemoryWriter> writer = t.write_handle;
    std::string agent = t.agent_id_text;
    std::string user = t.in.user_message;
    const auto count = static_cast<std::uint32_t>(canonical.size());
    co_await t.in.turn_memory->record_session_goal_turn_progress(writer, std::move(agent), std::move(user), count);
    // Lets the scheduler run others before the background learning starts.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::vector<std::string> names = canonical;
    t.in.turn_memory->spawn_persona_background(std::move(writer), std::move(names), false);
  }
}

// The session's final save, with the turn's memory where the policy allows it.
awaitable<SaveResult> final_save(TurnState& t, const std::string& response) {
  const auto memory_entry = [&] { return fmt::format("User asked: {}\nI responded: {}", t.in.user_message, response); };
  // Only where nothing the host reads changes after the save (an embedding waited for after it
  // leaves the host to attach its figures with a save of its own), and not on a turn being
  // stopped, whose host books no figures.
  bool host_figures = false;
  if (t.in.before_final_save && !(t.in.memory_policy.allow_writes() && t.in.embedding_driver)) {
    const boost::asio::cancellation_state stopping = co_await boost::asio::this_coro::cancellation_state;
    host_figures = stopping.cancelled() == boost::asio::cancellation_type::none;
    if (host_figures)
      t.in.before_final_save(t.session.messages, t.result(std::string(), t.loop_outcome, t.iteration + 1));
  }
  if (t.in.memory_policy.allow_writes() && !t.in.embedding_driver) {
    // With no embedding to wait for between them, the session and the turn's memory share
    // one commit, and the host's records of the turn join it.
    // Named, not a conditional inside the co_await: GCC destroys such a temporary twice.
    std::shared_ptr<const memory::SaveCompanion> companion;
    if (host_figures) companion = t.in.final_save_companion;
    auto saved = co_await t.memory.save_session_and_remember_async(
        t.session, t.session.agent_id, memory_entry(), types::MemorySource::Conversation, "episodic", {},
        std::move(companion), std::exchange(t.untouched_hits, {}));
    co_return saved;
  }
  {
    auto saved = co_await t.save();
    if (!saved) co_return saved;
    if (!t.in.memory_policy.allow_writes()) {
      memory_policy_counters().suppressed_writes.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::string entry = memory_entry();
      std::optional<std::vector<float>> vector;
      std::string text = entry;
      auto embedded = co_await t.in.embedding_driver->embed_one(std::move(text));
      if (embedded) {
        vector = std::move(*embedded);
      } else {
        log()->warn(fmt::runtime(t.variant.texts.remember_embedding_failed), embedded.error().to_string());
      }
      auto remembered = co_await t.memory.remember_with_embedding_async(
          t.session.agent_id, std::move(entry), types::MemorySource::Conversation, "episodic", {}, std::move(vector));
      (void)remembered;
    }
  }
  co_return SaveResult{};
}

awaitable<AgentLoopReturn> complete_turn(TurnState& t, std::string reply, types::ReplyDirectives directives) {
  reply = context::assistant_output_compress::apply_if_env(std::move(reply));
  std::string response = reply;
  t.session.messages.push_back(Message::assistant(reply));
  context::prune_heartbeat_turns(t.session.messages, 10);
  const std::vector<std::string> turn_tools(t.tools_run.begin(), t.tools_run.end());
  const std::vector<std::string> canonical = canonical_turn_tools(t, turn_tools);

  // The graph memory and the session commit to different databases: side by side, the turn
  // waits for the slower of the two rather than for both in a row. Each side keeps its own
  // order, and the turn goes on only once both have landed.
  using namespace boost::asio::experimental::awaitable_operators;
  const SaveResult saved =
      co_await (final_save(t, response) && graph_memory_turn_writes(t, canonical, turn_tools, response));
  if (!saved) co_return std::unexpected(as_memory_error(saved.error()));

  t.phase(LoopPhase{LoopPhase::Kind::Done, {}});
  const std::uint32_t iterations = t.iteration + 1;
  log()->info("{} agent={} iterations={} tokens={}", t.variant.texts.completed, t.name(), iterations,
              t.total_usage.input_tokens + t.total_usage.output_tokens);
  t.fire_hook(types::HookEvent::AgentLoopEnd, {{"iterations", iterations}, {"response_length", response.size()}});
  AgentLoopResult r = t.result(std::move(response), t.loop_outcome, iterations);
  r.directives = std::move(directives);
  co_return r;
}

// What the completion guards decided for a final text.
enum class GuardVerdict : std::uint8_t { Reprompted, Complete };

GuardVerdict completion_guards(TurnState& t, std::string& final_text) {
  t.loop_outcome = AgentLoopOutcome::Completed;
  if (t.pending_plix_failure) {
    auto& failure = *t.pending_plix_failure;
    failure.repair_attempts += 1;
    if (failure.repair_attempts <= 2) {
      log()->warn("Model attempted to finish after failed PLIX validate; forcing repair loop agent={} attempts={}",
                  t.name(), failure.repair_attempts);
      t.working.push_back(Message::assistant(final_text));
      t.working.push_back(Message::user(plix_authoring_repair_required_prompt(failure)));
      return GuardVerdict::Reprompted;
    }
    log()->warn("PLIX validate failure remained unresolved; returning safe failure summary agent={} attempts={}",
                t.name(), failure.repair_attempts);
    final_text = plix_authoring_unresolved_summary(failure, t.last_plix_proof);
    t.pending_plix_failure.reset();
    t.loop_outcome = AgentLoopOutcome::PlixAuthoringUnresolved;
  }
  auto reprompt = [&](std::string_view warning, std::string_view text, bool clear_tools) {
    log()->warn("{} agent={}", warning, t.name());
    t.working.push_back(Message::assistant(final_text));
    t.working.push_back(Message::user(text));
    if (clear_tools) t.tools_run.clear();
    return GuardVerdict::Reprompted;
  };
  if (!t.tools_used_this_turn && t.iteration == 0 && phantom_action_detected(final_text)) {
    return reprompt(variant_text(t.variant.texts.phantom_action, kPhantomActionWarning), kPhantomActionCorrection,
                    false);
  }
  if (scheduling_phantom_detected(t.effective_user_text, final_text, t.tools_run)) {
    return reprompt(variant_text(t.variant.texts.scheduling_phantom, kSchedulingPhantomWarning),
                    kSchedulingPhantomCorrection, true);
  }
  if (terminal_handoff_detected(t.effective_user_text, final_text, t.tools_run)) {
    return reprompt(variant_text(t.variant.texts.terminal_handoff, kTerminalHandoffWarning), kTerminalHandoffCorrection,
                    true);
  }
  if (process_phantom_detected(final_text, t.tools_run)) {
    return reprompt(variant_text(t.variant.texts.process_phantom, kProcessPhantomWarning), kProcessPhantomCorrection,
                    true);
  }
  return GuardVerdict::Complete;
}

types::ReplyDirectives to_reply_directives(const context::DirectiveSet& d) {
  types::ReplyDirectives r;
  r.reply_to = d.reply_to;
  r.current_thread = d.reply_to_current;
  r.silent = d.silent;
  return r;
}

// ---------------------------------------------------------------- one iteration

// What one iteration decided: go on, or end the turn with this.
using IterationEnd = std::optional<AgentLoopReturn>;

// Lends the turn's messages and system prompt to the request for the length of one model call
// and takes them back afterwards, also when the call throws: nothing reads them meanwhile, and
// the request is borrowed all the way to the driver, so they are never copied per call. The
// offered tools are a shared list, which the request holds with the turn.
class LentToRequest {
 public:
  LentToRequest(TurnState& t, llm::CompletionRequest& request) : t_(t), request_(request) {
    request_.messages = std::move(t_.working);
    request_.tools = t_.offered_tools;  // shared, not copied
    request_.system = std::move(t_.system_prompt);
  }
  LentToRequest(const LentToRequest&) = delete;
  LentToRequest& operator=(const LentToRequest&) = delete;
  ~LentToRequest() {
    t_.working = std::move(request_.messages);
    request_.tools.clear();
    t_.system_prompt = std::move(*request_.system);
  }

 private:
  TurnState& t_;
  llm::CompletionRequest& request_;
};

awaitable<IterationEnd> model_iteration(TurnState& t) {
  llm::CompletionRequest request;
  request.model = t.model_name;
  request.max_tokens = t.manifest.model.max_tokens;
  request.temperature = t.manifest.model.temperature;

  const bool first_streamed = t.variant.streaming_phase_first && t.iteration == 0;
  t.phase(LoopPhase{first_streamed ? LoopPhase::Kind::Streaming : LoopPhase::Kind::Thinking, {}});
  if (t.variant.events) co_await t.variant.events->iteration_started(t.iteration);
  if (t.in.kernel) t.in.kernel->touch_agent(t.agent_id_text);
  AdhocDriverContext adhoc;
  adhoc.llm_config = t.live_llm_config ? &*t.live_llm_config : nullptr;
  adhoc.kernel = t.in.kernel.get();
  std::optional<std::string> provider = t.manifest.model.provider;
  llm::LlmDriver& driver = *t.in.driver;
  const std::span<const types::FallbackModel> fallbacks = t.manifest.fallback_models;
  std::optional<ModelCallResult> called_slot;
  {
    LentToRequest lent(t, request);
    // The call and the interim save before it run side by side.
    called_slot.emplace(
        co_await t.settled_after(t.variant.model_call(driver, request, fallbacks, adhoc, std::move(provider))));
  }
  ModelCallResult called = std::move(*called_slot);
  if (!called) {
    // The user's message is kept: the session is saved before the error goes back.
    auto saved = co_await t.save_now();
    if (!saved) log()->warn("Failed to save session after model call failure: {}", saved.error().to_string());
    co_return AgentLoopReturn(std::unexpected(std::move(called.error())));
  }
  llm::CompletionResponse response = std::move(called->response);
  if (called->fallback) t.fallback = std::move(called->fallback);
  t.response_vitals = response.vitals;
  t.total_usage.input_tokens += response.usage.input_tokens;
  t.total_usage.output_tokens += response.usage.output_tokens;
  if (response.provider_cost_usd)
    t.provider_charged_usd = t.provider_charged_usd.value_or(0.0) + *response.provider_cost_usd;

  using types::StopReason;
  if ((response.stop_reason == StopReason::EndTurn || response.stop_reason == StopReason::StopSequence) &&
      response.tool_calls.empty()) {
    auto recovered = recover_text_tool_calls(response.text(), t.offered_tools);
    if (!recovered.empty()) {
      log()->info("{} count={}", t.variant.texts.recovered_text_tool_calls, recovered.size());
      response.content.clear();
      for (const auto& c : recovered) response.content.emplace_back(CB::ToolUse{c.id, c.name, c.input, std::nullopt});
      response.tool_calls = std::move(recovered);
      response.stop_reason = StopReason::ToolUse;
    }
  }
  if (t.in.telemetry) t.in.telemetry->emit_llm_completion(t.iteration, t.model_name, response);

  if (response.stop_reason == StopReason::ToolUse) {
    t.consecutive_max_tokens = 0;
    t.tools_used_this_turn = true;
    Message assistant;
    assistant.role = Role::Assistant;
    assistant.content = types::MessageContent(response.content);
    t.session.messages.push_back(assistant);
    t.working.push_back(std::move(assistant));
    CircuitBreakInfo breaker;
    const RoundEnd end = co_await tool_round(t, response, breaker);
    if (end == RoundEnd::CircuitBreak) {
      co_await t.record_failure(true, "circuit_break", breaker.tool, breaker.message);
      co_await t.save_tolerant("Failed to save session on circuit break: {}");
      t.fire_hook(types::HookEvent::AgentLoopEnd, {{"error", breaker.message}, {"reason", "circuit_break"}});
      co_return AgentLoopReturn(std::unexpected(types::DuskwellError::Internal(breaker.message)));
    }
    if (end == RoundEnd::AllBlocked) {
      log()->warn("{} agent={} consecutive_all_blocked={}",
                  fmt::format(fmt::runtime(t.variant.texts.all_blocked), t.consecutive_all_blocked), t.name(),
                  t.consecutive_all_blocked);
      std::string reply = t.loop_block_memo.render_summary(t.consecutive_all_blocked);
      if (t.in.telemetry) t.in.telemetry->emit_loop_guard("early_exit_all_blocked", std::nullopt, reply, t.iteration);
      t.session.messages.push_back(Message::assistant(reply));
      co_await t.save_tolerant(t.variant.texts.all_blocked_save_failed);
      t.phase(LoopPhase{LoopPhase::Kind::Done, {}});
      if (t.variant.events) {
        std::string text = reply;
        co_await t.variant.events->exit_reply(std::move(text));
      }
      co_return early_exit(t, std::move(reply), AgentLoopOutcome::BlockedByLoopGuard, t.iteration + 1);
    }
    if (t.iteration + 4 >= t.max_iterations) {
      if (t.pending_plix_failure) {
        log()->warn("{} agent={} iteration={} max_iterations={}", t.variant.texts.wrap_up_plix, t.name(), t.iteration,
                    t.max_iterations);
        t.working.push_back(Message::user(plix_authoring_repair_required_prompt(*t.pending_plix_failure)));
      } else {
        log()->warn("{} agent={} iteration={} max_iterations={}", t.variant.texts.wrap_up, t.name(), t.iteration,
                    t.max_iterations);
        t.working.push_back(Message::user(kWrapUpPrompt));
      }
    }
    co_await t.begin_interim_save();
    co_return std::nullopt;
  }

  if (response.stop_reason == StopReason::MaxTokens) {
    t.consecutive_max_tokens += 1;
    std::string text = response.text();
    if (t.consecutive_max_tokens < t.in.runtime_limits.max_continuations) {
      t.session.messages.push_back(Message::assistant(text));
      t.working.push_back(Message::assistant(text));
      t.session.messages.push_back(Message::user("Please continue."));
      t.working.push_back(Message::user("Please continue."));
      log()->warn("{} iteration={}", t.variant.texts.max_tokens_continue, t.iteration);
      co_return std::nullopt;
    }
    AgentLoopOutcome outcome = AgentLoopOutcome::MaxContinuations;
    std::string reply;
    if (t.pending_plix_failure) {
      reply = plix_authoring_unresolved_summary(*t.pending_plix_failure, t.last_plix_proof);
      outcome = AgentLoopOutcome::PlixAuthoringUnresolved;
    } else {
      reply = base::utf8::trim(text).empty() ? std::string(kPartialNoText) : text;
    }
    t.session.messages.push_back(Message::assistant(reply));
    co_await t.save_tolerant("Failed to save session on max continuations: {}");
    log()->warn("{} iteration={} consecutive_max_tokens={}", t.variant.texts.max_continuations, t.iteration,
                t.consecutive_max_tokens);
    t.fire_hook(types::HookEvent::AgentLoopEnd, {{"iterations", t.iteration + 1}, {"reason", "max_continuations"}});
    co_return early_exit(t, std::move(reply), outcome, t.iteration + 1);
  }

  // End of turn or stop sequence.
  auto [cleaned, directive_set] = context::reply_directives::parse_directives(response.text());
  if (context::reply_directives::assistant_intended_silent(cleaned, directive_set)) {
    if (t.pending_plix_failure) {
      t.pending_plix_failure->repair_attempts += 1;
      log()->warn("{} agent={} attempts={}", t.variant.texts.silent_after_plix_failure, t.name(),
                  t.pending_plix_failure->repair_attempts);
      t.working.push_back(Message::user(plix_authoring_repair_required_prompt(*t.pending_plix_failure)));
      co_return std::nullopt;
    }
    if (t.tools_used_this_turn && t.silent_nudge_attempts <= 1) {
      t.silent_nudge_attempts += 1;
      log()->warn("{} agent={} iteration={} attempt={}", t.variant.texts.silent_nudge, t.name(), t.iteration,
                  t.silent_nudge_attempts);
      t.working.push_back(Message::user(kSilentNudge));
      co_return std::nullopt;
    }
    log()->debug("{} agent={}", t.variant.texts.silent_completion, t.name());
    t.session.messages.push_back(Message::assistant(kNoReplyNeeded));
    auto saved = co_await t.save();
    if (!saved) co_return AgentLoopReturn(std::unexpected(as_memory_error(saved.error())));
    AgentLoopResult r = t.result(std::string(), AgentLoopOutcome::Silent, t.iteration + 1);
    r.silent = true;
    r.directives = to_reply_directives(directive_set);
    r.directives.silent = true;
    co_return r;
  }

  const bool has_content =
      !base::utf8::trim(cleaned).empty() || !response.tool_calls.empty() || response.has_any_content();
  if (has_content) {
    t.consecutive_silent_failures = 0;
  } else {
    const bool silent_failure = response.usage.input_tokens == 0 && response.usage.output_tokens == 0;
    if (t.iteration == 0 || silent_failure) {
      if (silent_failure) t.consecutive_silent_failures += 1;
      if (t.consecutive_silent_failures > 2) {
        log()->warn("{} agent={} iteration={} consecutive_silent_failures={}", t.variant.texts.empty_bailout, t.name(),
                    t.iteration, t.consecutive_silent_failures);
        t.session.messages.push_back(Message::assistant(kBailoutReply));
        co_await t.save_tolerant(t.variant.texts.bailout_save_failed);
        co_return early_exit(t, std::string(kBailoutReply), AgentLoopOutcome::ProviderFailure, t.iteration + 1);
      }
      log()->warn(
          "{} agent={} iteration={} input_tokens={} output_tokens={} silent_failure={} consecutive_silent_failures={}",
          t.variant.texts.empty_retry, t.name(), t.iteration, response.usage.input_tokens, response.usage.output_tokens,
          silent_failure, t.consecutive_silent_failures);
      if (silent_failure) t.working = context::validate_and_repair_with_stats(t.working).first;
      t.working.push_back(Message::assistant("[no response]"));
      t.working.push_back(Message::user("Please provide your response."));
      co_return std::nullopt;
    }
  }

  std::string final_text;
  bool empty_reply = false;
  if (!base::utf8::trim(cleaned).empty()) {
    final_text = cleaned;
  } else {
    log()->warn("{} agent={} iteration={} input_tokens={} output_tokens={} messages_count={}",
                t.variant.texts.empty_guard, t.name(), t.iteration, t.total_usage.input_tokens,
                t.total_usage.output_tokens, t.working.size());
    empty_reply = !t.tools_used_this_turn;
    final_text = t.tools_used_this_turn ? std::string(kToolsNoSummary) : std::string(kEmptyModelReply);
  }
  if (completion_guards(t, final_text) == GuardVerdict::Reprompted) co_return std::nullopt;
  // An empty reply with no tool run is a provider failure, not a completed answer.
  if (empty_reply && t.loop_outcome == AgentLoopOutcome::Completed) t.loop_outcome = AgentLoopOutcome::ProviderFailure;
  co_return co_await complete_turn(t, std::move(final_text), to_reply_directives(directive_set));
}

// ---------------------------------------------------------------- PLIX prelude and planner

// The approval gate, the prelude, then the one-time grants cleared whatever happened.
awaitable<void> plix_prelude(TurnState& t) {
  if (t.in.plix_prelude == nullptr) {
    // Switched on in a host without the engine: one line that names what is missing, and no
    // approval asked for a step that cannot run.
    if (plix_runtime_engine_switch_active(t.manifest)) {
      log()->warn("plix-runtime-engine: not available in this build{}; continuing with Duskwell loop{} agent={}",
                  t.graph_writer ? "" : " and graph memory unavailable", t.variant.texts.plix_engine_note, t.name());
    }
    t.session.clear_one_time_tool_grants();
    co_return;
  }
  const bool allowed = co_await plix_runtime_engine_approval(t.in.kernel.get(), t.manifest, t.agent_id_text,
                                                             t.effective_user_text, t.variant.texts.plix_engine_note);
  if (allowed) {
    t.plix_outcome = co_await run_plix_runtime_engine_prelude(
        t.effective_user_text, t.agent_id_text, t.manifest, t.graph_writer, t.in.runtime_limits,
        t.in.orchestration_ctx ? &*t.in.orchestration_ctx : nullptr, t.session, *t.in.plix_prelude);
  }
  t.session.clear_one_time_tool_grants();
}

awaitable<void> planner_preflight(TurnState& t) {
  std::vector<std::string> names;
  names.reserve(t.in.available_tools.size());
  for (const auto& d : t.in.available_tools) names.push_back(d.name);
  PlannerGraphStore* graph = t.graph_writer ? t.in.planner.graph : nullptr;
  t.planner_snapshot_has_persona = co_await planner_snapshot_preflight(graph, t.planner.eligible, t.agent_id_text,
                                                                       std::move(names), t.in.runtime_limits);
}

// Iteration 0 of an eligible turn: the planner answers, or the iteration goes on classically.
awaitable<IterationEnd> planner_attempt(TurnState& t) {
  PlannerTurn p;
  p.manifest = &t.manifest;
  p.session = &t.session;
  p.memory = &t.memory;
  p.eligibility = &t.planner;
  p.agent_id = t.agent_id_text;
  p.user_message = t.in.user_message;
  p.model_name = t.model_name;
  p.system_prompt = &t.system_prompt;
  p.working = t.working;
  p.available_tools = t.in.available_tools.span();
  p.limits = &t.in.runtime_limits;
  p.budget = t.budget;
  p.total_usage = t.total_usage;
  p.driver = t.in.driver.get();
  p.kernel = t.in.kernel.get();
  p.orchestration = t.in.orchestration_ctx ? &*t.in.orchestration_ctx : nullptr;
  p.stream = t.in.stream_sender;
  p.tools = t.in.tools;
  p.tool_context = tool_context(t);
  p.tool_context.allowed_tools.clear();
  for (const auto& d : t.in.available_tools) p.tool_context.allowed_tools.push_back(d.name);
  p.graph_writer = t.graph_writer.get();
  p.gates = t.in.conversation_gates;
  p.services = t.in.planner;
  auto planned = co_await run_planner_path(std::move(p));
  if (!planned) co_return AgentLoopReturn(std::unexpected(std::move(planned.error())));
  if (!*planned) co_return std::nullopt;
  PlannerFinish& finish = **planned;
  t.total_usage = finish.usage;
  if (finish.provider_cost_usd)
    t.provider_charged_usd = t.provider_charged_usd.value_or(0.0) + *finish.provider_cost_usd;
  co_return t.result(std::move(finish.reply), AgentLoopOutcome::PlannerCompleted, 1);
}

}  // namespace

// ---------------------------------------------------------------- public helpers

namespace core {

std::chrono::milliseconds batch_ticker_period() {
  std::lock_guard lock(g_tool_timeout_scale_mu);
  return g_batch_ticker_period.value_or(std::chrono::milliseconds(4000));
}

void set_batch_ticker_period(std::optional<std::chrono::milliseconds> period) {
  std::lock_guard lock(g_tool_timeout_scale_mu);
  g_batch_ticker_period = period;
}

}  // namespace core

void set_tool_timeout_scale(std::optional<double> scale) {
  std::lock_guard lock(g_tool_timeout_scale_mu);
  g_tool_timeout_scale = scale;
}

std::string phase_tool_name(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(name, pos);
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) continue;
    cleaned.append(name.substr(start, pos - start));
  }
  return std::string(base::utf8::take_chars(cleaned, 64));
}

std::string sanitize_failure_message(std::string_view text) {
  std::string out = redact_failure_credentials(text);
  if (base::utf8::char_count(out) > 8000) out = std::string(base::utf8::take_chars(out, 8000));
  return out;
}

std::string redact_failure_credentials(std::string_view text) {
  static const RE2 bearer("(?i)bearer\\s+[A-Za-z0-9._~+/=-]{8,}");
  static const RE2 secret_member(
      "(?i)(\"[a-z0-9_-]*(?:api[_-]?key|token|secret|password|passwd|credential|authorization)[a-z0-9_-]*\"\\s*:\\s*)"
      "\"(?:[^\"\\\\]|\\\\.)*\"");
  std::string out(text);
  RE2::GlobalReplace(&out, bearer, "Bearer <redacted>");
  RE2::GlobalReplace(&out, secret_member, "\\1\"<redacted>\"");
  return llm::redact_credentials(out);
}

MemoryPolicyCounters& memory_policy_counters() { return graph::memory_context_counters(); }

namespace core {

// The loop's iterations, up to the turn's last.
awaitable<AgentLoopReturn> iterate(TurnState& t) {
  while (t.iteration_counter < t.max_iterations) {
    co_await iteration_start(t);
    if (planner_path_applies(t.planner, t.in.planner, t.iteration) && t.graph_writer) {
      co_await t.settle_interim_save();
      auto planned = co_await planner_attempt(t);
      if (planned) co_return std::move(*planned);
    }
    co_await choose_tool_surface(t);
    auto end = co_await model_iteration(t);
    if (end) co_return std::move(*end);
  }
  co_return co_await max_iterations_exit(t);
}

// What the turn reads and builds before its first iteration, then its iterations.
awaitable<AgentLoopReturn> prepare_and_iterate(TurnState& t) {
  const LoopVariant& variant = t.variant;
  AgentLoopInputs& inputs = t.in;
  co_await recall_memories(t);
  build_prompt(t);
  co_await planner_preflight(t);
  co_await graph_memory_prompt(t);
  co_await mcp_readiness_prompt(t);
  prepare_eco(t);
  if (variant.events) {
    if (auto receipt = turn_receipt(t)) {
      TurnReceipt figures = std::move(*receipt);
      co_await variant.events->turn_receipt(std::move(figures));
    }
  }
  prepare_history(t);
  co_await compose_prompt(t);

  t.max_iterations =
      t.manifest.autonomous ? t.manifest.autonomous->max_iterations : inputs.runtime_limits.max_iterations;
  context::LoopGuardConfig guard_config;
  if (t.max_iterations >= 31) guard_config.global_circuit_breaker = t.max_iterations * 3;
  t.loop_guard = context::LoopGuard(guard_config);
  t.user_requested_non_strict = user_explicitly_requested_non_strict(t.effective_user_text);
  t.budget.context_window_tokens = inputs.context_window_tokens.value_or(200000);
  t.loop_started_at = std::chrono::steady_clock::now();
  co_await plix_prelude(t);
  if (variant.events && t.plix_outcome) {
    nlohmann::json telemetry = plix_runtime_telemetry_object(*t.plix_outcome);
    co_await variant.events->plix_runtime_telemetry(std::move(telemetry));
  }

  co_return co_await iterate(t);
}

awaitable<AgentLoopReturn> run_loop_core(AgentLoopInputs& inputs, const LoopVariant& variant) {
  TurnState t(inputs, variant);
  co_await turn_start(t);
  resolve_planner(t);
  if (t.variant.delegate_planner_turn && t.planner.eligible) {
    // The planner turn opens, prepares and stores everything itself.
    auto delegated = co_await t.variant.delegate_planner_turn(std::move(inputs));
    co_return delegated;
  }
  // After the hand-over: a delegated turn opens its run once, in the loop that takes it.
  emit_turn_opening(t);
  // No write the turn leaves running outlives the loop, whichever way it ends.
  co_return co_await t.settled_after(prepare_and_iterate(t), true);
}

}  // namespace core

}  // namespace kestovan::runtime::agent_loop
