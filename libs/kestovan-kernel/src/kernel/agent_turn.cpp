// One LLM agent turn on the plain road: the shared phases before the loop, the agent loop,
// and the bookkeeping after it. Database and file work runs on the blocking pool in the
// phases' order; once the loop has returned, the bookkeeping runs to its end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "kestovan/base/blocking.hpp"
#include "kestovan/kernel/loop_phase.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/kernel/skill_tools.hpp"
#include "kestovan/kernel/turn_telemetry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/audit/conversation_tool_host.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"
#include "kestovan/runtime/tools/script_run/script_run.hpp"
#include "kestovan/runtime/tools/tool_dispatch.hpp"
#include "turn_graph_memory.hpp"
#include "turn_mcp.hpp"
#include "turn_internal.hpp"
#include "turn_phases.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
namespace llm = runtime::llm;
using runtime::agent_loop::AgentLoopResult;
using types::DuskwellError;

namespace {

// A stop's signal to a plain turn: one token, taken by the turn while its loop runs.
using StopSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Adds the turn's stretches to the kernel's clock when the turn ends, if its loop ran.
struct TurnPhaseTimer {
  using Clock = std::chrono::steady_clock;
  TurnPhaseClock& clock;
  Clock::time_point start = Clock::now();
  Clock::time_point loop_start{}, loop_end{};
  void loop_starts() { loop_start = Clock::now(); }
  void loop_ends() { loop_end = Clock::now(); }
  ~TurnPhaseTimer() {
    if (loop_end == Clock::time_point{}) return;
    clock.add(loop_start - start, loop_end - loop_start, Clock::now() - loop_end);
  }
};

// A root turn's trace id leaves the started set on every way out, cancellation included, so
// a later root turn of the same trace records its own start.
struct StartedTraceRelease {
  TurnState& ts;
  const TurnWork& w;
  ~StartedTraceRelease() {
    if (!w.trace_started_here || !w.trace_ctx) return;
    std::lock_guard lock(ts.started_traces_mutex);
    ts.started_traces.erase(w.trace_ctx->trace_id);
  }
};

}  // namespace

