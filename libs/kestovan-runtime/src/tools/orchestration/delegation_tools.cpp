// agent_delegate, agent_pool_list and agent_pool_spawn.

#include <fmt/format.h>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/runtime/graph/memory_project_scope.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/types/capability.hpp"
#include "orchestration_common.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace orchestration_detail;

DelegateStrategy strategy_of(const json& input) {
  auto s = input_text(input, "strategy");
  if (s == "round_robin") return DelegateStrategy::RoundRobin;
  if (s == "least_busy") return DelegateStrategy::LeastBusy;
  if (s == "cost_efficient") return DelegateStrategy::CostEfficient;
  if (s == "random") return DelegateStrategy::Random;
  return DelegateStrategy::BestMatch;
}

types::OrchestrationTraceEvent delegation_event(const types::OrchestrationContext& ctx, const types::AgentId& delegator,
                                                const std::optional<types::OrchestrationContext>& snapshot,
                                                const types::AgentId& chosen, const std::string& task) {
  types::OrchestrationTraceEvent e;
  e.trace_id = ctx.trace_id;
  e.orchestrator_id = ctx.orchestrator_id;
  e.agent_id = delegator;
  if (snapshot && snapshot->call_chain.size() >= 2)
    e.parent_agent_id = snapshot->call_chain[snapshot->call_chain.size() - 2];
  e.event_type = types::TraceEventType(types::TraceEventTypeAlternatives::AgentDelegated{chosen, task});
  e.timestamp = base::Timestamp::now();
  return e;
}

}  // namespace

awaitable<ToolOutcome> tool_agent_delegate(json input, OrchestrationCall call) {
  if (!call.kernel) co_return std::unexpected(std::string(kNoKernelText));
  auto snapshot = orch_snapshot(call.holder);
  if (snapshot && snapshot->remaining_budget_ms == 0u)
    co_return std::unexpected(std::string("Orchestration wall-clock budget is exhausted; cannot delegate."));
  auto task = input_text(input, "task");
  if (!task) co_return std::unexpected(std::string("Missing 'task'"));
  std::vector<types::Capability> reqs;
  if (input.contains("required_capabilities") && input["required_capabilities"].is_array()) {
    const json& arr = input["required_capabilities"];
    std::vector<json> elements(arr.begin(), arr.end());
    auto parsed = types::parse_capability_requirements_array(elements);
    if (!parsed) co_return std::unexpected(parsed.error());
    reqs = std::move(*parsed);
  }
  const auto tags = input_strings(input, "preferred_tags");
  if (auto refusal = depth_refusal(call)) co_return std::unexpected(*refusal);
  auto chosen = co_await call.kernel->select_agent_for_task(*task, reqs, tags, strategy_of(input),
                                                            types::DelegateSelectionOptions::from_tool_input(input));
  if (!chosen) co_return std::unexpected(chosen.error());
  // The caller and the agents waiting up this chain could never take the task: the best
  // other candidate does, or nobody.
  if (waits_on_chain(call, *chosen)) {
    std::vector<types::AgentId> excluded = call.scope.waiting;
    if (auto me = caller_id(call)) excluded.push_back(*me);
    auto others = call.kernel->find_by_capabilities(reqs, tags, std::move(excluded));
    std::optional<types::AgentId> pick;
    for (const auto& a : others)
      if (auto id = types::AgentId::from_str(a.id); id && !waits_on_chain(call, *id)) {
        pick = *id;
        break;
      }
    if (!pick) co_return std::unexpected(std::string("No agents found matching required capabilities"));
    *chosen = *pick;
  }

  const types::AgentId delegator = caller_id(call).value_or(*chosen);
  types::OrchestrationContext ctx =
      (snapshot ? *snapshot : types::OrchestrationContext::new_root(delegator, ad_hoc(), std::nullopt)).child(*chosen);
  ctx.pattern = types::OrchestrationPattern(
      types::OrchestrationPatternAlternatives::Delegation{delegator, types::capabilities_debug(reqs)});
  auto reply = co_await call_agent(call, chosen->to_string(), *task, ctx);
  if (!reply) co_return std::unexpected(reply.error());
  auto trace = delegation_event(ctx, delegator, snapshot, *chosen, *task);
  if (call.graph_memory) {
    std::optional<json> trace_json;
    if (auto parsed = json::parse(base::to_json(trace), nullptr, false); !parsed.is_discarded())
      trace_json = std::move(parsed);
    OrchestrationCall by_delegator = call;
    by_delegator.caller_agent_id = delegator.to_string();
    co_await record_delegation_episode(by_delegator, "agent_delegate", chosen->to_string(), std::move(trace_json),
                                       graph::memory_project_scope::memory_project_id_from_process_env());
  }
  call.kernel->record_orchestration_trace(std::move(trace));
  co_return std::move(*reply);
}

ToolOutcome tool_agent_pool_list(const OrchestrationCall& call) {
  if (!call.kernel) return std::unexpected(std::string(kNoKernelText));
  json pools = json::array();
  for (auto& p : call.kernel->list_agent_pools()) pools.push_back(std::move(p));
  try {
    return pretty(pools);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

awaitable<ToolOutcome> tool_agent_pool_spawn(json input, OrchestrationCall call) {
  if (!call.kernel) co_return std::unexpected(std::string(kNoKernelText));
  auto pool = input_text(input, "pool_name");
  if (!pool) pool = input_text(input, "name");
  if (!pool) co_return std::unexpected(std::string("Missing 'pool_name'"));
  auto spawned = co_await call.kernel->spawn_agent_pool_worker(std::move(*pool), call.caller_agent_id);
  if (!spawned) co_return std::unexpected(spawned.error());
  co_return fmt::format("Spawned pool worker {} ({}).", spawned->second, spawned->first);
}

}  // namespace kestovan::runtime::tools
