#include "kestovan/runtime/agent_loop/streaming_loop.hpp"

#include "agent_loop/loop_core.hpp"
#include "kestovan/runtime/agent_loop/turn_stream_events.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using boost::asio::awaitable;

// The streamed turn's log texts: its lines say "(streaming)" so they stand apart from the
// non-streaming turn's lines in the same log.
core::LoopTexts streaming_texts() {
  core::LoopTexts x;
  x.starting = "Starting streaming agent loop";
  x.iteration = "Streaming agent loop iteration";
  x.completed = "Streaming agent loop completed";
  x.temporary_mode =
      "Memory temporary mode enabled (streaming): skipping runtime memory recalls and graph-memory prompt injection";
  x.vector_recall = "Using vector recall (streaming, dims={})";
  x.embedding_recall_failed = "Embedding recall failed (streaming), falling back to text search: {}";
  x.prompt_compressed =
      "prompt:compressed (streaming) orig_tok={orig_tok} compressed_tok={compressed_tok} savings_pct={savings_pct}";
  x.trimming_history = "Trimming old messages to prevent context overflow (streaming)";
  x.recovered_text_tool_calls = "Recovered text-based tool calls (streaming) \u2192 promoting to ToolUse";
  x.silent_after_plix_failure =
      "Model attempted silent final response after failed PLIX authoring step (streaming); forcing repair loop";
  x.silent_nudge = "NO_REPLY/[[silent]] after tool use (streaming) \u2014 nudging model for a user-visible summary";
  x.silent_completion = "Agent chose NO_REPLY/silent (streaming) \u2014 silent completion";
  x.empty_bailout = "Backend returned empty responses repeatedly (streaming) \u2014 aborting agent loop";
  x.bailout_save_failed = "Failed to save session after silent-failure bailout (streaming): {}";
  x.empty_retry = "Empty response (streaming), retrying once";
  x.empty_guard = "Empty response from LLM (streaming) \u2014 guard activated";
  x.phantom_action = "Phantom action detected (streaming) \u2014 re-prompting for real tool use";
  x.scheduling_phantom = "Scheduling phantom detected (streaming) \u2014 re-prompting";
  x.terminal_handoff = "Terminal handoff detected (streaming) \u2014 re-prompting";
  x.process_phantom = "Process phantom detected (streaming) \u2014 re-prompting";
  x.why_selected = "graph-memory why_selected diagnostics (streaming)";
  x.episode_write_failed = "PLIX graph memory: episode write failed; skipping turn facts/patterns (streaming)";
  x.pattern_gate_fail = "skipping record_pattern: vitals gate=fail (streaming)";
  x.remember_embedding_failed = "Embedding for remember failed (streaming): {}";
  x.circuit_breaker = "Circuit breaker triggered (streaming)";
  x.loop_guard_block = "Tool call blocked by loop guard (streaming)";
  x.screening_executing = "Executing tool (streaming)";
  x.param_validation_failed = "Pre-execution param validation failed (streaming)";
  x.trajectory_still_shared = "trajectory buffer still shared after tool batch (streaming); skipping merge";
  x.tool_timed_out = "Tool execution timed out after {}s (streaming)";
  x.all_blocked = "All tool calls blocked for {} consecutive iterations \u2014 exiting early (streaming)";
  x.all_blocked_save_failed = "Failed to save session on all-blocked exit (streaming): {}";
  x.wrap_up_plix = "Approaching iteration limit with unresolved PLIX authoring failure (streaming)";
  x.wrap_up = "Approaching iteration limit (streaming) \u2014 injecting wrap-up prompt";
  x.max_continuations = "Max continuations reached (streaming), returning partial response";
  x.max_tokens_continue = "Max tokens hit (streaming), continuing";
  x.max_iterations = "Streaming agent loop hit max iterations \u2014 returning graceful fallback response";
  x.plix_engine_note = " (streaming)";
  return x;
}

// The turn's own events into the client's channel. A send waits while the channel is full;
// one whose client has gone is dropped, and only the sends the client would miss most say so.
class StreamSink final : public core::LoopEventSink {
 public:
  StreamSink(llm::StreamSender tx, std::string agent) : tx_(std::move(tx)), agent_(std::move(agent)) {}