asio::awaitable<TurnResult> DuskwellKernel::execute_llm_agent(
    types::AgentEntry entry, types::AgentId agent_id, std::string message,
    std::shared_ptr<runtime::KernelHandle> kernel_handle,
    std::optional<std::vector<types::ContentBlock>> content_blocks, std::optional<std::string> sender_id,
    std::optional<std::string> sender_name, std::optional<types::OrchestrationContext> orchestration_ctx,
    std::optional<AdaptiveWorkflowOverrides> workflow_overrides,
    std::optional<MessageTurnConstraints> turn_constraints) {
  TurnInputs in{std::move(entry),
                agent_id,
                std::move(message),
                std::move(kernel_handle),
                std::move(content_blocks),
                std::move(sender_id),
                std::move(sender_name),
                std::move(orchestration_ctx),
                std::move(workflow_overrides),
                std::move(turn_constraints),
                TurnRoad{}};
  TurnWork w;
  StartedTraceRelease release_trace{*turn_state_, w};
  TurnPhaseTimer timer{turn_state_->phase_clock};

  auto prepare = [&]() -> KernelResult<void> {
    if (auto g = turn_phases::gates(*this, in, w); !g) return g;
    turn_phases::workspace_skills_tools(*this, in, w);
    turn_phases::prompt_context(*this, in, w);
    turn_phases::model_routing(*this, in, w);
    return turn_phases::driver_and_limits(*this, in, w);
  };
  // Loading and preparing share one trip to the blocking pool; only a session due for
  // compaction comes back here between them, to be compacted before it is prepared.
  bool compact = false;
  auto begin = [&]() -> KernelResult<void> {
    if (auto r = turn_phases::begin(*this, in, w); !r) return r;
    compact = turn_phases::compaction_due(*this, in, w);
    return compact ? KernelResult<void>{} : prepare();
  };
  if (auto r = co_await run_on_blocking_pool(std::move(begin)); !r) co_return std::unexpected(r.error());
  if (compact) {
    co_await turn_phases::preemptive_compaction(*this, in, w);
    if (auto r = co_await run_on_blocking_pool(std::move(prepare)); !r) co_return std::unexpected(r.error());
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto counting = std::make_shared<CountingDriver>(w.driver);
  TurnTelemetry loop_telemetry(w.telemetry_turn);
  SkillToolRunner skill_tools(w.skill_snapshot, w.manifest.exec_policy);
  const std::shared_ptr<runtime::tools::McpConnectionList> dispatcher_mcp = mcp_connections();
  runtime::tools::ToolDispatcher dispatcher({&skill_tools, dispatcher_mcp, std::nullopt, process_manager_,
                                             runtime::tools::script_runner_service(), nullptr, web_tools(),
                                             media_services(), browser_manager()});
  auto [btw_rx, redirect_rx] = turn_phases::register_injections(*this, agent_id, w);
  // A stop ends this turn's loop; the handle goes with the turn's other entries.
  auto stop_signal = std::make_shared<StopSignal>(ex, 1);
  std::function<void()> abort = [stop_signal] { (void)stop_signal->try_send(boost::system::error_code{}); };
  turn_state_->turn_abort_handles.insert_or_assign(agent_id, {w.turn_token, std::move(abort)});

  runtime::agent_loop::AgentLoopInputs loop;
  loop.manifest = &w.manifest;
  loop.user_message = w.loop_message;
  loop.session = &w.session;
  loop.memory = memory_.get();
  loop.before_final_save = turn_phases::host_meta_before_final_save(in.agent_id, w);
  loop.final_save_companion = turn_phases::final_save_companion(*this, in, w);
  loop.driver = counting;
  loop.available_tools = std::move(w.tools);  // the turn reads its tools from the loop from here on
  loop.kernel = in.kernel_handle;
  loop.tools = &dispatcher;
  loop.hooks = hooks_.get();
  loop.conversation_gates = &runtime::audit::conversation_tool_host::conversation_gates();
  loop.tool_patch = &runtime::infer_tool_patch::registry_tool_patch();
  loop.embedding_driver = embedding_driver_.get();
  if (w.manifest.workspace) loop.workspace_root = std::filesystem::path(*w.manifest.workspace);
  loop.plix_library_root = config_.home_dir / "plix-library";
  if (auto me = self()) loop.on_phase = loop_phase_callback(std::move(me), agent_id, std::nullopt, ex);
  loop.context_window_tokens = w.context_window;
  loop.model_tier = w.model_tier;
  loop.runtime_limits = w.limits;
  loop.orchestration_ctx = in.orchestration_ctx;
  loop.user_content_blocks = in.content_blocks;
  loop.btw_rx = std::move(btw_rx);
  loop.redirect_rx = std::move(redirect_rx);
  if (in.turn_constraints) {
    loop.user_message_visibility = in.turn_constraints->visibility;
    loop.call_scope = in.turn_constraints->call_scope;
  }
  if (w.telemetry_turn) loop.telemetry = &loop_telemetry;
  TurnGraphMemory graph_memory(config_.home_dir, *turn_state().graph_writers);
  graph_memory.attach(loop, w.manifest, agent_id.to_string());
  TurnMcp turn_mcp(dispatcher_mcp);
  turn_mcp.attach(loop);

  struct Unregister {
    DuskwellKernel& k;
    const TurnInputs& in;
    const TurnWork& w;
    ~Unregister() { turn_phases::unregister_turn(k, in.agent_id, w); }
  };
  runtime::agent_loop::AgentLoopReturn loop_result = [&]() -> runtime::agent_loop::AgentLoopReturn {
    return std::unexpected(DuskwellError::Internal("agent loop did not run"));
  }();
  bool stopped = false;
  {
    Unregister unregister{*this, in, w};
    using namespace asio::experimental::awaitable_operators;
    auto looping = runtime::agent_loop::run_agent_loop(std::move(loop));
    auto stop_wait = stop_signal->async_receive(asio::as_tuple(asio::use_awaitable));
    timer.loop_starts();
    // The race runs on a strand of its own: the winner cancels the loser there, never from
    // another thread while the loser's operations complete.
    auto raced =
        co_await asio::co_spawn(asio::make_strand(ex), std::move(looping) || std::move(stop_wait), asio::use_awaitable);
    timer.loop_ends();
    if (raced.index() == 0) {
      loop_result = std::move(std::get<0>(raced));
    } else {
      // The wait ends with an error only when the caller gave the turn up.
      const auto [ec] = std::get<1>(raced);
      if (ec) throw boost::system::system_error(ec);
      stopped = true;
    }
  }

  // A caller that gave up on a loop that did not finish leaves nothing to book; once the loop
  // has returned or a stop ended it, the bookkeeping runs to its end, and the caller's own
  // cancellation takes effect again after it.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (!stopped && !loop_result && cancel.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  TurnResult out = std::unexpected(stopped_turn_error());
  if (stopped || !loop_result) {
    // A stopped turn is booked like a failed loop here; only the send entry tells them apart.
    const DuskwellError error = stopped ? *stopped_turn_error().duskwell() : loop_result.error();
    if (!stopped) out = std::unexpected(KernelError(error));
    const types::TokenUsage spent = counting->spent();
    auto fail = [&] {
      turn_phases::after_failure(*this, in, w, error);
      // Records that landed with the loop's final save hold what it spent already.
      if (!w.records_landed) turn_phases::book_spent_usage(*this, agent_id, w.manifest.model.model, spent);
      return 0;
    };
    co_await run_on_blocking_pool(std::move(fail));
  } else {
    AgentLoopResult result = std::move(*loop_result);
    auto book = [&] {
      turn_phases::after_success(*this, in.road, in, w, result);
      return 0;
    };
    co_await run_on_blocking_pool(std::move(book));
    out = std::move(result);
  }
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  co_return out;
}

}  // namespace kestovan::kernel
