// agent_supervise: one task to one agent under a time limit, its reply checked for a phrase.

#include <fmt/format.h>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "orchestration_common.hpp"

namespace kestovan::runtime::tools {

using boost::asio::awaitable;
using nlohmann::json;
using namespace orchestration_detail;

awaitable<ToolOutcome> tool_agent_supervise(json input, OrchestrationCall call) {
  if (!call.kernel) co_return std::unexpected(std::string(kNoKernelText));
  auto snapshot = orch_snapshot(call.holder);
  auto agent = input_text(input, "agent_id");
  if (!agent) co_return std::unexpected(std::string("Missing 'agent_id'"));
  auto task = input_text(input, "task");
  if (!task) co_return std::unexpected(std::string("Missing 'task'"));
  const std::uint64_t secs = input_count(input, "max_duration_secs").value_or(600);
  auto target = call.kernel->resolve_agent_id(*agent);
  if (!target) co_return std::unexpected(target.error());
  if (auto refusal = depth_refusal(call)) co_return std::unexpected(*refusal);
  if (waits_on_chain(call, *target)) co_return std::unexpected(chain_refusal_text(*agent));

  const types::AgentId supervisor = caller_id(call).value_or(*target);
  types::OrchestrationContext ctx =
      (snapshot ? *snapshot : types::OrchestrationContext::new_root(supervisor, ad_hoc(), std::nullopt)).child(*target);
  ctx.pattern = types::OrchestrationPattern(
      types::OrchestrationPatternAlternatives::Supervisor{supervisor, std::string("supervised_task")});
  auto reply = co_await call_agent_within(call, *agent, std::move(*task), std::move(ctx), std::chrono::seconds(secs));
  if (!reply) co_return std::unexpected(fmt::format("Supervised task timed out after {}s", secs));
  if (!*reply) co_return std::unexpected(reply->error());
  std::string text = std::move(**reply);
  if (auto criteria = input_text(input, "success_criteria")) {
    if (!criteria->empty() && base::utf8::to_lower(text).find(base::utf8::to_lower(*criteria)) == std::string::npos)
      co_return fmt::format("Supervised task completed but success_criteria '{}' not found in response.\n\n{}",
                            *criteria, text);
  }
  co_return text;
}

}  // namespace kestovan::runtime::tools