  awaitable<void> turn_receipt(TurnReceipt receipt) override {
    llm::StreamEvent event = turn_receipt_event(receipt);
    co_await send(std::move(event));
  }
  awaitable<void> plix_runtime_telemetry(nlohmann::json telemetry) override {
    llm::StreamEvent event = llm::PlixRuntimeTelemetry{std::move(telemetry)};
    co_await send(std::move(event));
  }
  awaitable<void> context_warning(bool unrecoverable) override {
    llm::StreamEvent event = context_warning_event(unrecoverable);
    const bool sent = co_await send(std::move(event));
    if (sent) co_return;
    if (unrecoverable) {
      log()->warn("Stream consumer disconnected while sending context overflow warning");
    } else {
      log()->warn("Stream consumer disconnected while sending context trim warning");
    }
  }
  awaitable<void> iteration_started(std::uint32_t iteration) override {
    if (iteration == 0) co_return;
    llm::StreamEvent event = iteration_phase_event(iteration);
    co_await send(std::move(event));
  }
  awaitable<void> batch_tick(std::string label, bool awaiting_approval) override {
    llm::StreamEvent event = batch_tick_event(label, awaiting_approval);
    co_await send(std::move(event));
  }
  awaitable<void> tool_result(std::string id, std::string name, std::string text, bool is_error) override {
    llm::StreamEvent event = tool_result_event(std::move(id), std::move(name), text, is_error);
    const bool sent = co_await send(std::move(event));
    if (!sent)
      log()->warn("Stream consumer disconnected \u2014 continuing tool loop but will not stream further agent={}",
                  agent_);
  }
  awaitable<void> exit_reply(std::string text) override {
    llm::StreamEvent event = llm::TextDelta{std::move(text)};
    co_await send(std::move(event));
  }

  awaitable<bool> send(llm::StreamEvent event) {
    const bool sent = co_await tx_.send(std::move(event));
    co_return sent;
  }
  const llm::StreamSender& sender() const { return tx_; }

 private:
  llm::StreamSender tx_;
  std::string agent_;
};

// The planner path: the whole turn runs as the non-streaming turn, whose reply the client
// then receives in one piece with the turn's token usage.
awaitable<AgentLoopReturn> delegate_to_planner_turn(StreamSink& sink, AgentLoopInputs inputs) {
  llm::StreamEvent announce = phase_event(kPlannerPhase, kPlannerPathDetail);
  co_await sink.send(std::move(announce));
  inputs.stream_sender = sink.sender();
  auto result = co_await run_agent_loop(std::move(inputs));
  if (!result) co_return result;
  if (!result->silent && !result->response.empty()) {
    llm::StreamEvent reply = llm::TextDelta{result->response};
    co_await sink.send(std::move(reply));
  }
  llm::ContentComplete complete;
  complete.usage = result->total_usage;
  llm::StreamEvent figures = std::move(complete);
  co_await sink.send(std::move(figures));
  co_return result;
}

}  // namespace

awaitable<AgentLoopReturn> run_agent_loop_streaming(AgentLoopInputs inputs, llm::StreamSender stream_tx) {
  AgentLoopInputs owned = std::move(inputs);
  owned.stream_sender.reset();
  const std::string agent = owned.manifest ? owned.manifest->name : std::string();
  StreamSink sink(std::move(stream_tx), agent);

  core::LoopVariant variant;
  variant.texts = streaming_texts();
  variant.events = &sink;
  variant.conversational_note = false;
  variant.streaming_phase_first = true;
  variant.records_cache_observation = false;
  // Every model call gets its own clone of the sender, which the driver drops when done.
  variant.model_call = [&sink](llm::LlmDriver& driver, const llm::CompletionRequest& request,
                               std::span<const types::FallbackModel> fallbacks, const AdhocDriverContext& context,
                               std::optional<std::string> provider) {
    llm::StreamSender clone = sink.sender();
    return stream_with_retry(driver, request, std::move(clone), fallbacks, context, std::move(provider), nullptr);
  };
  variant.delegate_planner_turn = [&sink](AgentLoopInputs delegated) {
    return delegate_to_planner_turn(sink, std::move(delegated));
  };
  auto result = co_await core::run_loop_core(owned, variant);
  co_return result;
}

}  // namespace kestovan::runtime::agent_loop
