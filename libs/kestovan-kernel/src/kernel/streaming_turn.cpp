// The streaming message entry and its LLM turn task. The entry holds the agent's turn lock
// and in-flight count from before the session load; it runs the shared turn phases up to the
// driver, so every refusal comes back before any event, then hands lock, count and the
// prepared turn to a task of its own (script agents get the module turn, under the same
// lock), which runs the streaming loop and the bookkeeping and
// lets the lock go at the very end. A stop cancels the task; once the loop has returned, the
// bookkeeping runs to its end.

#include "kestovan/kernel/streaming_turn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel_log.hpp"
#include "kestovan/kernel/loop_phase.hpp"
#include "kestovan/kernel/skill_tools.hpp"
#include "kestovan/kernel/turn_telemetry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/streaming_loop.hpp"
#include "kestovan/runtime/audit/conversation_tool_host.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"
#include "kestovan/runtime/tools/script_run/script_run.hpp"
#include "kestovan/runtime/tools/tool_dispatch.hpp"
#include "streaming_module_turn.hpp"
#include "streaming_turn_internal.hpp"
#include "turn_graph_memory.hpp"
#include "turn_mcp.hpp"
#include "turn_internal.hpp"
#include "turn_lock.hpp"
#include "turn_phases.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
namespace llm = runtime::llm;
using runtime::agent_loop::AgentLoopResult;
using types::AgentId;
using types::DuskwellError;

struct StreamingTurnJoinState {
  base::ChannelReceiver<TurnResult> rx;
};

asio::awaitable<TurnResult> StreamingTurnJoin::wait() {
  std::shared_ptr<StreamingTurnJoinState> state = state_;
  std::optional<TurnResult> r = co_await state->rx.receive();
  if (!r) co_return std::unexpected(KernelError(DuskwellError::Internal(std::string(kAgentRunCancelled))));
  co_return std::move(*r);
}

namespace {

// Everything the turn task owns. Members go in reverse order, so the lock is the last thing
// a finished or stopped turn lets go of.
struct StreamingLlmTurn {
  std::shared_ptr<DuskwellKernel> kernel;
  HeldAgentTurn held;
  TurnInputs in;
  TurnWork w;
  llm::StreamSender events;
  base::ChannelReceiver<std::string> btw_rx;
  base::ChannelReceiver<std::string> redirect_rx;
  base::ChannelSender<TurnResult> result_tx;

