// Events the kernel handle puts on the bus on behalf of the runtime.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel_handle_impl.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/triggered_turn.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::kernel {

namespace {

using Sys = types::SystemEventAlternatives;

types::Event system_event(const types::AgentId& source, types::SystemEvent event) {
  return types::Event::create(source, types::EventTarget(types::EventTargetAlternatives::Broadcast{}),
                              types::EventPayload(std::move(event)));
}

// The learning event a graph write of this kind announces besides the write itself.
std::optional<types::SystemEvent> graph_write_follow_up(const types::AgentId& agent, const std::string& kind,
                                                        const types::GraphMemoryWriteProvenance& p) {
  if (p.node_ids.empty() || p.node_ids.front().empty()) return std::nullopt;
  const auto& first = p.node_ids.front();
  if (kind == "trajectory") {
    std::optional<std::string> episode;
    if (p.node_ids.size() > 1) episode = p.node_ids[1];
    return types::SystemEvent(Sys::TrajectoryRecorded{agent, first, episode, p.summary});
  }
  if (kind == "failure") return types::SystemEvent(Sys::FailureLearned{agent, first, p.tool_name, p.reason, p.summary});
  if (kind == "improvement_proposal" && p.trace_id) {
    auto proposal = base::Uuid::parse(base::utf8::trim(*p.trace_id));
    if (!proposal) return std::nullopt;
    return types::SystemEvent(Sys::ImprovementProposalAdopted{agent, *proposal, first, p.node_kind.value_or("")});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> DuskwellKernel::default_orchestration_budget_ms() const {
  auto limits = live_runtime_limits();
  return limits ? limits->orchestration_default_budget_ms : std::nullopt;
}

boost::asio::awaitable<std::vector<TriggerDispatch>> DuskwellKernel::publish_event(types::Event event) {
  const auto default_budget = default_orchestration_budget_ms();
  // Triggers see the event before it is published, and no woken turn starts before it is.
  auto dispatches = services_.triggers->evaluate(event, default_budget);
  co_await event_bus_->publish(std::move(event));
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_triggered_turns(*this, ex, dispatches);
  co_return dispatches;
}

KernelResult<base::Uuid> DuskwellKernel::register_trigger(const types::AgentId& agent, TriggerPattern pattern,
                                                          std::string prompt_template, std::uint64_t max_fires) {
  if (!registry_.get(agent)) return std::unexpected(types::DuskwellError::AgentNotFound(agent.to_string()));
  auto live = std::dynamic_pointer_cast<LiveTriggerEngine>(services_.triggers);
  if (!live) return std::unexpected(types::DuskwellError::Internal("Triggers are not available in this build"));
  return live->register_trigger(agent, std::move(pattern), std::move(prompt_template), max_fires);
}

KernelResult<types::AgentId> resolve_agent_reference(const DuskwellKernel& kernel, std::string_view text) {
  if (auto id = types::AgentId::from_str(text)) return *id;
  if (auto entry = kernel.registry().find_by_name(text)) return entry->id;
  return std::unexpected(types::DuskwellError::AgentNotFound(std::string(text)));
}

boost::asio::awaitable<std::expected<void, std::string>> KernelHandleImpl::notify_graph_memory_write(
    std::string agent_id, std::string kind, std::optional<runtime::agent_loop::GraphMemoryWriteProvenance> provenance) {
  auto k = kernel();
  if (!k) co_return std::unexpected(std::string(kKernelGone));
  auto agent = resolve_agent_reference(*k, agent_id);
  if (!agent) co_return std::unexpected(fmt::format("Agent not found: {}", agent_id));
  std::optional<types::SystemEvent> follow_up;
  if (provenance) follow_up = graph_write_follow_up(*agent, kind, *provenance);
  auto write = system_event(*agent, types::SystemEvent(Sys::GraphMemoryWrite{*agent, kind, std::move(provenance)}));
  co_await k->publish_event(std::move(write));
  if (follow_up) {
    auto next = system_event(*agent, std::move(*follow_up));
    co_await k->publish_event(std::move(next));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace kestovan::kernel
