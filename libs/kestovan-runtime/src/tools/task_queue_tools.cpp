// The shared task queue. A task posted inside an orchestration carries its trace, and the agent
// that claims it continues in that trace: the context rebuilt from the task becomes its pending
// context and, inside a live orchestration, the turn's own.

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "kestovan/types/orchestration.hpp"
#include "tools/service_tool_support.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

// The claim orders the kernel's queue knows, as it numbers them.
constexpr std::uint8_t kClaimDefault = 0;
constexpr std::uint8_t kClaimPreferUnassigned = 1;
constexpr std::uint8_t kClaimStickyOnly = 2;

std::int64_t task_priority(const json& input) {
  const json* v = svc_member(input, "priority");
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

std::uint8_t claim_strategy(const json& input) {
  const auto s = svc_text(input, "strategy");
  if (s == "sticky_only") return kClaimStickyOnly;
  if (s == "prefer_unassigned") return kClaimPreferUnassigned;
  return kClaimDefault;
}

}  // namespace

awaitable<ToolOutcome> tool_task_post(json input, KernelHandle* kernel, OptionalAgent agent, LiveContext live) {
  if (!kernel) co_return svc_no_kernel();
  auto title = svc_text(input, "title");
  if (!title) co_return std::unexpected(svc_missing("title"));
  auto description = svc_text(input, "description");
  if (!description) co_return std::unexpected(svc_missing("description"));
  auto assigned_to = svc_text(input, "assigned_to");
  json payload = json::object();
  if (const json* given = svc_member(input, "payload"); given && given->is_object()) payload = *given;
  if (live) {
    const auto ctx = live->snapshot();
    payload["orchestration"] = {{"orchestrator_id", ctx.orchestrator_id.to_string()}, {"trace_id", ctx.trace_id}};
  }
  std::optional<json> passed;
  if (!payload.empty()) passed = std::move(payload);
  auto id = co_await kernel->task_post(std::move(*title), std::move(*description), std::move(assigned_to),
                                       std::move(agent), std::move(passed), task_priority(input));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return fmt::format("Task created with ID: {}", *id);
}

awaitable<ToolOutcome> tool_task_claim(json input, KernelHandle* kernel, OptionalAgent agent, LiveContext live) {
  if (!kernel) co_return svc_no_kernel();
  const std::string claimer = agent.value_or("");
  auto trace = svc_text(input, "prefer_orchestration_trace_id");
  if (!trace && live) trace = live->snapshot().trace_id;
  auto claimed = co_await kernel->task_claim(claimer, std::move(trace), claim_strategy(input));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (!*claimed) co_return std::string("No tasks available.");
  const json& task = **claimed;
  if (auto id = kernel->resolve_agent_id(claimer)) {
    if (auto ctx = types::orchestration_context_from_claimed_task(task, *id)) {
      (void)kernel->set_pending_orchestration_ctx(claimer, *ctx);
      if (live) live->update([&](types::OrchestrationContext& current) { current = std::move(*ctx); });
    }
  }
  auto printed = svc_pretty_json(task);
  if (!printed) co_return std::unexpected(fmt::format("Serialize error: {}", printed.error()));
  co_return std::move(*printed);
}

awaitable<ToolOutcome> tool_task_complete(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto id = svc_text(input, "task_id");
  if (!id) co_return std::unexpected(svc_missing("task_id"));
  auto result = svc_text(input, "result");
  if (!result) co_return std::unexpected(svc_missing("result"));
  auto done = co_await kernel->task_complete(*id, std::move(*result));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return fmt::format("Task {} marked as completed.", *id);
}

awaitable<ToolOutcome> tool_task_list(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto tasks = co_await kernel->task_list(svc_text(input, "status"));
  if (!tasks) co_return std::unexpected(std::move(tasks.error()));
  if (tasks->empty()) co_return std::string("No tasks found.");
  auto printed = svc_pretty_json(json(std::move(*tasks)));
  if (!printed) co_return std::unexpected(fmt::format("Serialize error: {}", printed.error()));
  co_return std::move(*printed);
}

namespace {

template <awaitable<ToolOutcome> (*Body)(json, KernelHandle*, OptionalAgent, LiveContext)>
awaitable<ToolOutcome> route_task_in_turn(const json& input, const DispatchContext& c) {
  auto out = co_await Body(input, c.kernel, c.caller_agent_id, c.orchestration);
  co_return out;
}

}  // namespace

void register_task_queue_tools(ToolRoutingTable& table) {
  table.add("task_post", &route_task_in_turn<&tool_task_post>);
  table.add("task_claim", &route_task_in_turn<&tool_task_claim>);
  table.add("task_complete", &route_with_kernel<&tool_task_complete>);
  table.add("task_list", &route_with_kernel<&tool_task_list>);
}

}  // namespace kestovan::runtime::tools