  // The bookkeeping is over: the agent's next turn may start, then the caller learns the
  // result (none for a stopped turn).
  void end(std::optional<TurnResult> result) {
    held.release();
    if (result) (void)result_tx.try_send(std::move(*result));
    result_tx.reset();
  }
};

asio::awaitable<void> run_post_loop_compaction(std::shared_ptr<DuskwellKernel> kernel_in, AgentId agent,
                                               std::uint64_t estimated_tokens) {
  std::shared_ptr<DuskwellKernel> kernel = kernel_in;
  kernel_log()->info("Post-loop compaction triggered agent_id={} estimated_tokens={}", agent, estimated_tokens);
  // Compaction rewrites the stored session: it waits for the agent's turns like a turn does.
  TurnLock::Guard held = co_await acquire_agent_turn_lock(kernel->turn_state(), agent);
  KernelResult<std::string> r = co_await KernelTurn::compact_agent_session(*kernel, agent);
  if (!r) kernel_log()->warn("Post-loop compaction failed: {} agent_id={}", r.error().to_string(), agent);
}

asio::awaitable<void> run_streaming_llm_turn(std::shared_ptr<StreamingLlmTurn> turn_in) {
  std::shared_ptr<StreamingLlmTurn> t = turn_in;
  DuskwellKernel& k = *t->kernel;
  TurnInputs& in = t->in;
  TurnWork& w = t->w;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto counting = std::make_shared<CountingDriver>(w.driver);

  runtime::agent_loop::AgentLoopReturn loop_result = std::unexpected(DuskwellError::Internal("agent loop did not run"));
  bool loop_returned = false;
  std::string loop_exception;
  try {
    co_await turn_phases::preemptive_compaction(k, in, w);
    w.messages_before = w.session.messages.size();

    TurnTelemetry loop_telemetry(w.telemetry_turn);
    SkillToolRunner skill_tools(w.skill_snapshot, w.manifest.exec_policy);
    const std::shared_ptr<runtime::tools::McpConnectionList> dispatcher_mcp = k.mcp_connections();
    runtime::tools::ToolDispatcher dispatcher({&skill_tools, dispatcher_mcp, std::nullopt, k.process_manager(),
                                               runtime::tools::script_runner_service(), nullptr, k.web_tools(),
                                               k.media_services(), k.browser_manager()});
    runtime::agent_loop::AgentLoopInputs loop;
    loop.manifest = &w.manifest;
    loop.user_message = w.loop_message;
    loop.session = &w.session;
    loop.memory = k.memory().get();
    loop.before_final_save = turn_phases::host_meta_before_final_save(in.agent_id, w);
    loop.final_save_companion = turn_phases::final_save_companion(k, in, w);
    loop.driver = counting;
    loop.available_tools = std::move(w.tools);  // the turn reads its tools from the loop from here on
    loop.kernel = in.kernel_handle;
    loop.tools = &dispatcher;
    loop.hooks = k.hooks().get();
    loop.conversation_gates = &runtime::audit::conversation_tool_host::conversation_gates();
    loop.tool_patch = &runtime::infer_tool_patch::registry_tool_patch();
    loop.embedding_driver = k.embedding_driver().get();
    if (w.manifest.workspace) loop.workspace_root = std::filesystem::path(*w.manifest.workspace);
    loop.plix_library_root = k.config().home_dir / "plix-library";
    loop.on_phase = loop_phase_callback(t->kernel, in.agent_id, t->events, ex);
    loop.context_window_tokens = w.context_window;
    loop.model_tier = w.model_tier;
    loop.runtime_limits = w.limits;
    loop.orchestration_ctx = in.orchestration_ctx;
    loop.user_content_blocks = in.content_blocks;
    loop.btw_rx = std::move(t->btw_rx);
    loop.redirect_rx = std::move(t->redirect_rx);
    if (in.turn_constraints) loop.user_message_visibility = in.turn_constraints->visibility;
    if (w.telemetry_turn) loop.telemetry = &loop_telemetry;
    TurnGraphMemory graph_memory(k.config().home_dir, *k.turn_state().graph_writers);
    graph_memory.attach(loop, w.manifest, in.agent_id.to_string());
    TurnMcp turn_mcp(dispatcher_mcp);
    turn_mcp.attach(loop);
    // The loop and its phase callback hold the only senders, so the stream ends with the loop.
    llm::StreamSender tx = std::move(t->events);
    loop_result = co_await runtime::agent_loop::run_agent_loop_streaming(std::move(loop), std::move(tx));
    loop_returned = true;
  } catch (const std::exception& e) {
    loop_exception = e.what();
  }

  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const bool stopped = !loop_returned && cancel.cancelled() != asio::cancellation_type::none;
  // From here on a stop changes nothing: the bookkeeping runs to its end.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  turn_phases::unregister_turn(k, in.agent_id, w);

  const types::TokenUsage spent = counting->spent();
  if (stopped) {
    // A stopped turn records nothing of a turn but what it spent and the end of its run.
    const DuskwellError error = DuskwellError::Internal(std::string(kAgentRunCancelled));
    auto close = [&] {
      turn_phases::after_failure(k, in, w, error);
      // Records that landed with the loop's final save hold what it spent already.
      if (!w.records_landed) turn_phases::book_spent_usage(k, w.billing_agent_id, w.manifest.model.model, spent);
      return 0;
    };
    co_await run_on_blocking_pool(std::move(close));
    t->end(std::nullopt);
    co_return;
  }
  if (!loop_returned) loop_result = std::unexpected(DuskwellError::Internal(loop_exception));

  if (!loop_result) {
    const DuskwellError error = loop_result.error();
    auto fail = [&] {
      turn_phases::after_failure(k, in, w, error);
      if (!w.records_landed) turn_phases::book_spent_usage(k, w.billing_agent_id, w.manifest.model.model, spent);
      turn_phases::record_failure(k, in.agent_id, error.to_string(), "agent loop failed (streaming)",
                                  "Streaming agent loop failed");
      return 0;
    };
    co_await run_on_blocking_pool(std::move(fail));
    t->end(TurnResult(std::unexpected(KernelError(error))));
    co_return;
  }

  AgentLoopResult result = std::move(*loop_result);
  auto book = [&] {
    turn_phases::after_success(k, in.road, in, w, result);
    turn_phases::record_outcome(k, in.agent_id, result);
    return 0;
  };
  co_await run_on_blocking_pool(std::move(book));

  std::string name = w.manifest.name;
  std::string reply = result.response;
  std::optional<types::OrchestrationContext> ctx = in.orchestration_ctx;
  co_await k.maybe_emit_agent_assistant_reply_notification(in.agent_id, std::move(name), std::move(reply),
                                                           std::move(ctx));

  const std::uint64_t session_bytes = streaming_session_bytes(w.session);
  if (session_bytes >= kPostLoopCompactionBytes) {
    std::shared_ptr<DuskwellKernel> kernel = t->kernel;
    asio::co_spawn(ex, run_post_loop_compaction(std::move(kernel), in.agent_id, session_bytes / 4), asio::detached);
  }

  auto finish = [&] {
    k.finish_conversation_telemetry_ok(in.agent_id, w.telemetry_turn, result, w.usage_id, w.turn_cost);
    return 0;
  };
  co_await run_on_blocking_pool(std::move(finish));
  t->end(TurnResult(std::move(result)));
}

// A script agent's streaming turn; the caller's join handle gets its value once the lock it
// was handed has been let go.
asio::awaitable<void> run_module_turn_task(StreamingModuleTurnInputs in, base::ChannelSender<TurnResult> result_in) {
  base::ChannelSender<TurnResult> result_tx = result_in;
  TurnResult result = co_await run_streaming_module_turn(std::move(in));
  (void)result_tx.try_send(std::move(result));
}

}  // namespace

