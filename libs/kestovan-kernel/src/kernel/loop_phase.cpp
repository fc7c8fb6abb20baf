#include "kestovan/kernel/loop_phase.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kestovan/kernel/event_bus.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using runtime::agent_loop::LoopPhase;

namespace {

std::string_view phase_name(LoopPhase::Kind k) {
  switch (k) {
    case LoopPhase::Kind::Thinking:
      return "thinking";
    case LoopPhase::Kind::ToolUse:
      return "tool_use";
    case LoopPhase::Kind::Streaming:
      return "streaming";
    case LoopPhase::Kind::Done:
      return "done";
    case LoopPhase::Kind::Error:
      return "error";
  }
  return "error";
}

bool is_running(LoopPhase::Kind k) { return k != LoopPhase::Kind::Done && k != LoopPhase::Kind::Error; }

}  // namespace

void DuskwellKernel::record_agent_loop_phase(const types::AgentId& agent, const LoopPhase& phase) {
  if (!is_running(phase.kind)) {
    turn_state_->agent_loop_phases.erase(agent);
    return;
  }
  if (!config_.turn_watchdog.enabled) return;
  const auto kind = static_cast<std::uint8_t>(phase.kind);
  const base::Timestamp now = base::Timestamp::now();
  turn_state_->agent_loop_phases.upsert(agent, [&](AgentLoopPhaseState& s) {
    // A fresh entry reads as kind 0 with no start: stamp it too.
    if (s.phase != kind || s.since == base::Timestamp{}) s = {kind, now};
  });
}

runtime::agent_loop::PhaseCallback loop_phase_callback(std::shared_ptr<DuskwellKernel> kernel,
                                                       const types::AgentId& agent,
                                                       std::optional<runtime::llm::StreamSender> stream,
                                                       asio::any_io_executor executor) {
  auto fn = [kernel = std::move(kernel), agent, stream = std::move(stream), executor](const LoopPhase& phase) {
    kernel->record_agent_loop_phase(agent, phase);
    const std::string name(phase_name(phase.kind));
    std::optional<std::string> detail;
    if (phase.kind == LoopPhase::Kind::ToolUse) detail = phase.tool_name;
    if (stream && !stream->is_closed()) {
      runtime::llm::StreamEvent event = runtime::llm::PhaseChange{name, detail};
      if (!stream->try_send(event) && !stream->is_closed()) {
        runtime::llm::StreamSender tx = *stream;
        asio::co_spawn(
            executor,
            [tx = std::move(tx), event = std::move(event)]() mutable -> asio::awaitable<void> {
              runtime::llm::StreamEvent pending = std::move(event);
              co_await tx.send(std::move(pending));
            },
            asio::detached);
      }
    }
    if (!is_running(phase.kind)) return;
    // Published here: nothing in a publish waits, and a task of its own would wake another
    // worker for it.
    kernel->event_bus()->publish_now(types::Event::create(
        agent, types::EventTarget::Broadcast{},
        types::SystemEvent{types::SystemEventAlternatives::AgentActivity{name, detail}}));
  };
  return std::make_shared<const std::function<void(const LoopPhase&)>>(std::move(fn));
}

}  // namespace kestovan::kernel
