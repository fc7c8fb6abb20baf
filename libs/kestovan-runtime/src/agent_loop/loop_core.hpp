// The agent-loop core: the phases of one turn over one turn-state record, parameterised by a
// variant (log texts, the model-call operation, an event sink). The non-streaming loop is the
// core with its own variant; the streaming loop is the same core with another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/agent_loop/turn_stream_events.hpp"

namespace kestovan::runtime::agent_loop::core {

// The log texts that differ between the loop variants; each is the message before the line's
// key=value fields, and a {} in it is filled as the line says.
struct LoopTexts {
  std::string_view starting = "Starting agent loop";
  std::string_view iteration = "Agent loop iteration";
  std::string_view completed = "Agent loop completed";
  std::string_view temporary_mode =
      "Memory temporary mode enabled: skipping runtime memory recalls and graph-memory prompt injection";
  std::string_view vector_recall = "Using vector recall (dims={})";
  std::string_view embedding_recall_failed = "Embedding recall failed, falling back to text search: {}";
  // Named fields: orig_tok, compressed_tok, saved_tok, savings_pct, est_savings_usd.
  std::string_view prompt_compressed =
      "prompt:compressed orig_tok={orig_tok} compressed_tok={compressed_tok} saved_tok={saved_tok} "
      "savings_pct={savings_pct} est_savings_usd={est_savings_usd:.6f}";
  std::string_view trimming_history = "Trimming old messages to prevent context overflow";
  std::string_view recovered_text_tool_calls = "Recovered text-based tool calls \u2192 promoting to ToolUse";
  std::string_view silent_after_plix_failure =
      "Model attempted silent final response after failed PLIX authoring step; forcing repair loop";
  std::string_view silent_nudge = "NO_REPLY/[[silent]] after tool use \u2014 nudging model for a user-visible summary";
  std::string_view silent_completion = "Agent chose NO_REPLY/silent \u2014 silent completion";
  std::string_view empty_bailout = "Backend returned empty responses repeatedly \u2014 aborting agent loop";
  std::string_view bailout_save_failed = "Failed to save session after silent-failure bailout: {}";
  std::string_view empty_retry = "Empty response, retrying once";
  std::string_view empty_guard = "Empty response from LLM \u2014 guard activated";
  std::string_view phantom_action;  // empty: the detector's own warning text
  std::string_view scheduling_phantom;
  std::string_view terminal_handoff;
  std::string_view process_phantom;
  std::string_view why_selected = "graph-memory why_selected diagnostics (non-streaming)";
  std::string_view episode_write_failed = "PLIX graph memory: episode write failed; skipping turn facts/patterns";
  std::string_view pattern_gate_fail = "skipping record_pattern: vitals gate=fail";
  std::string_view remember_embedding_failed = "Embedding for remember failed: {}";
  std::string_view circuit_breaker = "Circuit breaker triggered";
  std::string_view loop_guard_block = "Tool call blocked by loop guard";
  std::string_view screening_executing;  // empty: not logged while screening
  std::string_view param_validation_failed = "Pre-execution param validation failed";
  std::string_view trajectory_still_shared = "trajectory buffer still shared after tool batch; skipping merge";
  std::string_view tool_timed_out = "Tool execution timed out after {}s";
  std::string_view all_blocked = "All tool calls blocked for {} consecutive iterations \u2014 exiting early";
  std::string_view all_blocked_save_failed = "Failed to save session on all-blocked exit: {}";
  std::string_view wrap_up_plix = "Approaching iteration limit with unresolved PLIX authoring failure";
  std::string_view wrap_up = "Approaching iteration limit \u2014 injecting wrap-up prompt";
  std::string_view max_continuations = "Max continuations reached, returning partial response";
  std::string_view max_tokens_continue = "Max tokens hit, continuing";
  std::string_view max_iterations = "Agent loop hit max iterations \u2014 returning graceful fallback response";
  std::string_view plix_engine_note;  // ends the PLIX engine approval warnings
};

// The turn's own events for a live client; the non-streaming variant has none. Every send
// waits while the client's channel is full and is dropped when the client has gone.
class LoopEventSink {
 public:
  virtual ~LoopEventSink() = default;
  // Efficiency figures of the prepared turn, before the user message is stored.
  virtual boost::asio::awaitable<void> turn_receipt(TurnReceipt receipt) = 0;
  virtual boost::asio::awaitable<void> plix_runtime_telemetry(nlohmann::json telemetry) = 0;
  // History was trimmed (or could not be brought under the limit) before a model call.
  virtual boost::asio::awaitable<void> context_warning(bool unrecoverable) = 0;
  // Before the model call of iteration `iteration` (0-based).
  virtual boost::asio::awaitable<void> iteration_started(std::uint32_t iteration) = 0;
  // One tick of a tool batch still running; `awaiting_approval` for a one-by-one batch.
  virtual boost::asio::awaitable<void> batch_tick(std::string label, bool awaiting_approval) = 0;
  // A call that ran, with the text the conversation got.
  virtual boost::asio::awaitable<void> tool_result(std::string id, std::string name, std::string text,
                                                   bool is_error) = 0;
  // The reply of an exit whose text the model never streamed.
  virtual boost::asio::awaitable<void> exit_reply(std::string text) = 0;
};

struct LoopVariant {
  LoopTexts texts;
  // One model call with retries and fallbacks. The references (the request's included) outlive
  // the awaited call.
  std::function<boost::asio::awaitable<ModelCallResult>(
      llm::LlmDriver& driver, const llm::CompletionRequest& request, std::span<const types::FallbackModel> fallbacks,
      const AdhocDriverContext& context, std::optional<std::string> provider)>
      model_call;
  LoopEventSink* events = nullptr;  // may be absent
  // The note that tells the model a turn is small talk goes into the system prompt.
  bool conversational_note = true;
  // The first model call is reported as the streaming phase, later ones as thinking.
  bool streaming_phase_first = false;
  // After compression the project's prompt-cache observation is kept too (the streaming loop
  // keeps only the averages).
  bool records_cache_observation = true;
  // When set, a turn the native planner takes is handed over whole right after the opening
  // steps, before anything is prepared or stored; its answer is the turn's.
  std::function<boost::asio::awaitable<AgentLoopReturn>(AgentLoopInputs inputs)> delegate_planner_turn;
};

// How often a running tool batch reports that it is still running; tests shorten it.
std::chrono::milliseconds batch_ticker_period();
void set_batch_ticker_period(std::optional<std::chrono::milliseconds> period);

boost::asio::awaitable<AgentLoopReturn> run_loop_core(AgentLoopInputs& inputs, const LoopVariant& variant);

}  // namespace kestovan::runtime::agent_loop::core