std::uint64_t streaming_session_bytes(const memory::Session& session) {
  std::uint64_t bytes = 0;
  for (const auto& m : session.messages) bytes += m.content.text_length() + 16;
  return bytes;
}

asio::awaitable<KernelResult<StreamingTurn>> DuskwellKernel::send_message_streaming(
    AgentId agent_id, std::string message, std::shared_ptr<runtime::KernelHandle> kernel_handle,
    std::optional<std::string> sender_id, std::optional<std::string> sender_name,
    std::optional<std::vector<types::ContentBlock>> content_blocks,
    std::optional<types::OrchestrationContext> orchestration_ctx,
    std::optional<MessageTurnConstraints> turn_constraints) {
  std::shared_ptr<DuskwellKernel> me = self();
  if (!me) co_return std::unexpected(KernelError(DuskwellError::Internal("kernel handle is not set")));
  TurnState& ts = *turn_state_;
  HeldAgentTurn held = co_await hold_agent_turn(ts, agent_id);

  auto entry = registry_.get(agent_id);
  if (!entry) co_return std::unexpected(KernelError(DuskwellError::AgentNotFound(agent_id.to_string())));
  const AgentId billing = llm_quota_billing_agent(agent_id);
  if (auto quota = turn_phases::check_hourly_quota(*this, agent_id, billing, message, content_blocks, sender_id);
      !quota)
    co_return std::unexpected(quota.error());
  const std::string& module = entry->manifest.module;
  if (module.starts_with("wasm:") || module.starts_with("python:")) {
    auto [events_tx, events_rx] = llm::make_stream_channel(runtime::agent_loop::kStreamEventChannelCapacity);
    auto [result_tx, result_rx] = base::make_channel<TurnResult>(1);
    auto open_run = [&] {
      return begin_conversation_telemetry_turn(agent_id, entry->session_id, entry->name, message, sender_id);
    };
    std::shared_ptr<memory::ConversationTelemetryTurn> run = co_await run_on_blocking_pool(std::move(open_run));
    StreamingModuleTurnInputs in{
        *entry,  std::move(orchestration_ctx), std::move(message), me, std::move(events_tx), std::move(run), agent_id,
        billing, module.starts_with("wasm:"),  std::move(held)};
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_module_turn_task(std::move(in), std::move(result_tx)), asio::detached);
    auto join_state = std::make_shared<StreamingTurnJoinState>(StreamingTurnJoinState{std::move(result_rx)});
    co_return StreamingTurn{std::move(events_rx), StreamingTurnJoin(std::move(join_state))};
  }

  auto t = std::shared_ptr<StreamingLlmTurn>(new StreamingLlmTurn{
      me,
      std::move(held),
      TurnInputs{*entry, agent_id, std::move(message), std::move(kernel_handle), std::move(content_blocks),
                 std::move(sender_id), std::move(sender_name), std::move(orchestration_ctx), std::nullopt,
                 std::move(turn_constraints), TurnRoad{true, std::nullopt}},
      TurnWork{},
      {},
      {},
      {},
      {}});

  auto prepare = [&]() -> KernelResult<void> {
    if (auto r = turn_phases::begin(*this, t->in, t->w); !r) return r;
    if (auto r = turn_phases::gates(*this, t->in, t->w); !r) return r;
    turn_phases::workspace_skills_tools(*this, t->in, t->w);
    turn_phases::prompt_context(*this, t->in, t->w);
    return turn_phases::driver_and_limits(*this, t->in, t->w);
  };
  if (auto r = co_await run_on_blocking_pool(std::move(prepare)); !r) co_return std::unexpected(r.error());

  auto [events_tx, events_rx] = llm::make_stream_channel(runtime::agent_loop::kStreamEventChannelCapacity);
  auto [result_tx, result_rx] = base::make_channel<TurnResult>(1);
  auto [btw_rx, redirect_rx] = turn_phases::register_injections(*this, agent_id, t->w);
  t->events = std::move(events_tx);
  t->result_tx = std::move(result_tx);
  t->btw_rx = std::move(btw_rx);
  t->redirect_rx = std::move(redirect_rx);

  // The task runs on a strand of its own, where the stop's cancellation is emitted too.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::function<void()> abort = [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  ts.turn_abort_handles.insert_or_assign(agent_id, {t->w.turn_token, std::move(abort)});
  // The completion handler keeps the signal alive as long as the task can see its slot.
  auto done = [signal](std::exception_ptr) {};
  asio::co_spawn(strand, run_streaming_llm_turn(std::move(t)), asio::bind_cancellation_slot(signal->slot(), done));

  auto join_state = std::make_shared<StreamingTurnJoinState>(StreamingTurnJoinState{std::move(result_rx)});
  co_return StreamingTurn{std::move(events_rx), StreamingTurnJoin(std::move(join_state))};
}

}  // namespace kestovan::kernel
